// In-process throughput of the rule for text given to a model (util::MakeInert)
// and its prefilter (util::HasUnseen) on ~50 MB logs: ASCII, CJK and kana, Hangul
// and Vietnamese (lead bytes shared with characters nobody sees), and a log with
// a zero-width space on every line.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "util/strings.hpp"

namespace {

constexpr size_t kSize = 50'000'000;

std::string Log(const char* note) {
  std::string s;
  s.reserve(kSize + 256);
  char line[256];
  for (int step = 0; s.size() < kSize; ++step) {
    std::snprintf(line, sizeof line, "2025-03-01 12:%02d:%02d | INFO  | step=%d loss=0.%06d | %s\n",
                  step / 60 % 60, step % 60, step, step * 7919 % 1000000, note);
    s += line;
  }
  return s;
}

const std::string& Doc(int kind) {
  static const std::string docs[] = {
      Log("checkpoint saved to /mnt/ckpt/step.pt grad_norm=0.12345 clip=1.0"),
      Log("训练进度 42.0% — 预计剩余 17 分钟，チェックポイントを保存しました"),
      Log("학습 진행률 42% 체크포인트 저장됨 · tiến độ huấn luyện đã lưu"),
      Log("checkpoint saved\xE2\x80\x8B to /mnt/ckpt/step.pt"),
  };
  return docs[kind];
}

void Label(benchmark::State& state) {
  static const char* names[] = {"ascii", "cjk+kana", "hangul+vietnamese", "zero-width each line"};
  state.SetLabel(names[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Doc(state.range(0)).size()));
}

void BM_HasUnseen(benchmark::State& state) {
  const std::string& doc = Doc(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quoll::util::HasUnseen(doc));
  Label(state);
}

void BM_MakeInert(benchmark::State& state) {
  const std::string& doc = Doc(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quoll::util::MakeInert(doc));
  Label(state);
}

}  // namespace

BENCHMARK(BM_HasUnseen)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MakeInert)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

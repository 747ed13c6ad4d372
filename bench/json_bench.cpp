// In-process JSON throughput on generated documents shaped like the platform's
// large responses: one long console log string, and many small task records.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include "json/codec.hpp"

namespace {

using quoll::json::Decode;
using quoll::json::Encoder;
using quoll::json::Layout;
using quoll::json::Value;

// ~8 MB: {"success":true,"data":{"content":"<log lines>"}} with escapes and UTF-8.
const std::string& LogDoc() {
  // Built on the first call and kept for the life of the process. Each benchmark asks for its
  // document before its loop, so generating the text is never timed.
  static const std::string doc = [] {
    // A fixed seed repeats the same random sequence, so runs stay comparable.
    std::mt19937 rng(7);
    const char* notes[] = {
        R"(checkpoint saved to /mnt/ckpt/step.pt)",
        R"(env reset: {\"seed\": 1234, \"render\": false})",
        R"(\u003ceval\u003e mean_reward=12.5 \u0026 std=3.1)",
        "训练进度 42.0% — 预计剩余 17 分钟",
        R"(grad_norm=0.12345\tclip=1.0\tlr=3.0e-04)",
        "worker-7 ✓ rollout done (épisode 99)",
    };
    std::string s = R"({"success":true,"data":{"content":")";
    char line[160];
    // The size is tested before a whole line is appended, so the text ends slightly above
    // 8,000,000 bytes.
    for (int step = 0; s.size() < 8'000'000; ++step) {
      // The step doubles as seconds on the clock: step 3725 gives 3725 / 60 % 60 = 2 and 3725 % 60
      // = 5, printed as 12:02:05.
      std::snprintf(line, sizeof line, "2025-03-01 12:%02d:%02d | INFO  | step=%d loss=%.6f | ",
                    step / 60 % 60, step % 60, step, (rng() % 3000000) / 1e6);
      s += line;
      s += notes[rng() % 6];
      // Backslash and n, not a line feed: JSON forbids raw control characters inside a string.
      s += "\\n";
    }
    s += "\"}}";
    return s;
  }();
  return doc;
}

// ~30k records, keys unsorted as servers send them.
const std::string& RecordsDoc() {
  static const std::string doc = [] {
    std::mt19937 rng(11);
    auto r = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
    std::string s = R"({"success":true,"data":{"list":[)";
    char rec[512];
    for (int i = 0; i < 30000; ++i) {
      if (i > 0) s += ',';
      // %.17g writes doubles at full precision, so the loss is often a long number: a draw of
      // 500000 becomes 0.05 and prints as 0.050000000000000003. The reward runs from -100 to
      // 999.999, which brings in negative numbers.
      std::snprintf(
          rec, sizeof rec,
          R"({"status":"RUNNING","tags":["rl","sweep"],"projectId":%u,"resource":{"gpu":%u,"cpu":8,"memGB":32.5},)"
          R"("createdAt":"2025-01-14T21:15:32Z","metrics":{"reward":%.3f,"loss":%.17g,"steps":%u},)"
          R"("image":null,"name":"ppo-humanoid-v4-%d","taskId":"t-%06d-%08x","progress":%.4f,"finishedAt":null})",
          r(500), r(8), r(1100000) / 1e3 - 100, r(1000000) / 1e7, r(5000000), i % 1000, i,
          static_cast<unsigned>(rng()), r(10000) / 1e4);
      s += rec;
    }
    s += R"(],"total":30000,"page":1}})";
    return s;
  }();
  return doc;
}

const std::string& Doc(int which) { return which == 0 ? LogDoc() : RecordsDoc(); }

void BM_Decode(benchmark::State& state) {
  const std::string& doc = Doc(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = Decode(doc);
    if (!v) state.SkipWithError(v.error().text().c_str());
    benchmark::DoNotOptimize(v);
    // Freeing the tree is measured on its own (BM_Destroy).
    state.PauseTiming();
    // Drops the tree while the clock is stopped; otherwise the destructor at the end of the
    // iteration would be timed.
    v = Value();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_Destroy(benchmark::State& state) {
  const std::string& doc = Doc(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    Value v = *Decode(doc);
    state.ResumeTiming();
    // The only timed work: assigning an empty value releases the decoded tree.
    v = Value();
    benchmark::DoNotOptimize(v);
  }
  // Counts document text, not the tree's memory, so the rate compares directly with BM_Decode.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_EncodeIndented(benchmark::State& state) {
  const std::string& doc = Doc(static_cast<int>(state.range(0)));
  Value v = *Decode(doc);
  size_t out = 0;
  for (auto _ : state) {
    // The sink only counts bytes, so no time goes into collecting the output.
    Encoder enc(Layout::Indented, [&out](std::string_view chunk) {
      out += chunk.size();
      return true;
    });
    enc.WriteValue(v);
    enc.Finish();
  }
  benchmark::DoNotOptimize(out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_EncodeCompact(benchmark::State& state) {
  const std::string& doc = Doc(static_cast<int>(state.range(0)));
  Value v = *Decode(doc);
  for (auto _ : state) {
    // Unlike the indented case, this builds the whole string, and freeing it at the end of each
    // iteration is timed too.
    std::string s = quoll::json::Encode(v);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// What re-rendering a large response costs: decode, then indented output.
void BM_DecodeEncode(benchmark::State& state) {
  const std::string& doc = Doc(static_cast<int>(state.range(0)));
  size_t out = 0;
  for (auto _ : state) {
    auto v = Decode(doc);
    Encoder enc(Layout::Indented, [&out](std::string_view chunk) {
      out += chunk.size();
      return true;
    });
    enc.WriteValue(*v);
    enc.Finish();
    state.PauseTiming();
    v = Value();
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// Argument 0: the log document, 1: the records document.
// Paused sections make the automatic iteration count run long: fix it.
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Destroy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);
// Nothing is paused in the two encode benchmarks, so the library can choose their iteration count.
BENCHMARK(BM_EncodeIndented)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeCompact)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();

// --jq over arbitrary expressions and documents: quoll's own evaluator must never
// crash, must take only expressions the library compiles, and must give the
// library's results — except where the library cannot hold a number (16 digits
// or more in the document or the expression, a fraction's among them) and where
// the evaluator reports that its exact answer departs from the library's on purpose.
// Input: the expression, a line feed, the document.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.hpp"
#include "json/filter.hpp"
#include "json/raw.hpp"
#include "output/jq.hpp"

// libjq 1.6 leaks on some of its error paths; ours are still checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libjq.so.1\n"; }

namespace {

using quoll::output::JqFilter;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Digits of one number, those after its point too (1234567.1234567891).
bool HasLongNumber(std::string_view s) {
  size_t run = 0;
  for (char c : s) {
    if (c == '.') continue;
    run = c >= '0' && c <= '9' ? run + 1 : 0;
    if (run >= 16) return true;
  }
  return false;
}

std::string Describe(const quoll::Result<quoll::output::JqOutput>& r) {
  if (!r) return "error: " + r.error().text();
  std::string s;
  for (const std::string& l : r->lines) s += l + "\n";
  if (r->halt) s += "halt";
  return s;
}

// Compiling with the library takes tens of milliseconds: keep the last few. Trimmed
// between inputs only, so the filters of one input outlive it.
std::map<std::pair<std::string, int>, std::unique_ptr<JqFilter>>& Cache() {
  static auto* cache = new std::map<std::pair<std::string, int>, std::unique_ptr<JqFilter>>();
  return *cache;
}

JqFilter* Cached(const std::string& expr, quoll::output::JqEngine engine) {
  auto& cache = Cache();
  const auto key = std::make_pair(expr, static_cast<int>(engine));
  if (auto it = cache.find(key); it != cache.end()) return it->second.get();
  auto f = JqFilter::Compile(expr, engine);
  JqFilter* got = f ? f->get() : nullptr;
  cache.emplace(key, f ? std::move(*f) : nullptr);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string expr(in.substr(0, nl));
  const std::string doc(in.substr(nl + 1));
  const auto native = quoll::json::PathFilter::Parse(expr);
  if (!native) return 0;
  if (Cache().size() > 512) Cache().clear();
  quoll::json::RawIndex index;
  if (!quoll::json::IndexRaw(doc, index)) return 0;
  JqFilter* own = Cached(expr, quoll::output::JqEngine::Auto);
  JqFilter* lib = Cached(expr, quoll::output::JqEngine::Library);
  Check(own != nullptr && own->ReadsRaw());
  Check(lib != nullptr);  // taken by quoll, so the library must compile it too
  // The document decodes wherever it indexes.
  Check(quoll::json::Decode(doc).has_value());
  const std::string got = Describe(own->Run(quoll::json::RawRoot(doc, index)));
  if (HasLongNumber(doc) || HasLongNumber(expr)) return 0;
  std::vector<std::string> lines;
  bool departs = false;
  (void)native->Run(quoll::json::RawRoot(doc, index), lines, &departs);
  if (departs) return 0;
  // From the text, as commands run it: a tree has lost how numbers were written.
  const std::string want = Describe(lib->Run(quoll::json::RawRoot(doc, index)));
  if (got != want) {
    std::fprintf(stderr, "quoll:\n%s\nlibrary:\n%s\n", got.c_str(), want.c_str());
    __builtin_trap();
  }
  return 0;
}

// --all in its three steps, apart so each can be tested alone: the page arithmetic
// (how big a page is, how many to ask for, how many workers), the fetch (pages
// handed out in order to a bounded pool, stopping at the first failed or short
// page) and the merge (the rows in page order, as a sequential run would give them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "output/output.hpp"

namespace quoll::commands::shared::paging {

// However large a total a server claims, no run asks for more pages than this.
inline constexpr int64_t kMaxPages = 10000;
// Each worker holds a thread, a connection and its buffers; a concurrency setting in
// the thousands must not turn into thousands of sockets.
inline constexpr int64_t kMaxWorkers = 64;
// The page size --all asks for when --limit is not given: a few large pages cost far
// fewer round trips than many small ones. A server that caps the size says so in
// page 1's pageSize, and the smaller size is used from then on.
inline constexpr int64_t kDefaultPageSize = 500;

// A whole number as the platform sends paging numbers: a JSON number without a
// fraction, or the same as decimal text ("30", as task statuses come).
std::optional<int64_t> PagingNumber(const json::Value* v);

struct PagePlan {
  int64_t size = 0;     // rows in a full page: the size asked for, or the server's smaller one
  int64_t pages = 1;    // the last page to ask for; a short page ends the run earlier
  bool capped = false;  // the total implies more pages than kMaxPages
};
// total: page 1's total when it is a whole number; without one, pages are asked for
// until one comes back short (up to maxPages).
PagePlan PlanPages(int64_t limit, std::optional<int64_t> servedSize, std::optional<int64_t> total,
                   int64_t maxPages = kMaxPages);
// Threads for the pages after the first.
int64_t WorkerCount(int64_t concurrency, int64_t pagesLeft, int64_t maxWorkers = kMaxWorkers);

// The rows of a page (null when its data holds no list) and its total.
struct PageRows {
  json::Array* list = nullptr;
  std::optional<int64_t> total;
  bool totalUnusable = false;  // a total is there, but neither a number nor numeric text
};
PageRows RowsOf(output::Envelope& env);
// A page that ends the run: failed, without a list, or with fewer rows than a full one.
bool EndsRun(output::Envelope& env, int64_t size);

// What came of one page after the first.
struct PageOutcome {
  bool fetched = false;
  std::optional<output::Envelope> env;  // empty when no answer came
  std::string networkError;             // then: why
};

struct Merged {
  enum class Kind { List, FailedPage, NoAnswer };
  Kind kind = Kind::List;
  output::Envelope env;      // List: page 1's envelope holding every row; FailedPage: that page's
  std::string networkError;  // NoAnswer: the transport's text
  std::vector<std::string> notices;  // for standard error, List only
};
// first: page 1's envelope, a success whose data holds a list; rest[i]: page i + 2.
// Pages past the first failed or short one are ignored, whatever came of them, so the
// result is the same whatever order the pages arrived in.
Merged MergePages(output::Envelope first, const PagePlan& plan, std::vector<PageOutcome>& rest);

}  // namespace quoll::commands::shared::paging

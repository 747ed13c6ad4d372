// --all in its three steps, apart so each can be tested alone: the page arithmetic
// (how big a page is, how many to ask for, how many workers), the fetch (pages
// handed out in order to a bounded pool, stopping at the first failed or short
// page) and the merge (the rows in page order, as a sequential run would give them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "output/output.hpp"

namespace quoll::commands::shared::paging {

// However large a total a server claims, no run asks for more pages than this.
inline constexpr int64_t kMaxPages = 10000;
// Pages past the ones page 1's total implies are asked for one after another, each
// only once the one before came back full; a list that grew while it was read
// outgrows its total by a page or two, not by this many. Past it the total tells
// nothing, and following on one page at a time would keep a person waiting for
// minutes with nothing to show: the list ends there, and says so.
inline constexpr int64_t kMaxPagesPastTotal = 100;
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
  int64_t asked = 0;    // the page size sent; a page holding more ignored it
  int64_t pastTotal = kMaxPagesPastTotal;  // pages followed one at a time past `pages`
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
// A page that ends the run: failed, without a list, with fewer rows than a full one,
// or with more than were asked for (the server ignores the page size).
bool EndsRun(output::Envelope& env, const PagePlan& plan);

// What came of one page after the first.
struct PageOutcome {
  bool fetched = false;
  std::optional<output::Envelope> env;  // empty when no answer came
  std::string networkError;             // then: why
  bool cancelled = false;               // no answer because a stop signal ended it
};

struct Merged {
  // Interrupted: as List, with the rows of the pages before the one a stop signal ended.
  enum class Kind { List, FailedPage, NoAnswer, Interrupted };
  Kind kind = Kind::List;
  output::Envelope env;      // List: page 1's envelope holding every row; FailedPage: that page's
  std::string networkError;  // NoAnswer: the transport's text
  std::vector<std::string> notices;  // for standard error, List and Interrupted only
};
// The merge, page by page in page order, so the result is the same whatever order
// the pages arrived in. The run ends at the first page that fails, comes back short,
// holds more rows than were asked for, or only repeats rows of earlier pages (that
// page's rows are not taken). Rows repeated among others are kept as sent, and said.
class Merger {
 public:
  // first: page 1's envelope, a success whose data holds a list.
  Merger(output::Envelope first, const PagePlan& plan);
  // Page Taken() + 1; ignored once the run has ended.
  void Take(PageOutcome& page);
  bool Ended() const { return ended_; }
  int64_t Taken() const { return taken_; }
  // The page to ask for next, one at a time, once the planned pages are taken and the
  // last one was full: a full page means there may be more, whatever total page 1
  // claimed (pages that overlap leave rows unsent; a total may be wrong or capped), so
  // until a short, empty or repeating page. At most plan.pastTotal pages, and never
  // past kMaxPages. A total that ends on a page boundary costs one page more.
  std::optional<int64_t> NextPastTotal() const;
  Merged Finish();

 private:
  output::Envelope first_;
  PagePlan plan_;
  PageRows one_;
  std::unordered_set<std::string> seen_;  // each row's compact text
  int64_t taken_ = 1;
  int64_t fetched_ = 0;
  bool ended_ = false;
  bool endedShort_ = false;
  bool totalChanged_ = false;
  bool pastTotal_ = false;  // a page past the planned ones was taken
  bool interrupted_ = false;
  int64_t overFull_ = 0;  // the page that held more rows than asked for
  size_t overFullRows_ = 0;
  int64_t onlyRepeats_ = 0;   // the page that only repeated earlier rows
  int64_t probeFailed_ = 0;   // the page past a reached total that failed, ending the list
  int64_t droppedPages_ = 0;  // pages fetched past the one that ended the list, with rows
  size_t droppedRows_ = 0;
  std::vector<std::pair<int64_t, size_t>> repeats_;  // page, rows it repeated
  std::optional<Merged> failure_;
  // Adds a page's rows; false when every one of them was already seen.
  bool Add(int64_t page, json::Array* rows);
  // After page taken_ with this many rows: whether the run ends there.
  void Close(size_t rows);
};

// first: page 1's envelope, a success whose data holds a list; rest[i]: page i + 2.
// Pages past the one that ended the run are ignored, whatever came of them.
Merged MergePages(output::Envelope first, const PagePlan& plan, std::vector<PageOutcome>& rest);

}  // namespace quoll::commands::shared::paging

// --all: every page of a paged listing in one envelope. Page 1 tells the total and
// the page size the server serves; the other pages go to a bounded pool of workers
// that share the invocation's client (its connections and cookies), and the rows
// are joined in page order.
#include "commands/shared/paging.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/shared/terminal.hpp"
#include "json/codec.hpp"
#include "util/cancel.hpp"
#include "util/strings.hpp"
#include "util/worker_pool.hpp"

namespace quoll::commands::shared {
namespace paging {

// Values not held as a plain Int go through double, so 30.0 gives 30 and 30.5 gives nothing. Text
// is trimmed first, then must parse to its last character.
std::optional<int64_t> PagingNumber(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->kind() == json::Kind::Int) return v->as_int();
  if (v->is_number()) {
    const double d = v->as_double();
    // NaN fails the first test, because it differs from itself, and infinity fails the range. The
    // bounds lie just inside the int64 range (about 9.223e18), since casting a double outside that
    // range is undefined.
    if (d != std::trunc(d) || !(d >= -9.2e18 && d <= 9.2e18)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (!v->is_string()) return std::nullopt;
  const std::string_view text = util::TrimSpace(v->as_string());
  int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  // from_chars succeeds on a numeric prefix, so the ptr test is what rejects "30x"; ec rejects
  // numbers too large for 64 bits.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

PagePlan PlanPages(int64_t limit, std::optional<int64_t> servedSize, std::optional<int64_t> total,
                   int64_t maxPages) {
  PagePlan p;
  // A server that caps the page size serves smaller pages than asked for.
  p.size = limit;
  p.asked = limit;
  if (servedSize && *servedSize > 0) p.size = std::min(p.size, *servedSize);
  if (p.size <= 0) return p;  // nothing to count pages by
  if (!total) {
    p.pages = maxPages;
    return p;
  }
  p.pages = *total <= 0 ? 1 : *total / p.size + (*total % p.size != 0 ? 1 : 0);
  if (p.pages > maxPages) {
    p.pages = maxPages;
    p.capped = true;
  }
  return p;
}

// A concurrency of zero or less counts as one. Concurrency 8 with 3 pages left gives 3 workers,
// and no pages left gives 0. The outer max keeps the result from going negative before the caller
// casts it to size_t.
int64_t WorkerCount(int64_t concurrency, int64_t pagesLeft, int64_t maxWorkers) {
  return std::max<int64_t>(0, std::min({std::max<int64_t>(concurrency, 1), maxWorkers, pagesLeft}));
}

// The list pointer refers into env itself, so MergePages can move rows through it; it must not be
// used once env's data is gone or replaced.
PageRows RowsOf(output::Envelope& env) {
  PageRows p;
  if (!env.Data || !env.Data->is_object()) return p;
  json::Value* list = env.Data->as_object().find("list");
  if (list != nullptr && list->is_array()) p.list = &list->as_array();
  const json::Value* total = env.Data->find("total");
  p.total = PagingNumber(total);
  // A missing total is not unusable, but one that is present and null or "abc" is.
  p.totalUnusable = total != nullptr && !p.total;
  return p;
}

bool EndsRun(output::Envelope& env, const PagePlan& plan) {
  if (!env.Success) return true;
  PageRows r = RowsOf(env);
  if (r.list == nullptr) return true;
  const auto rows = static_cast<int64_t>(r.list->size());
  return rows < plan.size || rows > plan.asked;
}

namespace {

std::string Count(size_t n) { return util::Itoa(static_cast<int64_t>(n)); }

}  // namespace

Merger::Merger(output::Envelope first, const PagePlan& plan)
    : first_(std::move(first)), plan_(plan), one_(RowsOf(first_)) {
  Add(1, one_.list);
  Close(one_.list->size());
}

void Merger::Close(size_t rows) {
  if (static_cast<int64_t>(rows) < plan_.size) {
    ended_ = endedShort_ = true;
  } else if (static_cast<int64_t>(rows) > plan_.asked) {
    ended_ = true;
    overFull_ = taken_;
    overFullRows_ = rows;
  } else if (taken_ >= plan_.pages && !NextPastTotal()) {
    ended_ = true;
  }
}

bool Merger::Add(int64_t page, json::Array* rows) {
  if (rows == nullptr) return true;
  std::vector<std::string> texts;
  texts.reserve(rows->size());
  size_t repeated = 0;
  for (const json::Value& row : *rows) {
    texts.push_back(json::Encode(row));
    if (seen_.count(texts.back()) != 0) ++repeated;
  }
  if (repeated != 0 && repeated == rows->size()) return false;
  if (repeated != 0) repeats_.emplace_back(page, repeated);
  for (std::string& t : texts) seen_.insert(std::move(t));
  if (page == 1) return true;
  json::Array& all = *one_.list;
  for (json::Value& row : *rows) all.push_back(std::move(row));
  return true;
}

void Merger::Take(PageOutcome& o) {
  if (o.fetched) ++fetched_;  // a request sent, even for a page past the end
  if (ended_) {
    // Fetched beside the page that ended the list: its rows are left out, and said.
    PageRows later = o.env && o.env->Success ? RowsOf(*o.env) : PageRows{};
    if (later.list != nullptr && !later.list->empty() && !interrupted_) {
      ++droppedPages_;
      droppedRows_ += later.list->size();
    }
    return;
  }
  const int64_t n = taken_ + 1;
  if (!o.fetched) {  // not asked for: the run ended before it
    ended_ = true;
    return;
  }
  if (n > plan_.pages) pastTotal_ = true;
  if (o.cancelled) {  // the pages before it are what the run has
    ended_ = interrupted_ = true;
    return;
  }
  // A page asked for only because the last planned one was full, once the rows
  // reach the total: a server may refuse a page past its end, and the list is whole.
  if ((!o.env || !o.env->Success) && n > plan_.pages && one_.total &&
      static_cast<int64_t>(seen_.size()) == *one_.total) {
    ended_ = true;
    probeFailed_ = n;
    return;
  }
  if (!o.env) {
    ended_ = true;
    failure_.emplace();
    failure_->kind = Merged::Kind::NoAnswer;
    failure_->networkError = std::move(o.networkError);
    return;
  }
  if (!o.env->Success) {
    ended_ = true;
    failure_.emplace();
    failure_->kind = Merged::Kind::FailedPage;
    failure_->env = std::move(*o.env);
    return;
  }
  PageRows page = RowsOf(*o.env);
  if (page.total && one_.total && *page.total != *one_.total) totalChanged_ = true;
  const size_t got = page.list != nullptr ? page.list->size() : 0;
  if (!Add(n, page.list)) {
    ended_ = true;
    onlyRepeats_ = n;
    return;
  }
  taken_ = n;
  Close(got);
}

std::optional<int64_t> Merger::NextPastTotal() const {
  if (endedShort_ || overFull_ != 0 || onlyRepeats_ != 0 || probeFailed_ != 0 || failure_ ||
      interrupted_) {
    return std::nullopt;
  }
  if (!one_.total || taken_ < plan_.pages) return std::nullopt;
  if (taken_ >= std::min(kMaxPages, plan_.pages + plan_.pastTotal)) return std::nullopt;
  return taken_ + 1;
}

Merged Merger::Finish() {
  first_.Meta.RequestCount = 1 + fetched_;
  if (failure_) return std::move(*failure_);
  Merged m;
  const json::Array& all = *one_.list;

  // Pages fetched beside the one that ended the list, said where that page is named.
  const std::string dropped =
      droppedPages_ == 0
          ? ""
          : "; " + util::Itoa(droppedPages_) + " later pages, fetched beside it, held " +
                Count(droppedRows_) + " more items that the list does not hold";
  if (overFull_ != 0) {
    m.notices.push_back("page " + util::Itoa(overFull_) + " held " + Count(overFullRows_) +
                        " items, more than the " + util::Itoa(plan_.asked) +
                        " asked for: the server ignores the page size, so no further page "
                        "was asked for" +
                        dropped);
  }
  for (const auto& [page, rows] : repeats_) {
    m.notices.push_back("page " + util::Itoa(page) + " repeats " + Count(rows) +
                        " items of earlier pages; the list keeps them as the server sent them");
  }
  if (onlyRepeats_ != 0) {
    m.notices.push_back("page " + util::Itoa(onlyRepeats_) +
                        " only repeats items of earlier pages; the list ends before it" + dropped);
  }
  if (probeFailed_ != 0) {
    m.notices.push_back("page " + util::Itoa(probeFailed_) + ", asked for past the " +
                        util::Itoa(*one_.total) +
                        " items the server reports, failed; the list holds the " +
                        Count(all.size()) + " items the server sent");
  }
  const auto distinct = static_cast<int64_t>(seen_.size());
  if (pastTotal_ && distinct > *one_.total) {
    m.notices.push_back("the server reports " + util::Itoa(*one_.total) +
                        " items, but its pages held more: the total is wrong; pages past it "
                        "were asked for one at a time, and the list holds the " +
                        Count(all.size()) + " items the server sent");
  }
  const bool endedEarly = endedShort_ || overFull_ != 0 || onlyRepeats_ != 0 || probeFailed_ != 0;
  if (plan_.capped && !endedEarly) {
    m.notices.push_back("the server reports " + util::Itoa(*one_.total) +
                        " items; fetching only the first " + util::Itoa(plan_.pages) + " pages");
  }
  // Past the total, a run that neither reached it nor met a short page was cut.
  if ((!one_.total || (pastTotal_ && distinct != *one_.total)) && !endedEarly) {
    m.notices.push_back("no page came back short within the first " + util::Itoa(taken_) +
                        " pages; the list holds the first " + Count(all.size()) + " items");
  }
  if (one_.totalUnusable) {
    m.notices.push_back(
        "the server's total is not a number; pages were fetched until one came back short");
  }
  if (totalChanged_) {
    m.notices.push_back(
        "the total changed while the pages were fetched; the list may miss or repeat items");
  }
  // A list that ends short of the total says so once, whatever ended it; a capped or
  // interrupted one says so in its own words.
  if (one_.total && distinct < *one_.total && !plan_.capped && !interrupted_) {
    const std::string of = distinct < static_cast<int64_t>(all.size())
                               ? ": " + util::Itoa(distinct) + " distinct of the " +
                                     util::Itoa(*one_.total) + " it reports"
                               : ", of the " + util::Itoa(*one_.total) + " it reports";
    if (endedShort_) {
      m.notices.push_back("page " + util::Itoa(taken_) + " came back short; the list holds the " +
                          Count(all.size()) + " items the server sent" + of + dropped);
    } else {
      m.notices.push_back("the server reports " + util::Itoa(*one_.total) +
                          " items; the list holds " + util::Itoa(distinct) + " distinct ones");
    }
  }
  // The envelope describes the list it holds; where the server's total disagrees, a
  // notice above says so.
  const auto count = static_cast<int64_t>(all.size());
  json::Object& data = first_.Data->as_object();
  data.set("total", json::Value(count));
  data.set("pageNum", json::Value(1));
  data.set("pageSize", json::Value(count));
  m.env = std::move(first_);
  if (interrupted_) m.kind = Merged::Kind::Interrupted;
  return m;
}

Merged MergePages(output::Envelope first, const PagePlan& plan, std::vector<PageOutcome>& rest) {
  Merger m(std::move(first), plan);
  for (PageOutcome& o : rest) m.Take(o);
  return m.Finish();
}

}  // namespace paging

namespace {

// The size --all asks for: --limit when given, else a large page.
int64_t PageSizeForAll(const cli::Command& cmd, int64_t limit) {
  return cmd.FlagChanged("limit") ? limit : paging::kDefaultPageSize;
}

}  // namespace

void AddAllFlag(cli::Command& cmd, bool* all) {
  cmd.BoolFlag(all, "all", false,
               "fetch every page, " + util::Itoa(paging::kDefaultPageSize) +
                   " rows a page unless --limit is given (pages after the first in parallel, "
                   "up to --concurrency)");
}

Status CheckAllFlag(Runtime& rt, std::string_view label, const cli::Command& cmd, bool all,
                    int64_t page) {
  if (!all) return {};
  if (cmd.FlagChanged("page")) {
    return EmitLocalError(rt, {.label = label,
                               .code = output::ErrorCode::InvalidArgument,
                               .message = "--all cannot be combined with --page",
                               .hint = "drop --page: --all starts at page 1 and fetches every page",
                               .input = json::Value(json::Object{{"all", true}, {"page", page}})});
  }
  // A page of no rows is never short, so the pages would run to the cap and show nothing.
  const cli::Flag* limit = cmd.LookupFlag("limit");
  if (cmd.FlagChanged("limit") && limit != nullptr && limit->i64 != nullptr && *limit->i64 < 1) {
    return EmitLocalError(
        rt, {.label = label,
             .code = output::ErrorCode::InvalidArgument,
             .message = "--limit must be at least 1 with --all",
             .hint = "drop --limit for pages of " + util::Itoa(paging::kDefaultPageSize) +
                     " rows, or give a page size of 1 or more",
             .input = json::Value(json::Object{{"all", true}, {"limit", *limit->i64}})});
  }
  return {};
}

Status CallBodyList(Runtime& rt, std::string_view label, const cli::Command& cmd,
                    std::string_view path, json::Object body, bool all, int64_t limit) {
  Call call{.label = std::string(label), .method = "POST", .path = std::string(path)};
  if (!all) {
    call.body = json::Value(std::move(body));
    return Send(rt, call);
  }
  const int64_t size = PageSizeForAll(cmd, limit);
  // Each call copies the body, because workers call this at the same time and each page needs its
  // own paging keys. These replace any the body already held.
  auto page = [&](int64_t n) {
    json::Object b = body;
    SetPagingKeys(b, n, size);
    return PageCall{json::Value(std::move(b)), std::nullopt};
  };
  return CallAPIAllPages(rt, call, page, size);
}

Status CallQueryList(Runtime& rt, std::string_view label, const cli::Command& cmd,
                     std::string_view path, Query query, bool all, int64_t limit) {
  Call call{.label = std::string(label), .method = "GET", .path = std::string(path)};
  if (!all) {
    call.query = std::move(query);
    return Send(rt, call);
  }
  const int64_t size = PageSizeForAll(cmd, limit);
  auto page = [&](int64_t n) {
    // The shared query is only read; each page changes its own copy.
    Query q = query;
    q["pageNum"] = util::Itoa(n);
    q["pageSize"] = util::Itoa(size);
    return PageCall{std::nullopt, std::move(q)};
  };
  return CallAPIAllPages(rt, call, page, size);
}

Status CallAPIAllPages(Runtime& rtRef, const Call& call,
                       const std::function<PageCall(int64_t page)>& page, int64_t limit) {
  Runtime* rt = &rtRef;
  // Page 1 is the call a dry run previews.
  Call first = call;
  {
    PageCall pc = page(1);
    first.body = std::move(pc.body);
    first.query = std::move(pc.query);
  }
  std::unique_ptr<Exchange> ex = QUOLL_TRY(Exchange::Open(*rt, first, call.options));
  const Exchange::Interruption before{.what = "before the first page came",
                                      .hint = "run it again for the whole list"};
  Exchange::Answer res1 = ex->SendWatched(first.body, first.query ? &*first.query : nullptr);
  if (!res1) return ex->End(res1.error(), before);
  output::Envelope env = EnvelopeOf(*rt, call, *res1);
  env.Meta.RequestCount = 1;
  paging::PageRows p1 = paging::RowsOf(env);
  if (!env.Success || p1.list == nullptr) return Present(*rt, env);

  const paging::PagePlan plan =
      paging::PlanPages(limit, paging::PagingNumber(env.Data->find("pageSize")), p1.total);
  // A short page 1 without a total is all there is, shown as the server sent it.
  if (static_cast<int64_t>(p1.list->size()) < plan.size && !p1.total && !p1.totalUnusable) {
    return Present(*rt, env);
  }
  paging::Merger merger(std::move(env), plan);

  std::vector<paging::PageOutcome> rest(
      static_cast<size_t>(merger.Ended() ? 0 : std::max<int64_t>(plan.pages - 1, 0)));
  // At a terminal: pages fetched (the good ones) of the pages known, and how long it has
  // taken. Workers show it by turns, so a count read earlier is never drawn after a later one.
  std::atomic<int64_t> fetched{1};
  std::mutex showing;
  const auto started = rt->clock->Now();
  const auto showPages = [&] {
    const std::lock_guard<std::mutex> turn(showing);
    // Pages past a total that proved wrong are known once fetched.
    const int64_t got = fetched.load();
    const int64_t known = std::max(got, static_cast<int64_t>(rest.size()) + 1);
    ShowProgress(*rt, "fetched " + util::Itoa(got) + " of " + util::Itoa(known) + " pages \u00b7 " +
                          ElapsedText(rt->clock->Now() - started));
  };
  std::function<void(std::chrono::nanoseconds, int64_t)> waiting;
  if (ErrIsTerminal(*rt) && !rest.empty()) {
    showPages();
    waiting = [&](std::chrono::nanoseconds, int64_t) { showPages(); };
  }
  // The first page past the deadline, when one was; later ones say the same.
  std::optional<Exchange::Missed> pastDeadline;
  std::mutex missing;
  util::IndexQueue queue(2, static_cast<int64_t>(rest.size()) + 1);
  auto fetch = [&](int64_t n, paging::PageOutcome& o) {
    PageCall pc = page(n);
    Exchange::Answer r = ex->Send(pc.body, pc.query ? &*pc.query : nullptr, waiting);
    o.fetched = true;
    if (!r) {
      o.cancelled = r.error().why == Exchange::Missed::Why::Cancelled;
      if (r.error().why == Exchange::Missed::Why::PastDeadline) {
        const std::lock_guard<std::mutex> one(missing);
        if (!pastDeadline) pastDeadline = r.error();
        o.cancelled = true;  // the pages before it are what the run has
      }
      o.networkError = r.error().cause.text();
      return false;
    }
    o.env = EnvelopeOf(*rt, call, *r);
    if (o.env->Success) ++fetched;
    if (waiting) showPages();
    return !paging::EndsRun(*o.env, plan);
  };
  auto worker = [&] {
    while (auto n = queue.Next()) {
      if (!fetch(*n, rest[static_cast<size_t>(*n - 2)])) queue.StopAfter(*n);
    }
  };
  util::RunWorkers(
      static_cast<size_t>(paging::WorkerCount(rt->Concurrency, static_cast<int64_t>(rest.size()))),
      worker);
  for (paging::PageOutcome& o : rest) merger.Take(o);
  // Past a total the pages proved wrong, one page at a time.
  while (auto n = merger.NextPastTotal()) {
    paging::PageOutcome o;
    fetch(*n, o);
    merger.Take(o);
  }

  paging::Merged m = merger.Finish();
  switch (m.kind) {
    case paging::Merged::Kind::NoAnswer:
      return ex->End({.why = Exchange::Missed::Why::NoAnswer, .cause = Error(m.networkError)},
                     before);
    case paging::Merged::Kind::FailedPage:
      return Present(*rt, m.env);
    case paging::Merged::Kind::Interrupted: {
      // The caller set the deadline, and ends its own way when it is reached.
      if (pastDeadline) return ex->End(*pastDeadline, before);
      for (const std::string& n : m.notices) Notice(*rt, n);
      const Exchange::Interruption during{
          .what = "while the pages were fetched; the list holds the " +
                  util::Itoa(m.env.Data->find("total")->as_int()) + " items of the pages before",
          .hint = before.hint};
      return ex->End({.why = Exchange::Missed::Why::Cancelled, .cause = util::CancelError()},
                     during, std::move(m.env));
    }
    case paging::Merged::Kind::List:
      break;
  }
  for (const std::string& n : m.notices) Notice(*rt, n);
  return Present(*rt, m.env);
}

}  // namespace quoll::commands::shared

// --all: every page of a paged listing in one envelope. Page 1 tells the total and
// the page size the server serves; the other pages go to a bounded pool of workers
// that share the invocation's client (its connections and cookies), and the rows
// are joined in page order.
#include "commands/shared/paging.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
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

// With limit 500, a served size of 100 and a total of 250, the plan is 3 pages of 100.
PagePlan PlanPages(int64_t limit, std::optional<int64_t> servedSize, std::optional<int64_t> total,
                   int64_t maxPages) {
  PagePlan p;
  // A server that caps the page size serves smaller pages than asked for.
  p.size = limit;
  // The served size can only lower the size, and a reported zero or negative size is ignored.
  if (servedSize && *servedSize > 0) p.size = std::min(p.size, *servedSize);
  // Returns before the division below, leaving pages at 1, so the caller asks for nothing after
  // page 1.
  if (p.size <= 0) return p;  // nothing to count pages by
  if (!total) {
    p.pages = maxPages;
    return p;
  }
  // Rounds up: 1001 rows at 500 a page is 2 full pages plus 1. Adding the remainder test instead
  // of size - 1 to the total keeps a huge total from overflowing. An empty listing still counts as
  // one page.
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

bool EndsRun(output::Envelope& env, int64_t size) {
  if (!env.Success) return true;
  PageRows r = RowsOf(env);
  return r.list == nullptr || static_cast<int64_t>(r.list->size()) < size;
}

namespace {

std::string Count(size_t n) { return util::Itoa(static_cast<int64_t>(n)); }

}  // namespace

// The list of page 1 is dereferenced unchecked, which is why CallAPIAllPages presents a first page
// without one before getting here. Rows and envelopes are moved out of rest, so it is spent
// afterwards.
Merged MergePages(output::Envelope first, const PagePlan& plan, std::vector<PageOutcome>& rest) {
  Merged m;
  PageRows one = RowsOf(first);
  json::Array& all = *one.list;
  int64_t fetched = 0;
  // Pages fetched beyond the end of the run count too, since those requests were made even though
  // their rows are dropped.
  for (const PageOutcome& o : rest) fetched += o.fetched ? 1 : 0;
  first.Meta.RequestCount = 1 + fetched;

  // The page the run ended on: the plan's last, or the first short one before it.
  int64_t last = plan.pages;
  bool endedShort = static_cast<int64_t>(all.size()) < plan.size;
  if (endedShort) last = 1;
  bool totalChanged = false;
  for (int64_t n = 2; n <= last; ++n) {
    const auto i = static_cast<size_t>(n - 2);
    if (i >= rest.size() || !rest[i].fetched) break;  // not asked for: nothing past it was
    PageOutcome& o = rest[i];
    // Because the walk goes in page order, a short page 3 hides a failure on page 4, while a
    // failure on page 2 discards the rows joined so far.
    if (!o.env) {
      m.kind = Merged::Kind::NoAnswer;
      m.networkError = std::move(o.networkError);
      return m;
    }
    if (!o.env->Success) {
      m.kind = Merged::Kind::FailedPage;
      m.env = std::move(*o.env);
      return m;
    }
    PageRows page = RowsOf(*o.env);
    if (page.total && one.total && *page.total != *one.total) totalChanged = true;
    const size_t got = page.list != nullptr ? page.list->size() : 0;
    if (page.list != nullptr) {
      for (json::Value& row : *page.list) all.push_back(std::move(row));
    }
    // Lowering last ends the loop after this page and names the page for the notice below. A page
    // without a list has 0 rows here, so it ends the run as well.
    if (static_cast<int64_t>(got) < plan.size) {
      endedShort = true;
      last = n;
    }
  }

  // The total can be dereferenced because PlanPages sets capped only when there is one.
  if (plan.capped && !endedShort) {
    m.notices.push_back("the server reports " + util::Itoa(*one.total) +
                        " items; fetching only the first " + util::Itoa(plan.pages) + " pages");
  }
  if (!one.total && !endedShort) {
    m.notices.push_back("no page came back short within the first " + util::Itoa(plan.pages) +
                        " pages; the list holds the first " + Count(all.size()) + " items");
  }
  if (one.totalUnusable) {
    m.notices.push_back(
        "the server's total is not a number; pages were fetched until one came back short");
  }
  if (totalChanged) {
    m.notices.push_back(
        "the total changed while the pages were fetched; the list may miss or repeat items");
  }
  // A short final page is expected, so only an earlier one is reported. With a total of 1200 and
  // size 500, 300 rows on page 2 of 3 gives a notice, but 200 on page 3 does not.
  if (one.total && endedShort && last < plan.pages) {
    m.notices.push_back("page " + util::Itoa(last) + " came back short; the list holds the " +
                        Count(all.size()) + " items the server sent");
  }
  // The envelope describes the list it holds; where the server's total disagrees, a
  // notice above says so.
  const auto count = static_cast<int64_t>(all.size());
  json::Object& data = first.Data->as_object();
  data.set("total", json::Value(count));
  data.set("pageNum", json::Value(1));
  data.set("pageSize", json::Value(count));
  m.env = std::move(first);
  return m;
}

}  // namespace paging

namespace {

void Notice(const Runtime& rt, const std::string& text) {
  std::string line = "notice: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), rt.io.err);
}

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
  // Tests whether the flag was given, not its value, so --page 1 is refused too.
  if (!all || !cmd.FlagChanged("page")) return {};
  return EmitLocalError(rt, {.label = label,
                             .code = output::ErrorCode::InvalidArgument,
                             .message = "--all cannot be combined with --page",
                             .hint = "drop --page: --all starts at page 1 and fetches every page",
                             .input = json::Value(json::Object{{"all", true}, {"page", page}})});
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

// The page callback runs on several worker threads at once, so it must not change shared state
// without locking.
Status CallAPIAllPages(Runtime& rtRef, const Call& call,
                       const std::function<PageCall(int64_t page)>& page, int64_t limit) {
  Runtime* rt = &rtRef;
  const std::string_view method = call.method;
  const std::string_view path = call.path;
  // RowsOf looks only at decoded data, so these options must not ask for a raw payload: its list
  // would go unseen and page 1 would be presented alone.
  const client::RequestOptions opts = call.options;
  PageCall first = page(1);
  const Query* q1 = first.query ? &*first.query : nullptr;
  // Comes before the client is created, so a preview needs no working client configuration. It
  // shows the request for page 1 only.
  if (rt->DryRun) {
    Call preview = call;
    preview.body = first.body;
    preview.query = first.query;
    return emitDryRun(*rt, preview);
  }
  auto c = rt->EnsureAPIClient();
  if (!c) return ClientConfigFailure(*rt, call.label, c.error());
  client::Client& cl = **c;
  auto networkError = [&](const std::string& text) {
    return NetworkFailure(*rt, call.label, text);
  };
  auto res1 = cl.Do(method, path, first.body, q1, opts);
  if (!res1) return networkError(res1.error().text());
  output::Envelope env = EnvelopeOf(*rt, call, *res1);
  env.Meta.RequestCount = 1;
  paging::PageRows p1 = paging::RowsOf(env);
  if (!env.Success || p1.list == nullptr) return Present(*rt, env);

  // A list was found above, so env.Data is known to be an object here.
  const paging::PagePlan plan =
      paging::PlanPages(limit, paging::PagingNumber(env.Data->find("pageSize")), p1.total);
  // A short page 1 is all there is; without a total it is shown as the server sent it.
  const bool more = static_cast<int64_t>(p1.list->size()) >= plan.size && plan.pages > 1;
  // A single page with a total still goes through the merge, which rewrites its paging members and
  // adds notices.
  if (!more && !p1.total && !p1.totalUnusable) return Present(*rt, env);

  // Sized before the workers start, so each writes its own slot, n - 2, without a lock and nothing
  // reallocates. A plan of 5 pages gives 4 slots and the queue range 2 to 5.
  std::vector<paging::PageOutcome> rest(static_cast<size_t>(more ? plan.pages - 1 : 0));
  util::IndexQueue queue(2, static_cast<int64_t>(rest.size()) + 1);
  auto worker = [&] {
    while (auto n = queue.Next()) {
      PageCall pc = page(*n);
      paging::PageOutcome& o = rest[static_cast<size_t>(*n - 2)];
      auto r = cl.Do(method, path, pc.body, pc.query ? &*pc.query : nullptr, opts);
      o.fetched = true;
      if (!r) {
        o.networkError = r.error().text();
        queue.StopAfter(*n);
        continue;
      }
      o.env = EnvelopeOf(*rt, call, *r);
      // Compares with the planned size, not limit: if the server caps pages at 100, full pages
      // would look short against 500.
      if (paging::EndsRun(*o.env, plan.size)) queue.StopAfter(*n);
    }
  };
  util::RunWorkers(
      static_cast<size_t>(paging::WorkerCount(rt->Concurrency, static_cast<int64_t>(rest.size()))),
      worker);

  // Moving env makes p1.list unusable from here; MergePages looks up the list again. It reads rest
  // without a lock, so the workers must have finished.
  paging::Merged m = paging::MergePages(std::move(env), plan, rest);
  switch (m.kind) {
    case paging::Merged::Kind::NoAnswer:
      return networkError(m.networkError);
    case paging::Merged::Kind::FailedPage:
      return Present(*rt, m.env);
    case paging::Merged::Kind::List:
      break;
  }
  for (const std::string& n : m.notices) Notice(*rt, n);
  return Present(*rt, m.env);
}

}  // namespace quoll::commands::shared

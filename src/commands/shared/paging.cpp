// --all: every page of a paged listing in one envelope. Page 1 tells the total;
// the other pages are fetched by up to Concurrency workers, each with a client
// (and connection) of its own, and joined in server order.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "util/strings.hpp"

namespace quoll::commands::shared {
namespace {

// However large a total a server claims, no run asks for more pages than this.
constexpr int64_t kMaxPages = 10000;
// Each worker holds a thread, a connection and its buffers; a concurrency
// setting in the thousands must not turn into thousands of sockets.
constexpr int64_t kMaxWorkers = 64;

void Notice(const Runtime& rt, const std::string& text) {
  std::string line = "notice: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), rt.io.err);
}

std::optional<int64_t> WholeNumber(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  if (v->kind() == json::Kind::Int) return v->as_int();
  double d = v->as_double();
  if (d != std::trunc(d) || !(d >= -9.2e18 && d <= 9.2e18)) return std::nullopt;
  return static_cast<int64_t>(d);
}

// The rows and total of a page, when its data has that shape.
struct PageData {
  json::Array* list = nullptr;
  std::optional<int64_t> total;
};

PageData Rows(output::Envelope& env) {
  PageData p;
  if (!env.Data || !env.Data->is_object()) return p;
  json::Value* list = env.Data->as_object().find("list");
  if (list != nullptr && list->is_array()) p.list = &list->as_array();
  p.total = WholeNumber(env.Data->find("total"));
  return p;
}

struct Slot {
  std::optional<client::Result> result;
  std::string networkError;
  bool fetched = false;
};

}  // namespace

void AddAllFlag(cli::Command& cmd, bool* all) {
  cmd.BoolFlag(all, "all", false,
               "fetch every page (pages after the first in parallel, up to --concurrency)");
}

Status CheckAllFlag(Runtime& rt, std::string_view label, const cli::Command& cmd, bool all,
                    int64_t page) {
  if (!all || !cmd.FlagChanged("page")) return {};
  return EmitLocalError(rt, {.label = label,
                             .code = output::ErrorCode::InvalidArgument,
                             .message = "--all cannot be combined with --page",
                             .hint = "drop --page: --all starts at page 1 and fetches every page",
                             .input = json::Value(json::Object{{"all", true}, {"page", page}})});
}

Status CallBodyList(Runtime& rt, std::string_view label, std::string_view path, json::Object body,
                    bool all, int64_t limit) {
  Call call{.label = std::string(label), .method = "POST", .path = std::string(path)};
  if (!all) {
    call.body = json::Value(std::move(body));
    return Send(rt, call);
  }
  auto page = [&](int64_t n) {
    json::Object b = body;
    SetPagingKeys(b, n, limit);
    return PageCall{json::Value(std::move(b)), std::nullopt};
  };
  return CallAPIAllPages(rt, call, page, limit);
}

Status CallQueryList(Runtime& rt, std::string_view label, std::string_view path, Query query,
                     bool all, int64_t limit) {
  Call call{.label = std::string(label), .method = "GET", .path = std::string(path)};
  if (!all) {
    call.query = std::move(query);
    return Send(rt, call);
  }
  auto page = [&](int64_t n) {
    Query q = query;
    q["pageNum"] = util::Itoa(n);
    return PageCall{std::nullopt, std::move(q)};
  };
  return CallAPIAllPages(rt, call, page, limit);
}

Status CallAPIAllPages(Runtime& rtRef, const Call& call,
                       const std::function<PageCall(int64_t page)>& page, int64_t limit) {
  Runtime* rt = &rtRef;
  const std::string_view method = call.method;
  const std::string_view path = call.path;
  const client::RequestOptions opts = call.options;
  PageCall first = page(1);
  const Query* q1 = first.query ? &*first.query : nullptr;
  if (rt->DryRun) {
    Call preview = call;
    preview.body = first.body;
    preview.query = first.query;
    return emitDryRun(*rt, preview);
  }
  auto c = rt->EnsureAPIClient();
  if (!c) return ClientConfigFailure(*rt, call.label, c.error());
  auto networkError = [&](const std::string& text) {
    return NetworkFailure(*rt, call.label, text);
  };
  auto res1 = (*c)->Do(method, path, first.body, q1, opts);
  if (!res1) return networkError(res1.error().text());
  output::Envelope env = EnvelopeOf(*rt, call, *res1);
  env.Meta.RequestCount = 1;
  PageData p1 = Rows(env);
  if (!env.Success || p1.list == nullptr || !p1.total) return Present(*rt, env);

  const int64_t total = *p1.total;
  // A server that caps the page size serves smaller pages than asked for.
  int64_t size = limit;
  if (auto served = WholeNumber(env.Data->find("pageSize")); served && *served > 0) {
    size = std::min(size, *served);
  }
  int64_t pages = 1;
  if (size > 0 && total > 0) pages = total / size + (total % size != 0 ? 1 : 0);
  if (pages > kMaxPages) {
    Notice(*rt, "the server reports " + util::Itoa(total) + " items; fetching only the first " +
                    util::Itoa(kMaxPages) + " pages");
    pages = kMaxPages;
  }

  std::vector<Slot> slots(static_cast<size_t>(std::max<int64_t>(pages - 1, 0)));
  std::atomic<int64_t> next{2};
  std::atomic<bool> stop{false};
  auto worker = [&](const std::shared_ptr<client::Client>& cl) {
    for (;;) {
      if (stop.load()) return;
      int64_t n = next.fetch_add(1);
      if (n > pages) return;
      PageCall call = page(n);
      Slot& s = slots[static_cast<size_t>(n - 2)];
      auto r = cl->Do(method, path, call.body, call.query ? &*call.query : nullptr, opts);
      s.fetched = true;
      if (!r) {
        s.networkError = r.error().text();
        stop.store(true);
        continue;
      }
      s.result = std::move(*r);
      // Cheap look at the outcome: a failed page ends the run early.
      if (!Succeeded(*s.result)) stop.store(true);
    }
  };
  const int64_t workers = std::min({std::max<int64_t>(rt->Concurrency, 1), kMaxWorkers, pages - 1});
  if (workers > 0) {
    std::vector<std::shared_ptr<client::Client>> clients;
    clients.push_back(*c);  // the first worker reuses page 1's connection
    for (int64_t i = 1; i < workers; ++i) {
      auto extra = rt->NewAPIClient();
      if (!extra) return networkError(extra.error().text());
      clients.push_back(std::move(*extra));
    }
    std::vector<std::thread> threads;
    for (int64_t i = 1; i < workers; ++i) threads.emplace_back(worker, clients[i]);
    worker(clients[0]);
    for (auto& t : threads) t.join();
  }

  json::Array& all = *p1.list;
  bool totalChanged = false;
  int64_t shortPage = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    Slot& s = slots[i];
    if (!s.fetched) continue;  // not asked for after a failure
    env.Meta.RequestCount++;
    if (!s.result) return networkError(s.networkError);
    int64_t n = static_cast<int64_t>(i) + 2;
    output::Envelope pe = EnvelopeOf(*rt, call, *s.result);
    if (!pe.Success) return Present(*rt, pe);
    PageData pd = Rows(pe);
    if (pd.total && *pd.total != total) totalChanged = true;
    if (pd.list == nullptr) {
      if (shortPage == 0) shortPage = n;
      continue;
    }
    if (n < pages && static_cast<int64_t>(pd.list->size()) < size && shortPage == 0) shortPage = n;
    for (json::Value& row : *pd.list) all.push_back(std::move(row));
  }
  if (pages > 1 && static_cast<int64_t>(p1.list->size()) < size && shortPage == 0) shortPage = 1;
  if (totalChanged) {
    Notice(*rt,
           "the total changed while the pages were fetched; the list may miss or repeat items");
  }
  if (shortPage != 0) {
    Notice(*rt, "page " + util::Itoa(shortPage) + " came back short; the list holds the " +
                    util::Itoa(static_cast<int64_t>(all.size())) + " items the server sent");
  }
  const auto count = static_cast<int64_t>(all.size());
  json::Object& data = env.Data->as_object();
  data.set("total", json::Value(total));
  data.set("pageNum", json::Value(1));
  data.set("pageSize", json::Value(count));
  return Present(*rt, env);
}

}  // namespace quoll::commands::shared

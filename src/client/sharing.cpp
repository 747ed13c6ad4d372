#include "client/sharing.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "client/handles.hpp"

namespace quoll::client {

// libcurl documents sharing a connection pool (CURL_LOCK_DATA_CONNECT) between
// concurrent threads as unsupported, so connections live in one multi handle that
// one thread at a time drives (PerformShared); handles, with their settings and
// cookie engines, are lent one exchange at a time. TLS sessions and DNS answers go
// through a libcurl share, whose lock callbacks take one mutex per kind of data.
struct ConnectionCache::Impl {
  size_t maxIdle = 0;
  std::mutex mu;  // guards idle, api, share and multi's creation
  std::vector<std::unique_ptr<PooledHandle>> idle;
  const CurlAPI* api = nullptr;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The multi handle and who drives it, under muxMu.
  CURLM* multi = nullptr;  // null: libcurl made none, each handle runs on its own
  std::mutex muxMu;
  std::condition_variable muxDone;               // a transfer finished, or the driver left
  bool driving = false;                          // a thread drives multi
  bool polling = false;                          // ... and waits in multi_poll without muxMu
  std::vector<CURL*> pending;                    // to be added to multi by the driver
  std::unordered_map<CURL*, CURLcode> finished;  // taken out of multi, result not yet read

  ~Impl() {
    for (auto& h : idle) api->easy_cleanup(h->easy);
    if (multi != nullptr) api->multi_cleanup(multi);
    if (share != nullptr) api->share_cleanup(share);
  }

  static std::mutex& LockFor(void* self, curl_lock_data d) {
    auto& locks = static_cast<Impl*>(self)->locks;
    const auto i = static_cast<size_t>(d);
    return locks[i < locks.size() ? i : 0];
  }
  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* self) {
    LockFor(self, d).lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* self) { LockFor(self, d).unlock(); }

  // Under mu. A cache without a share (libcurl could not make one) still lends handles.
  void Start(const CurlAPI* a) {
    if (api != nullptr) return;
    api = a;
    share = api->share_init();
    if (share == nullptr) return;
    api->share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    api->share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    api->share_setopt(share, CURLSHOPT_USERDATA, this);
    api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // Under muxMu, by the driver: adds what waits, runs every transfer as far as it
  // can go, and takes the finished ones out. True when any finished.
  bool Step() {
    bool any = false;
    for (CURL* e : pending) {
      if (api->multi_add_handle(multi, e) != CURLM_OK) {
        finished[e] = CURLE_FAILED_INIT;
        any = true;
      }
    }
    pending.clear();
    int running = 0;
    api->multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = api->multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* e = m->easy_handle;
      const CURLcode rc = m->data.result;  // m is gone once the handle is removed
      api->multi_remove_handle(multi, e);
      finished[e] = rc;
      any = true;
    }
    return any;
  }

  // Drives multi until `mine` has finished; muxMu is held on entry and on return.
  void Drive(CURL* mine, std::unique_lock<std::mutex>& lock) {
    // libcurl's own timers shorten the wait; the cap bounds how late a transfer
    // of another thread notices that its caller gave up.
    constexpr int kMaxWaitMs = 200;
    for (;;) {
      if (Step()) muxDone.notify_all();
      if (finished.contains(mine)) return;
      polling = true;
      lock.unlock();
      api->multi_poll(multi, nullptr, 0, kMaxWaitMs, nullptr);
      lock.lock();
      polling = false;
    }
  }
};

std::shared_ptr<ConnectionCache> ConnectionCache::New(size_t maxIdle) {
  std::shared_ptr<ConnectionCache> c(new ConnectionCache());
  c->impl_ = std::make_unique<Impl>();
  c->impl_->maxIdle = maxIdle;
  return c;
}

ConnectionCache::~ConnectionCache() = default;

CURLcode PerformShared(ConnectionCache& cache, const CurlAPI& api, CURL* easy) {
  ConnectionCache::Impl& c = cache.impl();
  {
    std::lock_guard lock(c.mu);
    c.Start(&api);
    if (c.multi == nullptr) {
      c.multi = api.multi_init();
      if (c.multi != nullptr) {
        api.multi_setopt(c.multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
      }
    }
  }
  if (c.multi == nullptr) return api.easy_perform(easy);
  std::unique_lock lock(c.muxMu);
  c.pending.push_back(easy);
  if (c.polling) api.multi_wakeup(c.multi);
  for (;;) {
    if (auto it = c.finished.find(easy); it != c.finished.end()) {
      const CURLcode rc = it->second;
      c.finished.erase(it);
      return rc;
    }
    if (c.driving) {
      c.muxDone.wait(lock);
      continue;
    }
    c.driving = true;
    c.Drive(easy, lock);
    c.driving = false;
    c.muxDone.notify_all();  // a thread still waiting takes the wheel
  }
}

HandleLease::HandleLease(ConnectionCache& cache, const CurlAPI* api, Setup setup)
    : cache_(cache.impl()), api_(api) {
  {
    std::lock_guard lock(cache_.mu);
    cache_.Start(api);
    if (!cache_.idle.empty()) {
      h_ = std::move(cache_.idle.back());
      cache_.idle.pop_back();
      return;
    }
  }
  CURL* easy = api->easy_init();
  if (easy == nullptr) return;
  setup(*api, easy);
  if (cache_.share != nullptr) api->easy_setopt(easy, CURLOPT_SHARE, cache_.share);
  h_ = std::make_unique<PooledHandle>();
  h_->easy = easy;
}

HandleLease::~HandleLease() {
  if (!h_) return;
  // Nothing of the finished exchange may be reached through the handle any more.
  api_->easy_setopt(h_->easy, CURLOPT_ERRORBUFFER, nullptr);
  api_->easy_setopt(h_->easy, CURLOPT_HEADERDATA, nullptr);
  api_->easy_setopt(h_->easy, CURLOPT_WRITEDATA, nullptr);
  api_->easy_setopt(h_->easy, CURLOPT_HTTPHEADER, nullptr);
  api_->easy_setopt(h_->easy, CURLOPT_POSTFIELDS, nullptr);
  std::lock_guard lock(cache_.mu);
  if (cache_.idle.size() < cache_.maxIdle) {
    cache_.idle.push_back(std::move(h_));
  } else {
    api_->easy_cleanup(h_->easy);
  }
}

// ---- cookies -------------------------------------------------------------------

namespace {

uint64_t NextJarID() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

// Whether a Netscape-layout line's expiry (its fifth field; 0 for a session
// cookie) has passed. A cookie a server deleted can stay listed, expired.
bool Expired(std::string_view line, std::time_t now) {
  size_t start = 0;
  for (int field = 0; field < 4; ++field) {
    start = line.find('\t', start);
    if (start == std::string_view::npos) return false;
    ++start;
  }
  const std::string_view rest = line.substr(start, line.find('\t', start) - start);
  int64_t expires = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), expires);
  return ec == std::errc() && expires != 0 && expires <= now;
}

// The handle's live cookies by identity.
std::map<std::string, std::string> HandleCookies(const CurlAPI& api, CURL* easy) {
  std::map<std::string, std::string> out;
  curl_slist* list = nullptr;
  api.easy_getinfo(easy, CURLINFO_COOKIELIST, &list);
  const std::time_t now = std::time(nullptr);
  for (curl_slist* p = list; p != nullptr; p = p->next) {
    if (!Expired(p->data, now)) out[CookieKey(p->data)] = p->data;
  }
  if (list != nullptr) api.slist_free_all(list);
  return out;
}

}  // namespace

struct CookieJar::Impl {
  const uint64_t id = NextJarID();
  mutable std::mutex mu;
  uint64_t generation = 1;  // grows with every change
  std::map<std::string, std::string> cookies;
};

std::shared_ptr<CookieJar> CookieJar::New() {
  std::shared_ptr<CookieJar> j(new CookieJar());
  j->impl_ = std::make_unique<Impl>();
  return j;
}

CookieJar::~CookieJar() = default;

std::vector<std::string> CookieJar::Lines() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  out.reserve(impl_->cookies.size());
  for (const auto& [key, line] : impl_->cookies) out.push_back(line);
  return out;
}

std::string CookieKey(std::string_view line) {
  constexpr std::string_view kHttpOnly = "#HttpOnly_";
  if (line.starts_with(kHttpOnly)) line.remove_prefix(kHttpOnly.size());
  std::vector<std::string_view> f;
  for (size_t start = 0; f.size() < 7;) {
    const size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      f.push_back(line.substr(start));
      break;
    }
    f.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  if (f.size() < 7) return std::string(line);  // not libcurl's layout: the line is its own key
  std::string key(f[0]);
  key += '\t';
  key += f[2];
  key += '\t';
  key += f[5];
  return key;
}

void LoadCookies(const CurlAPI& api, CookieJar& jar, PooledHandle& h) {
  CookieJar::Impl& j = jar.impl();
  std::lock_guard lock(j.mu);
  if (h.jarID == j.id && h.generation == j.generation) return;
  api.easy_setopt(h.easy, CURLOPT_COOKIELIST, "ALL");
  for (const auto& [key, line] : j.cookies) {
    api.easy_setopt(h.easy, CURLOPT_COOKIELIST, line.c_str());
  }
  h.loaded = j.cookies;
  h.jarID = j.id;
  h.generation = j.generation;
}

void StoreCookies(const CurlAPI& api, CookieJar& jar, PooledHandle& h) {
  std::map<std::string, std::string> now = HandleCookies(api, h.easy);
  CookieJar::Impl& j = jar.impl();
  std::lock_guard lock(j.mu);
  // In step: the jar held exactly what the handle was loaded with, so after the
  // changes below it holds exactly what the handle holds.
  const bool inStep = h.jarID == j.id && h.generation == j.generation;
  bool changed = false;
  for (const auto& [key, line] : now) {
    auto was = h.loaded.find(key);
    if (was != h.loaded.end() && was->second == line) continue;
    j.cookies[key] = line;
    changed = true;
  }
  for (const auto& [key, line] : h.loaded) {
    if (now.contains(key)) continue;
    j.cookies.erase(key);
    changed = true;
  }
  if (changed) ++j.generation;
  if (inStep) {
    h.loaded = std::move(now);
    h.generation = j.generation;
  } else {
    h.generation = 0;  // reload before the next exchange
  }
}

}  // namespace quoll::client

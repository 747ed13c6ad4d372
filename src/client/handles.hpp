// Inside the client: how a ConnectionCache lends its handles and how a CookieJar
// reaches the cookie engine of the handle that does an exchange.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "client/curl_api.hpp"
#include "client/sharing.hpp"

namespace quoll::client {

// One handle of a ConnectionCache, and whose cookies its engine was last given.
struct PooledHandle {
  CURL* easy = nullptr;
  uint64_t jarID = 0;                         // the jar whose cookies the engine holds (0: none)
  uint64_t generation = 0;                    // ... as that jar held them at this generation
  std::map<std::string, std::string> loaded;  // those cookies, by identity
};

// A handle lent for one exchange: the most recently returned idle one (its
// connections are the warmest), else a new one that `setup` configures. It goes back
// to the cache when the lease ends; get() is null when no handle could be made.
class HandleLease {
 public:
  using Setup = void (*)(const CurlAPI& api, CURL* easy);
  HandleLease(ConnectionCache& cache, const CurlAPI* api, Setup setup);
  ~HandleLease();
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;

  CURL* get() const { return h_ ? h_->easy : nullptr; }
  PooledHandle& handle() { return *h_; }

 private:
  ConnectionCache::Impl& cache_;
  const CurlAPI* api_;
  std::unique_ptr<PooledHandle> h_;
};

// Runs the transfer the handle is set up for, as easy_perform does, on the cache's
// one multi handle: connections are the cache's, so a later exchange to the same
// server reuses an idle one, and over HTTP/2 exchanges running at once travel as
// streams on one connection. Safe from many threads: the waiting threads take turns
// driving the multi handle, each leaving once its own transfer is done.
CURLcode PerformShared(ConnectionCache& cache, const CurlAPI& api, CURL* easy);

// Gives the handle's cookie engine exactly the jar's cookies; nothing to do when it
// already holds the jar's current generation.
void LoadCookies(const CurlAPI& api, CookieJar& jar, PooledHandle& h);
// Puts into the jar what the handle's exchanges changed since LoadCookies: cookies
// set or replaced, cookies removed. Changes made meanwhile by other handles stay.
void StoreCookies(const CurlAPI& api, CookieJar& jar, PooledHandle& h);

// The identity of a cookie in a Netscape-layout line: domain (without the HttpOnly
// mark), path and name.
std::string CookieKey(std::string_view line);

}  // namespace quoll::client

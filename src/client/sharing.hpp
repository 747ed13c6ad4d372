// What clients may share: open connections, TLS sessions and DNS answers (a
// ConnectionCache, for the life of a process if it likes), and cookies (a CookieJar,
// one per invocation or per call). Both are safe to use from many threads at once.
// Making either loads nothing: libcurl is touched at the first request.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace quoll::client {

// Idle HTTP handles, each with its open connections, lent to one exchange at a time
// and taken back after it; the handles share TLS sessions and DNS answers. A client
// whose exchange finds an idle handle reuses its warm connection.
class ConnectionCache {
 public:
  // maxIdle: the most handles kept between exchanges; more are closed on return.
  static std::shared_ptr<ConnectionCache> New(size_t maxIdle = 64);
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  ConnectionCache() = default;
  std::unique_ptr<Impl> impl_;
};

// Cookies that servers set, sent back on every later request of every client that
// holds the jar. Nothing is written to disk.
class CookieJar {
 public:
  static std::shared_ptr<CookieJar> New();
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // The cookies held, one line each in the Netscape cookie-file layout, ordered by
  // domain, path and name.
  std::vector<std::string> Lines() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  CookieJar() = default;
  std::unique_ptr<Impl> impl_;
};

// What a client shares with others; an empty member gives the client one of its own.
struct Sharing {
  std::shared_ptr<ConnectionCache> connections;
  std::shared_ptr<CookieJar> cookies;
};

}  // namespace quoll::client

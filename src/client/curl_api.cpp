/*
 * Fills one process-wide table of libcurl entry points and hands out a pointer to it. LoadCurl
 * runs LoadOnce under a once flag and keeps the outcome, table or error text, in a static that
 * later calls only read. A recorded failure is therefore final: later calls get null and the same
 * message, without another attempt.
 */
#include "client/curl_api.hpp"

#include <mutex>

#include "util/dynlib.hpp"

namespace quoll::client {
namespace {

struct Loaded {
  CurlAPI api{};
  bool ok = false;
  std::string err;
};

// The || chain stops at the first symbol that fails to resolve, so api may be partly filled
// whenever ok is false.
Loaded LoadOnce() {
  Loaded l;
  util::DynLib lib("libcurl.so.4", "libcurl");
  CurlAPI& a = l.api;
  // The library stays mapped for the life of the process.
  if (!lib.Resolve("curl_global_init", a.global_init) ||
      !lib.Resolve("curl_easy_init", a.easy_init) ||
      !lib.Resolve("curl_easy_cleanup", a.easy_cleanup) ||
      !lib.Resolve("curl_easy_setopt", a.easy_setopt) ||
      !lib.Resolve("curl_easy_perform", a.easy_perform) ||
      !lib.Resolve("curl_easy_getinfo", a.easy_getinfo) ||
      !lib.Resolve("curl_easy_strerror", a.easy_strerror) ||
      !lib.Resolve("curl_slist_append", a.slist_append) ||
      !lib.Resolve("curl_slist_free_all", a.slist_free_all) ||
      !lib.Resolve("curl_share_init", a.share_init) ||
      !lib.Resolve("curl_share_setopt", a.share_setopt) ||
      !lib.Resolve("curl_share_cleanup", a.share_cleanup) ||
      !lib.Resolve("curl_multi_init", a.multi_init) ||
      !lib.Resolve("curl_multi_cleanup", a.multi_cleanup) ||
      !lib.Resolve("curl_multi_setopt", a.multi_setopt) ||
      !lib.Resolve("curl_multi_add_handle", a.multi_add_handle) ||
      !lib.Resolve("curl_multi_remove_handle", a.multi_remove_handle) ||
      !lib.Resolve("curl_multi_perform", a.multi_perform) ||
      !lib.Resolve("curl_multi_poll", a.multi_poll) ||
      !lib.Resolve("curl_multi_wakeup", a.multi_wakeup) ||
      !lib.Resolve("curl_multi_info_read", a.multi_info_read) || !lib.Resolve("curl_url", a.url) ||
      !lib.Resolve("curl_url_cleanup", a.url_cleanup) || !lib.Resolve("curl_url_set", a.url_set) ||
      !lib.Resolve("curl_url_get", a.url_get) || !lib.Resolve("curl_free", a.free)) {
    l.err = lib.error();
    return l;
  }
  // Must precede the first handle, and runs inside call_once because not every libcurl makes
  // global initialisation thread-safe.
  CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    l.err = std::string("init libcurl: ") + a.easy_strerror(rc);
    return l;
  }
  l.ok = true;
  return l;
}

}  // namespace

const CurlAPI* LoadCurl(std::string* err) {
  static std::once_flag once;
  static Loaded loaded;
  // Concurrent first callers block here until LoadOnce has returned, so loaded can be read below
  // without a lock.
  std::call_once(once, [] { loaded = LoadOnce(); });
  if (!loaded.ok) {
    if (err != nullptr) *err = loaded.err;
    return nullptr;
  }
  // Points into the static: callers may keep it but must not free it.
  return &loaded.api;
}

}  // namespace quoll::client

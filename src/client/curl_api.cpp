#include "client/curl_api.hpp"

#include <dlfcn.h>

#include <mutex>

namespace quoll::client {
namespace {

struct Loaded {
  CurlAPI api{};
  bool ok = false;
  std::string err;
};

template <class F>
bool Resolve(void* lib, const char* name, F& fn, std::string& err) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    err = std::string("load libcurl: missing symbol ") + name;
    return false;
  }
  fn = reinterpret_cast<F>(sym);
  return true;
}

Loaded LoadOnce() {
  Loaded l;
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    l.err = std::string("load libcurl: ") + (why != nullptr ? why : "unknown error");
    return l;
  }
  CurlAPI& a = l.api;
  // The library stays mapped for the life of the process.
  if (!Resolve(lib, "curl_global_init", a.global_init, l.err) ||
      !Resolve(lib, "curl_easy_init", a.easy_init, l.err) ||
      !Resolve(lib, "curl_easy_cleanup", a.easy_cleanup, l.err) ||
      !Resolve(lib, "curl_easy_setopt", a.easy_setopt, l.err) ||
      !Resolve(lib, "curl_easy_perform", a.easy_perform, l.err) ||
      !Resolve(lib, "curl_easy_getinfo", a.easy_getinfo, l.err) ||
      !Resolve(lib, "curl_easy_strerror", a.easy_strerror, l.err) ||
      !Resolve(lib, "curl_slist_append", a.slist_append, l.err) ||
      !Resolve(lib, "curl_slist_free_all", a.slist_free_all, l.err)) {
    return l;
  }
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
  std::call_once(once, [] { loaded = LoadOnce(); });
  if (!loaded.ok) {
    if (err != nullptr) *err = loaded.err;
    return nullptr;
  }
  return &loaded.api;
}

}  // namespace quoll::client

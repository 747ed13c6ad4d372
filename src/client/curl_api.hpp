// libcurl loaded at run time: a local command never pays for mapping libcurl and
// its ~30 dependencies, only a command that makes a request does.
#pragma once

#include <string>

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

namespace quoll::client {

// The few libcurl entry points the client uses, resolved with dlsym.
struct CurlAPI {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
};

// Loads libcurl and runs its global initialisation once per process. Returns null
// and sets *err when the library or one of its symbols is missing.
const CurlAPI* LoadCurl(std::string* err);

}  // namespace quoll::client

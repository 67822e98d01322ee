// CurlApi: the HTTPS client library's functions that the firmware catalogue calls. On POSIX
// the library is loaded on first use, so that a program that never reaches the update
// service (the command line reading a unit's status) neither loads it nor the TLS, Kerberos
// and LDAP libraries it brings; on Windows it is linked into the program.
#pragma once

#include <curl/curl.h>

namespace qiro::platform {

struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* handle);
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

// The functions, loaded once (thread-safe). Throws std::runtime_error naming the library
// when it cannot be loaded or lacks one of them.
const CurlApi& curl_api();

}  // namespace qiro::platform

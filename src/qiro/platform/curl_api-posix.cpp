#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "qiro/platform/curl_api.hpp"

namespace qiro::platform {

namespace {

// The soname of libcurl's ABI 4, the one curl.h describes.
constexpr const char* CURL_LIBRARY = "libcurl.so.4";

template <class F>
void find(void* library, const char* name, F& function) {
  void* address = dlsym(library, name);
  if (address == nullptr) {
    throw std::runtime_error(std::string(CURL_LIBRARY) + " has no " + name);
  }
  function = reinterpret_cast<F>(address);
}

CurlApi load() {
  // Never closed: the functions are used until the process ends.
  void* library = dlopen(CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    throw std::runtime_error("The HTTPS client library could not be loaded: " +
                             std::string(why ? why : CURL_LIBRARY));
  }
  CurlApi api{};
  find(library, "curl_global_init", api.global_init);
  find(library, "curl_easy_init", api.easy_init);
  find(library, "curl_easy_cleanup", api.easy_cleanup);
  find(library, "curl_easy_setopt", api.easy_setopt);
  find(library, "curl_easy_perform", api.easy_perform);
  find(library, "curl_easy_getinfo", api.easy_getinfo);
  find(library, "curl_easy_strerror", api.easy_strerror);
  find(library, "curl_slist_append", api.slist_append);
  find(library, "curl_slist_free_all", api.slist_free_all);
  return api;
}

}  // namespace

const CurlApi& curl_api() {
  // A failed load throws out of the initialisation, which is tried again on the next call.
  static const CurlApi api = load();
  return api;
}

}  // namespace qiro::platform

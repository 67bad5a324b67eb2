/*
 * Resolves the libcurl functions by name at run time and publishes them as one table. loadCurl()
 * fills a local table, initialises libcurl through it, and copies it to the shared one only when
 * both succeed. curl() hands out that shared table without a lock or a check, so loadCurl() must
 * come first.
 */
#include "http/curl_api.hpp"

#include <mutex>

#include "platform/dynamic_library.hpp"

namespace marrowlight::http {

namespace {

// Every pointer is null until loadCurl() succeeds, and stays null if it fails.
CurlApi table{};

template <typename F>
bool bind(const platform::DynamicLibrary& lib, F& fn, const char* name) {
  // The cast checks nothing: the field's signature must match the function called `name`.
  fn = reinterpret_cast<F>(lib.symbol(name));
  return fn != nullptr;
}

// Stops at the first missing symbol, leaving later fields null. A field added to CurlApi needs a
// line here too, or it stays null unnoticed.
bool bindAll(const platform::DynamicLibrary& lib, CurlApi& c) {
  return bind(lib, c.global_init, "curl_global_init") && bind(lib, c.free, "curl_free") &&
         bind(lib, c.slist_append, "curl_slist_append") &&
         bind(lib, c.slist_free_all, "curl_slist_free_all") &&
         bind(lib, c.easy_strerror, "curl_easy_strerror") && bind(lib, c.easy_pause, "curl_easy_pause") &&
         bind(lib, c.easy_init, "curl_easy_init") && bind(lib, c.easy_setopt, "curl_easy_setopt") &&
         bind(lib, c.easy_cleanup, "curl_easy_cleanup") && bind(lib, c.easy_getinfo, "curl_easy_getinfo") &&
         bind(lib, c.multi_init, "curl_multi_init") &&
         bind(lib, c.multi_add_handle, "curl_multi_add_handle") &&
         bind(lib, c.multi_remove_handle, "curl_multi_remove_handle") &&
         bind(lib, c.multi_poll, "curl_multi_poll") && bind(lib, c.multi_wakeup, "curl_multi_wakeup") &&
         bind(lib, c.multi_perform, "curl_multi_perform") &&
         bind(lib, c.multi_cleanup, "curl_multi_cleanup") &&
         bind(lib, c.multi_info_read, "curl_multi_info_read") &&
         bind(lib, c.multi_strerror, "curl_multi_strerror") &&
         bind(lib, c.multi_setopt, "curl_multi_setopt") && bind(lib, c.url, "curl_url") &&
         bind(lib, c.url_cleanup, "curl_url_cleanup") && bind(lib, c.url_get, "curl_url_get") &&
         bind(lib, c.url_set, "curl_url_set");
}

}  // namespace

bool loadCurl() {
  // curl_global_init is not thread-safe itself: it runs here, once for the whole process.
  static const bool loaded = [] {
    auto lib = platform::DynamicLibrary::open({"libcurl.so.4", "libcurl-gnutls.so.4", "libcurl.so"});
    CurlApi c{};
    // The order matters: global_init is itself one of the pointers bindAll() fills.
    if (!lib || !bindAll(*lib, c) || c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
    // Written inside the static's initialiser, so a thread that has returned from loadCurl() sees
    // the whole table.
    table = c;
    return true;
  }();
  return loaded;
}

const CurlApi& curl() {
  return table;
}

}  // namespace marrowlight::http

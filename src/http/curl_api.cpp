// libcurl, loaded on first use. The HTTP client calls the usual curl_* functions; they are defined here and
// forward to the library, which is loaded the first time any of them is called. Answering "ping" or
// framing requests therefore never loads libcurl and its long tail of TLS and authentication libraries,
// which would otherwise triple the host's start-up time and resident memory.
//
// When the library cannot be loaded every call fails the way libcurl itself reports failures (NULL handles,
// CURLE_FAILED_INIT), so the client answers with an error instead of the process failing to start.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdarg>
#include <mutex>

#include "platform/dynamic_library.hpp"

namespace {

struct Curl {
  bool loaded = false;
  CURLcode (*global_init)(long) = nullptr;
  void (*free_)(void*) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  CURLcode (*easy_pause)(CURL*, int) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*) = nullptr;
  CURLMcode (*multi_wakeup)(CURLM*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
  const char* (*multi_strerror)(CURLMcode) = nullptr;
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...) = nullptr;
  CURLU* (*url)() = nullptr;
  void (*url_cleanup)(CURLU*) = nullptr;
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int) = nullptr;
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
};

template <typename F>
bool bind(const marrowlight::platform::DynamicLibrary& lib, F& fn, const char* name) {
  fn = reinterpret_cast<F>(lib.symbol(name));
  return fn != nullptr;
}

const Curl& curl() {
  static Curl c;
  static std::once_flag once;
  std::call_once(once, [] {
    auto lib = marrowlight::platform::DynamicLibrary::open({"libcurl.so.4", "libcurl-gnutls.so.4", "libcurl.so"});
    if (!lib) return;
    bool ok = bind(*lib, c.global_init, "curl_global_init") && bind(*lib, c.free_, "curl_free") &&
              bind(*lib, c.slist_append, "curl_slist_append") && bind(*lib, c.slist_free_all, "curl_slist_free_all") &&
              bind(*lib, c.easy_strerror, "curl_easy_strerror") && bind(*lib, c.easy_pause, "curl_easy_pause") &&
              bind(*lib, c.easy_init, "curl_easy_init") && bind(*lib, c.easy_setopt, "curl_easy_setopt") &&
              bind(*lib, c.easy_cleanup, "curl_easy_cleanup") && bind(*lib, c.easy_getinfo, "curl_easy_getinfo") &&
              bind(*lib, c.multi_init, "curl_multi_init") && bind(*lib, c.multi_add_handle, "curl_multi_add_handle") &&
              bind(*lib, c.multi_remove_handle, "curl_multi_remove_handle") &&
              bind(*lib, c.multi_poll, "curl_multi_poll") && bind(*lib, c.multi_wakeup, "curl_multi_wakeup") &&
              bind(*lib, c.multi_perform, "curl_multi_perform") && bind(*lib, c.multi_cleanup, "curl_multi_cleanup") &&
              bind(*lib, c.multi_info_read, "curl_multi_info_read") &&
              bind(*lib, c.multi_strerror, "curl_multi_strerror") && bind(*lib, c.multi_setopt, "curl_multi_setopt") &&
              bind(*lib, c.url, "curl_url") && bind(*lib, c.url_cleanup, "curl_url_cleanup") &&
              bind(*lib, c.url_get, "curl_url_get") && bind(*lib, c.url_set, "curl_url_set");
    c.loaded = ok;
  });
  return c;
}

// Passes the one variadic argument of a setopt call on with its type, which the option's number range tells.
constexpr long kObjectPoint = 10000, kFunctionPoint = 20000, kOffT = 30000;

template <typename Result, typename Handle, typename Option>
Result forwardOption(Result (*setopt)(Handle*, Option, ...), Handle* handle, Option option, va_list args) {
  long o = static_cast<long>(option);
  if (o >= kOffT && o < kOffT + 10000) return setopt(handle, option, va_arg(args, curl_off_t));
  if (o >= kFunctionPoint && o < kOffT) return setopt(handle, option, va_arg(args, void (*)()));
  if (o >= kObjectPoint) return setopt(handle, option, va_arg(args, void*));
  return setopt(handle, option, va_arg(args, long));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return curl().loaded ? curl().global_init(flags) : CURLE_FAILED_INIT; }
void curl_free(void* p) {
  if (curl().loaded) curl().free_(p);
}
curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  return curl().loaded ? curl().slist_append(list, s) : nullptr;
}
void curl_slist_free_all(curl_slist* list) {
  if (curl().loaded) curl().slist_free_all(list);
}
const char* curl_easy_strerror(CURLcode code) {
  return curl().loaded ? curl().easy_strerror(code) : "libcurl could not be loaded";
}
CURLcode curl_easy_pause(CURL* h, int mask) { return curl().loaded ? curl().easy_pause(h, mask) : CURLE_FAILED_INIT; }
CURL* curl_easy_init() { return curl().loaded ? curl().easy_init() : nullptr; }
void curl_easy_cleanup(CURL* h) {
  if (curl().loaded) curl().easy_cleanup(h);
}

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (!curl().loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result = forwardOption(curl().easy_setopt, h, option, args);
  va_end(args);
  return result;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!curl().loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);  // every getinfo takes a pointer to its result
  va_end(args);
  return curl().easy_getinfo(h, info, out);
}

CURLM* curl_multi_init() { return curl().loaded ? curl().multi_init() : nullptr; }
CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  return curl().loaded ? curl().multi_add_handle(m, h) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return curl().loaded ? curl().multi_remove_handle(m, h) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_poll(CURLM* m, curl_waitfd* fds, unsigned int n, int timeout, int* numfds) {
  return curl().loaded ? curl().multi_poll(m, fds, n, timeout, numfds) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_wakeup(CURLM* m) { return curl().loaded ? curl().multi_wakeup(m) : CURLM_INTERNAL_ERROR; }
CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return curl().loaded ? curl().multi_perform(m, running) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_cleanup(CURLM* m) { return curl().loaded ? curl().multi_cleanup(m) : CURLM_INTERNAL_ERROR; }
CURLMsg* curl_multi_info_read(CURLM* m, int* left) { return curl().loaded ? curl().multi_info_read(m, left) : nullptr; }
const char* curl_multi_strerror(CURLMcode code) {
  return curl().loaded ? curl().multi_strerror(code) : "libcurl could not be loaded";
}

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  if (!curl().loaded) return CURLM_INTERNAL_ERROR;
  va_list args;
  va_start(args, option);
  CURLMcode result = forwardOption(curl().multi_setopt, m, option, args);
  va_end(args);
  return result;
}

CURLU* curl_url() { return curl().loaded ? curl().url() : nullptr; }
void curl_url_cleanup(CURLU* u) {
  if (curl().loaded) curl().url_cleanup(u);
}
CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  return curl().loaded ? curl().url_get(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}
CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  return curl().loaded ? curl().url_set(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"

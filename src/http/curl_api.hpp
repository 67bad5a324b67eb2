// CurlApi: the libcurl functions the HTTP client uses, as a table of function pointers filled from the
// library the first time it is asked for. Answering "ping" or framing requests therefore never loads libcurl
// and the long tail of TLS, compression and authentication libraries it links (Debian's libcurl4 brings 29).
//
// Measured (scripts/bench-host, ping round trip from process start, median of 20 runs, alternating rounds on
// a shared 2-core machine): loading on first use 12.9 and 17.9 ms, 5.7 MiB idle RSS; the same binary linked
// with libcurl at start 19.2 and 45.2 ms, 9.9 MiB.
//
// The table holds libcurl's own entry points; nothing here defines curl_* names, so the program never
// interposes on a libcurl another library may load.
// Thread safety: loadCurl() may be called from any number of threads at once; the table never changes after.
#pragma once

#include <curl/curl.h>

namespace marrowlight::http {

struct CurlApi {
  CURLcode (*global_init)(long);
  void (*free)(void*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  const char* (*easy_strerror)(CURLcode);
  CURLcode (*easy_pause)(CURL*, int);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  const char* (*multi_strerror)(CURLMcode);
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
};

// Loads libcurl (once per process) and runs curl_global_init. False when the library or one of the functions
// is missing, or its initialisation failed; it is not tried again.
bool loadCurl();

// The table. REQUIRES: loadCurl() returned true.
const CurlApi& curl();

}  // namespace marrowlight::http

// CurlApi: the libcurl functions the HTTP client uses, as a table of function pointers filled from the
// library the first time it is asked for. Answering "ping" or framing requests therefore never loads libcurl
// and the long tail of TLS, compression and authentication libraries it links (29 shared libraries with
// Debian's libcurl4).
//
// Measured with `scripts/bench-host build-b` (ping round trip from process start, median of 20 starts, three
// runs, shared 2-core machine): loading on first use 8.7-9.4 ms and 5.8 MiB idle RSS; with libcurl loaded at
// start (LD_PRELOAD, which costs what linking it does: a binary relinked with -lcurl measured 19.6-39 ms
// against 11.6-19.9 ms in the same noisy rounds) 17.8-18.6 ms and 10.1 MiB. Twice the start time and
// 4.3 MiB more for every host the browser starts, most of which never fetch anything: loading stays lazy.
//
// The table holds libcurl's own entry points; nothing here defines curl_* names, so the program never
// interposes on a libcurl another library may load.
//
// Windows has no system libcurl: there the program links a static one (curl_api_static.cpp), the table holds
// the linked functions, and loadCurl() only runs curl_global_init, once, on first use.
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

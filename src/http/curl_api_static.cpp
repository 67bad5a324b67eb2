// The table filled from a libcurl linked into the program (the Windows build links a static libcurl: there
// is no system libcurl to load). The host still starts without touching libcurl: curl_global_init, which
// starts Winsock and the TLS provider, runs on the first loadCurl().
#include "http/curl_api.hpp"

namespace marrowlight::http {

namespace {

const CurlApi table{
    .global_init = curl_global_init,
    .free = curl_free,
    .slist_append = curl_slist_append,
    .slist_free_all = curl_slist_free_all,
    .easy_strerror = curl_easy_strerror,
    .easy_pause = curl_easy_pause,
    .easy_init = curl_easy_init,
    .easy_setopt = curl_easy_setopt,
    .easy_cleanup = curl_easy_cleanup,
    .easy_getinfo = curl_easy_getinfo,
    .multi_init = curl_multi_init,
    .multi_add_handle = curl_multi_add_handle,
    .multi_remove_handle = curl_multi_remove_handle,
    .multi_poll = curl_multi_poll,
    .multi_wakeup = curl_multi_wakeup,
    .multi_perform = curl_multi_perform,
    .multi_cleanup = curl_multi_cleanup,
    .multi_info_read = curl_multi_info_read,
    .multi_strerror = curl_multi_strerror,
    .multi_setopt = curl_multi_setopt,
    .url = curl_url,
    .url_cleanup = curl_url_cleanup,
    .url_get = curl_url_get,
    .url_set = curl_url_set,
};

}  // namespace

bool loadCurl() {
  // curl_global_init is not thread-safe itself: it runs here, once for the whole process.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return initialised;
}

const CurlApi& curl() {
  return table;
}

}  // namespace marrowlight::http

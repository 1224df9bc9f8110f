#pragma once
// libcurl, opened at the HTTP client's first request rather than by the loader at exec.
// libcurl and what it pulls in (TLS, SSH, LDAP, RTMP) cost more to load than any other
// library of the app, and the app's start sends no request before its first page is asked for.
#include <ks/base/result.hpp>

#include <curl/curl.h>

#include <string>

namespace ks::http::curl {

// The functions of libcurl the client calls, under their names without the `curl_` prefix.
struct Library {
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wakeup) multi_wakeup;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_strerror) multi_strerror;
};

// Opens and starts libcurl at the first call, from any thread; later calls wait for that one
// and give its answer. The error says why the library cannot serve: it is missing, lacks a
// function, its start is not safe beside other threads, or its start failed.
const Result<const Library*, std::string>& library();

// A process that ends while another thread is inside the library's start would tear down
// under it what that start uses (the TLS library's exit cleanup, the loader's state). Called
// before any thread may open the library, this makes the process's end wait for a start under
// way and refuse one asked for later ("the process is ending").
void wait_at_exit_for_opening();

} // namespace ks::http::curl

// libcurl is opened on its first call instead of by the loader before main. Its dependencies
// (LDAP, Kerberos, SASL, RTMP, SSH, GnuTLS and theirs) take the loader about 6 ms of symbol
// look-ups, and every library in the start's search list slows the look-ups of GTK and WebKit
// too. The first call is the global set-up of the first HTTP client, made while the web process
// starts, when the main thread is otherwise waiting for the page.
//
// Each function below has libcurl's own name and signature, so the code that uses libcurl reads
// as usual; the program does not link libcurl itself.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdlib>

#include "platform/log.hpp"

namespace {

[[noreturn]] void missing(const char* what) {
    qelm::log::line("qelm: libcurl is not usable ({}); reinstall the launcher's libcurl4 package", what);
    std::abort();
}

void* library() {
    static void* handle = [] {
        void* h = dlopen(QELM_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!h) missing(dlerror());
        return h;
    }();
    return handle;
}

template <class F>
F* resolve(const char* name) {
    void* f = dlsym(library(), name);
    if (!f) missing(name);
    return reinterpret_cast<F*>(f);
}

// A function resolved once, on its first call.
#define QELM_CURL_REAL(name) static auto* const real = resolve<decltype(name)>(#name)

// The one value after an option, read the way libcurl reads it: its type follows from the
// option's number range (a long, a pointer, a function pointer or a curl_off_t).
template <class R, class Handle, class Option>
R forward_option(R (*real)(Handle, Option, ...), Handle h, Option option, va_list ap) {
    const long n = option;
    if (n < CURLOPTTYPE_OBJECTPOINT) return real(h, option, va_arg(ap, long));
    if (n < CURLOPTTYPE_FUNCTIONPOINT) return real(h, option, va_arg(ap, void*));
    if (n < CURLOPTTYPE_OFF_T) return real(h, option, va_arg(ap, void (*)()));
    if (n < CURLOPTTYPE_BLOB) return real(h, option, va_arg(ap, curl_off_t));
    return real(h, option, va_arg(ap, void*));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    QELM_CURL_REAL(curl_global_init);
    return real(flags);
}

CURL* curl_easy_init() {
    QELM_CURL_REAL(curl_easy_init);
    return real();
}

void curl_easy_cleanup(CURL* h) {
    QELM_CURL_REAL(curl_easy_cleanup);
    real(h);
}

void curl_easy_reset(CURL* h) {
    QELM_CURL_REAL(curl_easy_reset);
    real(h);
}

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
    QELM_CURL_REAL(curl_easy_setopt);
    va_list ap;
    va_start(ap, option);
    CURLcode rc = forward_option(real, h, option, ap);
    va_end(ap);
    return rc;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
    QELM_CURL_REAL(curl_easy_getinfo);
    va_list ap;
    va_start(ap, info);
    CURLcode rc = real(h, info, va_arg(ap, void*));
    va_end(ap);
    return rc;
}

CURLcode curl_easy_perform(CURL* h) {
    QELM_CURL_REAL(curl_easy_perform);
    return real(h);
}

CURLcode curl_easy_pause(CURL* h, int bitmask) {
    QELM_CURL_REAL(curl_easy_pause);
    return real(h, bitmask);
}

const char* curl_easy_strerror(CURLcode rc) {
    QELM_CURL_REAL(curl_easy_strerror);
    return real(rc);
}

CURLM* curl_multi_init() {
    QELM_CURL_REAL(curl_multi_init);
    return real();
}

CURLMcode curl_multi_cleanup(CURLM* m) {
    QELM_CURL_REAL(curl_multi_cleanup);
    return real(m);
}

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
    QELM_CURL_REAL(curl_multi_setopt);
    va_list ap;
    va_start(ap, option);
    CURLMcode rc = forward_option(real, m, option, ap);
    va_end(ap);
    return rc;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
    QELM_CURL_REAL(curl_multi_add_handle);
    return real(m, h);
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
    QELM_CURL_REAL(curl_multi_remove_handle);
    return real(m, h);
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
    QELM_CURL_REAL(curl_multi_perform);
    return real(m, running);
}

CURLMcode curl_multi_poll(CURLM* m, curl_waitfd extra[], unsigned extra_count, int timeout_ms, int* ready) {
    QELM_CURL_REAL(curl_multi_poll);
    return real(m, extra, extra_count, timeout_ms, ready);
}

CURLMcode curl_multi_wakeup(CURLM* m) {
    QELM_CURL_REAL(curl_multi_wakeup);
    return real(m);
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
    QELM_CURL_REAL(curl_multi_info_read);
    return real(m, left);
}

CURLSH* curl_share_init() {
    QELM_CURL_REAL(curl_share_init);
    return real();
}

CURLSHcode curl_share_cleanup(CURLSH* s) {
    QELM_CURL_REAL(curl_share_cleanup);
    return real(s);
}

// Share options are not numbered by type: what to share is an int, the rest are pointers.
CURLSHcode curl_share_setopt(CURLSH* s, CURLSHoption option, ...) {
    QELM_CURL_REAL(curl_share_setopt);
    va_list ap;
    va_start(ap, option);
    CURLSHcode rc;
    switch (option) {
        case CURLSHOPT_SHARE:
        case CURLSHOPT_UNSHARE: rc = real(s, option, va_arg(ap, int)); break;
        case CURLSHOPT_LOCKFUNC:
        case CURLSHOPT_UNLOCKFUNC: rc = real(s, option, va_arg(ap, void (*)())); break;
        default: rc = real(s, option, va_arg(ap, void*)); break;
    }
    va_end(ap);
    return rc;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    QELM_CURL_REAL(curl_slist_append);
    return real(list, text);
}

void curl_slist_free_all(curl_slist* list) {
    QELM_CURL_REAL(curl_slist_free_all);
    real(list);
}

}  // extern "C"

// libcurl, loaded at its first call. A program that makes no request (the desktop program at its
// login window, an agent waiting for work) does not load it, nor the two dozen libraries it
// brings (TLS, Kerberos, LDAP, SSH, IDN). Every libcurl function this program calls is defined
// here and forwards to the library; calling one that is missing here fails at link time, as
// this file replaces linking with libcurl.

// The definitions below are functions, not the header's argument-checking macros.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "common/shared_library.h"

#include <cstdarg>

namespace {

// Declares a member that has the same name as the libcurl function and is set by looking that name
// up in the library. The leading :: matters: it takes the type from the header's global
// declaration and not from the member being declared. VELMORA_CURL(curl_easy_init) gives a pointer
// member curl_easy_init of exactly the header's signature.
#define VELMORA_CURL(name) decltype(&::name) name = library.function<decltype(::name)>(#name)

// Members are initialised in the order they are declared, so `library` has to stay first: each
// lookup after it goes through it. A newly used libcurl function needs two entries, a line here
// and a forwarding definition below.
struct Curl {
    velmora::SharedLibrary library{VELMORA_CURL_SONAME};
    VELMORA_CURL(curl_global_init);
    VELMORA_CURL(curl_easy_init);
    VELMORA_CURL(curl_easy_cleanup);
    VELMORA_CURL(curl_easy_reset);
    VELMORA_CURL(curl_easy_perform);
    // The setopt and getinfo pointers keep their variadic type. The compiler therefore does not
    // convert the last argument, and the caller must pass exactly the type the library will read.
    VELMORA_CURL(curl_easy_setopt);
    VELMORA_CURL(curl_easy_getinfo);
    VELMORA_CURL(curl_easy_strerror);
    VELMORA_CURL(curl_multi_init);
    VELMORA_CURL(curl_multi_cleanup);
    VELMORA_CURL(curl_multi_add_handle);
    VELMORA_CURL(curl_multi_remove_handle);
    VELMORA_CURL(curl_multi_setopt);
    VELMORA_CURL(curl_multi_perform);
    VELMORA_CURL(curl_multi_poll);
    VELMORA_CURL(curl_multi_wakeup);
    VELMORA_CURL(curl_multi_timeout);
    VELMORA_CURL(curl_multi_socket_action);
    VELMORA_CURL(curl_multi_info_read);
    VELMORA_CURL(curl_share_init);
    VELMORA_CURL(curl_share_cleanup);
    VELMORA_CURL(curl_share_setopt);
    VELMORA_CURL(curl_slist_append);
    VELMORA_CURL(curl_slist_free_all);
    VELMORA_CURL(curl_mime_init);
    VELMORA_CURL(curl_mime_free);
    VELMORA_CURL(curl_mime_addpart);
    VELMORA_CURL(curl_mime_name);
    VELMORA_CURL(curl_mime_data);
    VELMORA_CURL(curl_mime_filename);
    VELMORA_CURL(curl_mime_filedata);
    VELMORA_CURL(curl_mime_type);
};

#undef VELMORA_CURL

// The static is built by whichever forwarder runs first; threads that arrive meanwhile wait for
// it. Should its construction throw, it stays unbuilt and the next call tries again.
const Curl& curl() {
    static const Curl loaded;
    return loaded;
}

// The value after an option, read as the type the option's number range stands for, and handed
// on as that type.
template <typename Handle, typename Option, typename Setter>
auto forward_option(Setter setter, Handle* handle, Option option, va_list values) {
    // libcurl numbers an option as the base of its value type plus an index, with bases 10000,
    // 20000, 30000 and 40000 after the plain longs. CURLOPT_NOSIGNAL (99) is read as a long,
    // CURLOPT_URL (10002) as an object pointer, CURLOPT_WRITEFUNCTION (20011) as a function
    // pointer.
    const long number = static_cast<long>(option);
    // Callers must write 1L and not 1: va_arg with a type of another width than the one passed is
    // undefined.
    if (number < CURLOPTTYPE_OBJECTPOINT) return setter(handle, option, va_arg(values, long));
    if (number < CURLOPTTYPE_FUNCTIONPOINT) return setter(handle, option, va_arg(values, void*));
    if (number < CURLOPTTYPE_OFF_T) return setter(handle, option, va_arg(values, void (*)()));
    if (number < CURLOPTTYPE_BLOB) return setter(handle, option, va_arg(values, curl_off_t));
    // A blob option takes a pointer to a curl_blob, so it is an object pointer again.
    return setter(handle, option, va_arg(values, void*));
}

}  // namespace

// This and the definitions below take their C linkage from the declarations in curl.h, so their
// signatures must match that header.
CURLcode curl_global_init(long flags) {
    return curl().curl_global_init(flags);
}
CURL* curl_easy_init() {
    return curl().curl_easy_init();
}
void curl_easy_cleanup(CURL* handle) {
    curl().curl_easy_cleanup(handle);
}
void curl_easy_reset(CURL* handle) {
    curl().curl_easy_reset(handle);
}
CURLcode curl_easy_perform(CURL* handle) {
    return curl().curl_easy_perform(handle);
}
const char* curl_easy_strerror(CURLcode code) {
    return curl().curl_easy_strerror(code);
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    va_list values;
    va_start(values, option);
    // A function cannot hand its own "..." on to another, so the single value is taken out with
    // its type and passed again.
    const CURLcode result = forward_option(curl().curl_easy_setopt, handle, option, values);
    va_end(values);
    return result;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    // Every item is answered through a pointer.
    va_list values;
    va_start(values, info);
    // Whether the caller gave a long*, a char** or a curl_off_t*, only the address is passed on;
    // the library writes through it as the type that `info` implies.
    void* answer = va_arg(values, void*);
    va_end(values);
    return curl().curl_easy_getinfo(handle, info, answer);
}

CURLM* curl_multi_init() {
    return curl().curl_multi_init();
}
CURLMcode curl_multi_cleanup(CURLM* multi) {
    return curl().curl_multi_cleanup(multi);
}
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
    return curl().curl_multi_add_handle(multi, handle);
}
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
    return curl().curl_multi_remove_handle(multi, handle);
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
    va_list values;
    va_start(values, option);
    // Multi options use the same number bases as easy options, so the same helper reads them.
    const CURLMcode result = forward_option(curl().curl_multi_setopt, multi, option, values);
    va_end(values);
    return result;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    return curl().curl_multi_perform(multi, running);
}
CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extra_count,
                          int timeout_ms, int* ready) {
    return curl().curl_multi_poll(multi, extra, extra_count, timeout_ms, ready);
}
// Made to be called from another thread while curl_multi_poll waits on the same handle; the
// session's stop callback relies on that.
CURLMcode curl_multi_wakeup(CURLM* multi) {
    return curl().curl_multi_wakeup(multi);
}
CURLMcode curl_multi_timeout(CURLM* multi, long* milliseconds) {
    return curl().curl_multi_timeout(multi, milliseconds);
}
CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int events, int* running) {
    return curl().curl_multi_socket_action(multi, socket, events, running);
}
// The message belongs to the multi handle, so its result has to be read before the easy handle is
// removed.
CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    return curl().curl_multi_info_read(multi, left);
}

CURLSH* curl_share_init() {
    return curl().curl_share_init();
}
CURLSHcode curl_share_cleanup(CURLSH* share) {
    return curl().curl_share_cleanup(share);
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    va_list values;
    va_start(values, option);
    CURLSHcode result;
    // Share options are numbered 1, 2, 3 and so on, without type ranges, so forward_option cannot
    // be used and the type is chosen by name.
    switch (option) {
        case CURLSHOPT_SHARE:
        case CURLSHOPT_UNSHARE:
            // The value is a curl_lock_data enumerator, which arrives as an int after the default
            // promotions.
            result = curl().curl_share_setopt(share, option, va_arg(values, int));
            break;
        case CURLSHOPT_LOCKFUNC:
        case CURLSHOPT_UNLOCKFUNC:
            result = curl().curl_share_setopt(share, option, va_arg(values, void (*)()));
            break;
        default:
            // CURLSHOPT_USERDATA comes here. An option with a value that is not a pointer would
            // need a case of its own.
            result = curl().curl_share_setopt(share, option, va_arg(values, void*));
            break;
    }
    va_end(values);
    return result;
}

// Returns null on failure and leaves the old list as it was, so the caller still has to free that
// one.
curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return curl().curl_slist_append(list, text);
}
void curl_slist_free_all(curl_slist* list) {
    curl().curl_slist_free_all(list);
}

curl_mime* curl_mime_init(CURL* handle) {
    return curl().curl_mime_init(handle);
}
void curl_mime_free(curl_mime* mime) {
    curl().curl_mime_free(mime);
}
curl_mimepart* curl_mime_addpart(curl_mime* mime) {
    return curl().curl_mime_addpart(mime);
}
CURLcode curl_mime_name(curl_mimepart* part, const char* name) {
    return curl().curl_mime_name(part, name);
}
CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t size) {
    return curl().curl_mime_data(part, data, size);
}
CURLcode curl_mime_filename(curl_mimepart* part, const char* name) {
    return curl().curl_mime_filename(part, name);
}
CURLcode curl_mime_filedata(curl_mimepart* part, const char* path) {
    return curl().curl_mime_filedata(part, path);
}
CURLcode curl_mime_type(curl_mimepart* part, const char* type) {
    return curl().curl_mime_type(part, type);
}

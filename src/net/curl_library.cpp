// The libcurl functions the program calls are defined here with libcurl's own
// declarations and call the library's definitions, looked up all at once when
// the library is first needed. Every caller asks curl_load_failure() before
// its first call; should one not, a function of a library that could not be
// loaded answers with libcurl's own failure value instead of crashing.
// OpenSSL, which libcurl's set-up used to initialise at start, is initialised
// here while the program loads (see kOpenSslStarted).
#include "net/curl_library.hpp"

#include <dlfcn.h>
#include <openssl/crypto.h>

// The definitions below stay inside the network library: exported, they
// would also take the place of libcurl's own functions in libcurl's calls
// to itself.
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

#include <cstdarg>

// The functions, as X(name).
#define DOVIZE_CURL_FUNCTIONS(X) \
  X(curl_global_init)            \
  X(curl_easy_init)              \
  X(curl_easy_cleanup)           \
  X(curl_easy_perform)           \
  X(curl_easy_setopt)            \
  X(curl_easy_getinfo)           \
  X(curl_easy_strerror)          \
  X(curl_easy_send)              \
  X(curl_easy_recv)              \
  X(curl_free)                   \
  X(curl_slist_append)           \
  X(curl_slist_free_all)         \
  X(curl_share_init)             \
  X(curl_share_cleanup)          \
  X(curl_share_setopt)           \
  X(curl_multi_init)             \
  X(curl_multi_cleanup)          \
  X(curl_multi_add_handle)       \
  X(curl_multi_remove_handle)    \
  X(curl_multi_perform)          \
  X(curl_multi_poll)             \
  X(curl_multi_info_read)        \
  X(curl_mime_init)              \
  X(curl_mime_free)              \
  X(curl_mime_addpart)           \
  X(curl_mime_name)              \
  X(curl_mime_filename)          \
  X(curl_mime_type)              \
  X(curl_mime_data)              \
  X(curl_url)                    \
  X(curl_url_cleanup)            \
  X(curl_url_get)                \
  X(curl_url_set)                \
  X(curl_url_strerror)

namespace dovize::net {
namespace {

// OpenSSL is initialised while the program loads, before any task runtime or
// worker pool exists. It frees its state at exit from a handler it registers
// with atexit() when first initialised, and exit handlers run in the reverse
// order of their registration, as do the destructors of function-local
// statics (the runtimes, which stop and join their threads). First
// initialised by a handshake or a hash on a runtime's thread, after that
// runtime was built, OpenSSL would clean up before the runtime's threads are
// joined: it deletes its thread-local keys while those threads still hold
// their error states and random generators, and nothing frees them when the
// threads end. Registered here, before anything else, its handler runs after
// every runtime is gone. (With libcurl linked this happened by chance: its
// set-up initialised OpenSSL when the shared HTTP clients were built.) The
// async part is asked for as the cheapest one that still registers the
// handler: no configuration is read and no error strings are loaded, OpenSSL
// does both on first use as before.
[[maybe_unused]] const bool kOpenSslStarted = OPENSSL_init_crypto(OPENSSL_INIT_ASYNC, nullptr) == 1;

struct Library {
#define DOVIZE_CURL_POINTER(name) decltype(&::name) name = nullptr;
  DOVIZE_CURL_FUNCTIONS(DOVIZE_CURL_POINTER)
#undef DOVIZE_CURL_POINTER
  std::string failure;  // empty once every function is found and libcurl is set up
};

Library load() {
  Library lib;
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    lib.failure = std::string("cannot load libcurl.so.4: ") + (why ? why : "unknown reason");
    return lib;
  }
  // The library stays loaded for the life of the process.
#define DOVIZE_CURL_LOOKUP(name)                                                             \
  if (lib.failure.empty()) {                                                                 \
    lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));                  \
    if (!lib.name) lib.failure = "cannot load libcurl.so.4: the library has no " #name "()"; \
  }
  DOVIZE_CURL_FUNCTIONS(DOVIZE_CURL_LOOKUP)
#undef DOVIZE_CURL_LOOKUP
  if (lib.failure.empty()) {
    CURLcode rc = lib.curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) lib.failure = std::string("cannot set up libcurl: ") + lib.curl_easy_strerror(rc);
  }
  if (!lib.failure.empty()) {
#define DOVIZE_CURL_CLEAR(name) lib.name = nullptr;
    DOVIZE_CURL_FUNCTIONS(DOVIZE_CURL_CLEAR)
#undef DOVIZE_CURL_CLEAR
  }
  return lib;
}

const Library& library() {
  static const Library lib = load();
  return lib;
}

}  // namespace

const std::string& curl_load_failure() { return library().failure; }

std::string curl_error_text(int code) { return curl_easy_strerror(static_cast<CURLcode>(code)); }

}  // namespace dovize::net

using dovize::net::library;

// The library's definition of `name`, or `fallback` returned when there is
// none.
#define DOVIZE_CURL(name, fallback) \
  const auto real = library().name; \
  if (!real) return fallback;

#pragma GCC visibility push(hidden)
extern "C" {

CURLcode curl_global_init(long) {
  // libcurl is set up with its loading.
  return dovize::net::curl_load_failure().empty() ? CURLE_OK : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  DOVIZE_CURL(curl_easy_init, nullptr);
  return real();
}

void curl_easy_cleanup(CURL* curl) {
  DOVIZE_CURL(curl_easy_cleanup, );
  real(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
  DOVIZE_CURL(curl_easy_perform, CURLE_FAILED_INIT);
  return real(curl);
}

// The value's type follows from the option's number, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  DOVIZE_CURL(curl_easy_setopt, CURLE_FAILED_INIT);
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT)
    rc = real(curl, option, va_arg(ap, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT)
    rc = real(curl, option, va_arg(ap, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    rc = real(curl, option, va_arg(ap, void (*)()));
  else if (option < CURLOPTTYPE_BLOB)
    rc = real(curl, option, va_arg(ap, curl_off_t));
  else
    rc = real(curl, option, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

// Every kind of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  DOVIZE_CURL(curl_easy_getinfo, CURLE_FAILED_INIT);
  va_list ap;
  va_start(ap, info);
  CURLcode rc = real(curl, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

const char* curl_easy_strerror(CURLcode code) {
  DOVIZE_CURL(curl_easy_strerror, dovize::net::curl_load_failure().c_str());
  return real(code);
}

CURLcode curl_easy_send(CURL* curl, const void* buffer, size_t length, size_t* sent) {
  DOVIZE_CURL(curl_easy_send, CURLE_FAILED_INIT);
  return real(curl, buffer, length, sent);
}

CURLcode curl_easy_recv(CURL* curl, void* buffer, size_t length, size_t* received) {
  DOVIZE_CURL(curl_easy_recv, CURLE_FAILED_INIT);
  return real(curl, buffer, length, received);
}

void curl_free(void* p) {
  DOVIZE_CURL(curl_free, );
  real(p);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  DOVIZE_CURL(curl_slist_append, nullptr);
  return real(list, text);
}

void curl_slist_free_all(struct curl_slist* list) {
  DOVIZE_CURL(curl_slist_free_all, );
  real(list);
}

CURLSH* curl_share_init(void) {
  DOVIZE_CURL(curl_share_init, nullptr);
  return real();
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  DOVIZE_CURL(curl_share_cleanup, CURLSHE_NOT_BUILT_IN);
  return real(share);
}

// The data to share or not is an int (an enumeration); the lock functions
// are function pointers; the user data a pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  DOVIZE_CURL(curl_share_setopt, CURLSHE_NOT_BUILT_IN);
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE)
    rc = real(share, option, va_arg(ap, int));
  else if (option == CURLSHOPT_LOCKFUNC || option == CURLSHOPT_UNLOCKFUNC)
    rc = real(share, option, va_arg(ap, void (*)()));
  else
    rc = real(share, option, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

CURLM* curl_multi_init(void) {
  DOVIZE_CURL(curl_multi_init, nullptr);
  return real();
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  DOVIZE_CURL(curl_multi_cleanup, CURLM_BAD_HANDLE);
  return real(multi);
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  DOVIZE_CURL(curl_multi_add_handle, CURLM_BAD_HANDLE);
  return real(multi, curl);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  DOVIZE_CURL(curl_multi_remove_handle, CURLM_BAD_HANDLE);
  return real(multi, curl);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  DOVIZE_CURL(curl_multi_perform, CURLM_BAD_HANDLE);
  return real(multi, running);
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
  DOVIZE_CURL(curl_multi_poll, CURLM_BAD_HANDLE);
  return real(multi, extra_fds, extra_nfds, timeout_ms, ret);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  DOVIZE_CURL(curl_multi_info_read, nullptr);
  return real(multi, queued);
}

curl_mime* curl_mime_init(CURL* curl) {
  DOVIZE_CURL(curl_mime_init, nullptr);
  return real(curl);
}

void curl_mime_free(curl_mime* mime) {
  DOVIZE_CURL(curl_mime_free, );
  real(mime);
}

curl_mimepart* curl_mime_addpart(curl_mime* mime) {
  DOVIZE_CURL(curl_mime_addpart, nullptr);
  return real(mime);
}

CURLcode curl_mime_name(curl_mimepart* part, const char* name) {
  DOVIZE_CURL(curl_mime_name, CURLE_FAILED_INIT);
  return real(part, name);
}

CURLcode curl_mime_filename(curl_mimepart* part, const char* filename) {
  DOVIZE_CURL(curl_mime_filename, CURLE_FAILED_INIT);
  return real(part, filename);
}

CURLcode curl_mime_type(curl_mimepart* part, const char* type) {
  DOVIZE_CURL(curl_mime_type, CURLE_FAILED_INIT);
  return real(part, type);
}

CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t size) {
  DOVIZE_CURL(curl_mime_data, CURLE_FAILED_INIT);
  return real(part, data, size);
}

CURLU* curl_url(void) {
  DOVIZE_CURL(curl_url, nullptr);
  return real();
}

void curl_url_cleanup(CURLU* url) {
  DOVIZE_CURL(curl_url_cleanup, );
  real(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  DOVIZE_CURL(curl_url_get, CURLUE_BAD_HANDLE);
  return real(url, what, part, flags);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  DOVIZE_CURL(curl_url_set, CURLUE_BAD_HANDLE);
  return real(url, what, part, flags);
}

const char* curl_url_strerror(CURLUcode code) {
  DOVIZE_CURL(curl_url_strerror, dovize::net::curl_load_failure().c_str());
  return real(code);
}

}  // extern "C"
#pragma GCC visibility pop

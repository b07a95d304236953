// libcurl, loaded on its first use instead of linked: the program does not
// map libcurl and the some twenty libraries it brings (TLS, Kerberos, LDAP,
// SSH, IDN, HTTP/2) while it starts, only when it first makes a transfer.
// The functions the program calls are defined here with libcurl's own
// declarations and call the library's definitions. A system without
// libcurl.so.4 ends at that first use with the loader's reason, as it ended
// at start before.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

void* curl_handle() {
  static void* const handle = [] {
    void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      std::fprintf(stderr, "cannot load libcurl.so.4: %s\n", ::dlerror());
      std::abort();
    }
    return h;
  }();
  return handle;
}

template <class F>
F curl_symbol(const char* name) {
  void* p = ::dlsym(curl_handle(), name);
  if (!p) {
    std::fprintf(stderr, "libcurl.so.4 has no %s\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(p);
}

}  // namespace

// The library's definition of `name`, looked up once.
#define DOVIZE_CURL(name) static const auto real = curl_symbol<decltype(&::name)>(#name)

extern "C" {

CURLcode curl_global_init(long flags) {
  DOVIZE_CURL(curl_global_init);
  return real(flags);
}

CURL* curl_easy_init(void) {
  DOVIZE_CURL(curl_easy_init);
  return real();
}

void curl_easy_cleanup(CURL* curl) {
  DOVIZE_CURL(curl_easy_cleanup);
  real(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
  DOVIZE_CURL(curl_easy_perform);
  return real(curl);
}

// The value's type follows from the option's number, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  DOVIZE_CURL(curl_easy_setopt);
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
  DOVIZE_CURL(curl_easy_getinfo);
  va_list ap;
  va_start(ap, info);
  CURLcode rc = real(curl, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

const char* curl_easy_strerror(CURLcode code) {
  DOVIZE_CURL(curl_easy_strerror);
  return real(code);
}

CURLcode curl_easy_send(CURL* curl, const void* buffer, size_t length, size_t* sent) {
  DOVIZE_CURL(curl_easy_send);
  return real(curl, buffer, length, sent);
}

CURLcode curl_easy_recv(CURL* curl, void* buffer, size_t length, size_t* received) {
  DOVIZE_CURL(curl_easy_recv);
  return real(curl, buffer, length, received);
}

void curl_free(void* p) {
  DOVIZE_CURL(curl_free);
  real(p);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  DOVIZE_CURL(curl_slist_append);
  return real(list, text);
}

void curl_slist_free_all(struct curl_slist* list) {
  DOVIZE_CURL(curl_slist_free_all);
  real(list);
}

CURLSH* curl_share_init(void) {
  DOVIZE_CURL(curl_share_init);
  return real();
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  DOVIZE_CURL(curl_share_cleanup);
  return real(share);
}

// The data to share or not is an int (an enumeration); the lock functions
// are function pointers; the user data a pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  DOVIZE_CURL(curl_share_setopt);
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
  DOVIZE_CURL(curl_multi_init);
  return real();
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  DOVIZE_CURL(curl_multi_cleanup);
  return real(multi);
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  DOVIZE_CURL(curl_multi_add_handle);
  return real(multi, curl);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  DOVIZE_CURL(curl_multi_remove_handle);
  return real(multi, curl);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  DOVIZE_CURL(curl_multi_perform);
  return real(multi, running);
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
  DOVIZE_CURL(curl_multi_poll);
  return real(multi, extra_fds, extra_nfds, timeout_ms, ret);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  DOVIZE_CURL(curl_multi_info_read);
  return real(multi, queued);
}

curl_mime* curl_mime_init(CURL* curl) {
  DOVIZE_CURL(curl_mime_init);
  return real(curl);
}

void curl_mime_free(curl_mime* mime) {
  DOVIZE_CURL(curl_mime_free);
  real(mime);
}

curl_mimepart* curl_mime_addpart(curl_mime* mime) {
  DOVIZE_CURL(curl_mime_addpart);
  return real(mime);
}

CURLcode curl_mime_name(curl_mimepart* part, const char* name) {
  DOVIZE_CURL(curl_mime_name);
  return real(part, name);
}

CURLcode curl_mime_filename(curl_mimepart* part, const char* filename) {
  DOVIZE_CURL(curl_mime_filename);
  return real(part, filename);
}

CURLcode curl_mime_type(curl_mimepart* part, const char* type) {
  DOVIZE_CURL(curl_mime_type);
  return real(part, type);
}

CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t size) {
  DOVIZE_CURL(curl_mime_data);
  return real(part, data, size);
}

CURLU* curl_url(void) {
  DOVIZE_CURL(curl_url);
  return real();
}

void curl_url_cleanup(CURLU* url) {
  DOVIZE_CURL(curl_url_cleanup);
  real(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  DOVIZE_CURL(curl_url_get);
  return real(url, what, part, flags);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  DOVIZE_CURL(curl_url_set);
  return real(url, what, part, flags);
}

const char* curl_url_strerror(CURLUcode code) {
  DOVIZE_CURL(curl_url_strerror);
  return real(code);
}

}  // extern "C"

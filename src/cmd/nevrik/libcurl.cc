// libcurl opened at the program's first request, not at its start.
//
// libcurl and the thirty-odd libraries it needs (TLS, LDAP, Kerberos, SSH,
// IDN, ...) cost the loader more than all the rest of a command that reads
// only local files: most of `nevrik version`, and a fixed share of every
// inbox list and status.  The program defines here each libcurl function
// it calls, so its link needs no libcurl (the program is linked
// --as-needed, and libcurl drops out); the first call opens libcurl.so.4,
// as the loader would have found it, with every one of these functions
// bound at once, and each call goes on to libcurl's own.  Without the
// library the program ends as the loader would have ended it at the start:
// a line on standard error and status 127.  A libcurl function used
// anywhere in the program and not defined here is linked from libcurl as
// before, which brings back the cost at start-up and nothing worse.
//
// The test programs and benchmarks link libcurl as before.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <string>

namespace {

struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_pause)(CURL*, int);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  const char* (*multi_strerror)(CURLMcode);
};

[[noreturn]] void unloadable(const char* why) {
  std::string line = "nevrik: libcurl.so.4 could not be loaded: ";
  line += why != nullptr ? why : "no reason given";
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(127);
}

template <class F>
void bind(void* lib, const char* name, F* to) {
  void* at = ::dlsym(lib, name);
  if (at == nullptr) unloadable(::dlerror());
  static_assert(sizeof(F) == sizeof(void*));
  std::memcpy(to, &at, sizeof at);
}

Curl load() {
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) unloadable(::dlerror());
  Curl c{};
  bind(lib, "curl_global_init", &c.global_init);
  bind(lib, "curl_easy_init", &c.easy_init);
  bind(lib, "curl_easy_setopt", &c.easy_setopt);
  bind(lib, "curl_easy_cleanup", &c.easy_cleanup);
  bind(lib, "curl_easy_reset", &c.easy_reset);
  bind(lib, "curl_easy_pause", &c.easy_pause);
  bind(lib, "curl_easy_strerror", &c.easy_strerror);
  bind(lib, "curl_slist_append", &c.slist_append);
  bind(lib, "curl_slist_free_all", &c.slist_free_all);
  bind(lib, "curl_multi_init", &c.multi_init);
  bind(lib, "curl_multi_add_handle", &c.multi_add_handle);
  bind(lib, "curl_multi_remove_handle", &c.multi_remove_handle);
  bind(lib, "curl_multi_poll", &c.multi_poll);
  bind(lib, "curl_multi_wakeup", &c.multi_wakeup);
  bind(lib, "curl_multi_perform", &c.multi_perform);
  bind(lib, "curl_multi_cleanup", &c.multi_cleanup);
  bind(lib, "curl_multi_info_read", &c.multi_info_read);
  bind(lib, "curl_multi_strerror", &c.multi_strerror);
  return c;
}

// Opened once, by whichever thread calls first; never closed.
const Curl& curl() {
  static const Curl c = load();
  return c;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return curl().global_init(flags); }
CURL* curl_easy_init() { return curl().easy_init(); }

// The value's type is the option's: libcurl numbers its options by type.
// The options are an enum of int's size, which promotes to int with its
// value and representation unchanged, so that va_start after it is sound
// (it is libcurl's own definition); clang warns of every enum there.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  static_assert(sizeof(CURLoption) == sizeof(int));
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  switch (option / 10000 * 10000) {
    case CURLOPTTYPE_LONG:
      rc = curl().easy_setopt(handle, option, va_arg(ap, long));
      break;
    case CURLOPTTYPE_OFF_T:
      rc = curl().easy_setopt(handle, option, va_arg(ap, curl_off_t));
      break;
    case CURLOPTTYPE_FUNCTIONPOINT:
      rc = curl().easy_setopt(handle, option, va_arg(ap, void (*)()));
      break;
    default:  // objects, texts, lists, callbacks' data and blobs: pointers
      rc = curl().easy_setopt(handle, option, va_arg(ap, void*));
      break;
  }
  va_end(ap);
  return rc;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

void curl_easy_cleanup(CURL* handle) { curl().easy_cleanup(handle); }
void curl_easy_reset(CURL* handle) { curl().easy_reset(handle); }
CURLcode curl_easy_pause(CURL* handle, int bitmask) { return curl().easy_pause(handle, bitmask); }
const char* curl_easy_strerror(CURLcode code) { return curl().easy_strerror(code); }
curl_slist* curl_slist_append(curl_slist* list, const char* text) { return curl().slist_append(list, text); }
void curl_slist_free_all(curl_slist* list) { curl().slist_free_all(list); }
CURLM* curl_multi_init() { return curl().multi_init(); }
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) { return curl().multi_add_handle(multi, handle); }
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) { return curl().multi_remove_handle(multi, handle); }
CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int n, int timeout_ms, int* ret) {
  return curl().multi_poll(multi, extra, n, timeout_ms, ret);
}
CURLMcode curl_multi_wakeup(CURLM* multi) { return curl().multi_wakeup(multi); }
CURLMcode curl_multi_perform(CURLM* multi, int* running) { return curl().multi_perform(multi, running); }
CURLMcode curl_multi_cleanup(CURLM* multi) { return curl().multi_cleanup(multi); }
CURLMsg* curl_multi_info_read(CURLM* multi, int* left) { return curl().multi_info_read(multi, left); }
const char* curl_multi_strerror(CURLMcode code) { return curl().multi_strerror(code); }

}  // extern "C"

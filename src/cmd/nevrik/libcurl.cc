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
// A command that makes requests opens it ahead, on http::CurlWarmUp's
// thread, through curl_global_init.  A failure there is not reported:
// the load is tried once, and its words are kept for the first call on
// any other thread, which reports them, so that the line, the status and
// the moment (the first request, after whatever the command did before)
// are those of a program without the warm-up.
//
// The test programs and benchmarks link libcurl as before.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "http/curl.h"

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

// The load's outcome: every function bound, or the loader's words.
struct Loaded {
  Curl c{};
  bool ok = false;
  std::string why;
};

[[noreturn]] void unloadable(const std::string& why) {
  std::string line = "nevrik: libcurl.so.4 could not be loaded: ";
  line += why;
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(127);
}

std::string reason(const char* why) { return why != nullptr ? why : "no reason given"; }

// False, with the loader's words in *why, when the name is not there.
template <class F>
bool bind(void* lib, const char* name, F* to, std::string* why) {
  void* at = ::dlsym(lib, name);
  if (at == nullptr) {
    *why = reason(::dlerror());
    return false;
  }
  static_assert(sizeof(F) == sizeof(void*));
  std::memcpy(to, &at, sizeof at);
  return true;
}

Loaded load() {
  Loaded l;
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    l.why = reason(::dlerror());
    return l;
  }
  Curl& c = l.c;
  std::string* why = &l.why;
  l.ok = bind(lib, "curl_global_init", &c.global_init, why) &&
         bind(lib, "curl_easy_init", &c.easy_init, why) &&
         bind(lib, "curl_easy_setopt", &c.easy_setopt, why) &&
         bind(lib, "curl_easy_cleanup", &c.easy_cleanup, why) &&
         bind(lib, "curl_easy_reset", &c.easy_reset, why) &&
         bind(lib, "curl_easy_pause", &c.easy_pause, why) &&
         bind(lib, "curl_easy_strerror", &c.easy_strerror, why) &&
         bind(lib, "curl_slist_append", &c.slist_append, why) &&
         bind(lib, "curl_slist_free_all", &c.slist_free_all, why) &&
         bind(lib, "curl_multi_init", &c.multi_init, why) &&
         bind(lib, "curl_multi_add_handle", &c.multi_add_handle, why) &&
         bind(lib, "curl_multi_remove_handle", &c.multi_remove_handle, why) &&
         bind(lib, "curl_multi_poll", &c.multi_poll, why) &&
         bind(lib, "curl_multi_wakeup", &c.multi_wakeup, why) &&
         bind(lib, "curl_multi_perform", &c.multi_perform, why) &&
         bind(lib, "curl_multi_cleanup", &c.multi_cleanup, why) &&
         bind(lib, "curl_multi_info_read", &c.multi_info_read, why) &&
         bind(lib, "curl_multi_strerror", &c.multi_strerror, why);
  return l;
}

// Opened once, by whichever thread calls first; never closed.
const Loaded& loaded() {
  static const Loaded l = load();
  return l;
}

const Curl& curl() {
  const Loaded& l = loaded();
  if (!l.ok) unloadable(l.why);
  return l.c;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const Loaded& l = loaded();
  if (!l.ok && nevrik::http::WarmingUp()) return CURLE_FAILED_INIT;
  return curl().global_init(flags);
}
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

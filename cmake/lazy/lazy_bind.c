/* Binds one function of a library opened on first use (see stubs.inc). A library that cannot be
   opened or lacks the function ends the process with the reason: the stub has no way to return
   an error to a caller that expects the function itself. */
#include "lazy_bind.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The sonames of the libraries opened so far (each stub library has one; a few are in use). */
#define QB_LAZY_MAX_LIBRARIES 32
static const char* opened[QB_LAZY_MAX_LIBRARIES];

static void note_opened(const char* soname) {
  for (int i = 0; i < QB_LAZY_MAX_LIBRARIES; ++i) {
    const char* seen = __atomic_load_n(&opened[i], __ATOMIC_ACQUIRE);
    if (seen && strcmp(seen, soname) == 0) return;
    if (!seen) {
      const char* none = NULL;
      if (__atomic_compare_exchange_n(&opened[i], &none, soname, 0, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE)) return;
      if (strcmp(none, soname) == 0) return;
    }
  }
}

int qb_lazy_opened(const char* soname) {
  for (int i = 0; i < QB_LAZY_MAX_LIBRARIES; ++i) {
    const char* seen = __atomic_load_n(&opened[i], __ATOMIC_ACQUIRE);
    if (!seen) break;
    if (strcmp(seen, soname) == 0) return 1;
  }
  /* Loaded by another library that needs it (libcurl brings OpenSSL): opening it costs nothing. */
  void* handle = dlopen(soname, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
  if (!handle) return 0;
  dlclose(handle);
  note_opened(soname);
  return 1;
}

void* qb_lazy_bind(const char* soname, const char* name, void** slot) {
  /* dlopen counts references and returns the same handle once the library is loaded. */
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = dlerror();
    fprintf(stderr, "loading %s: %s\n", soname, reason ? reason : "unknown error");
    abort();
  }
  void* address = dlsym(handle, name);
  if (!address) {
    fprintf(stderr, "loading %s: no symbol %s\n", soname, name);
    abort();
  }
  note_opened(soname);
  __atomic_store_n(slot, address, __ATOMIC_RELEASE);
  return address;
}

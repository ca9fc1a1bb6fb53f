/* Binds one function of a library opened on first use (see stubs.inc). A library that cannot be
   opened or lacks the function ends the process with the reason: the stub has no way to return
   an error to a caller that expects the function itself. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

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
  __atomic_store_n(slot, address, __ATOMIC_RELEASE);
  return address;
}

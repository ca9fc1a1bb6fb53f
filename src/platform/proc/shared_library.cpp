/*
 * Opens a library at run time and looks up its functions by name, throwing Error on failure.
 */
#include "platform/proc/shared_library.hpp"

#include <dlfcn.h>

#include "platform/error.hpp"

namespace qb {

SharedLibrary::SharedLibrary(std::string soname) : soname_(std::move(soname)) {
  // RTLD_NOW resolves undefined functions here, so a missing one fails the load, not a later call.
  handle_ = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* reason = ::dlerror();
    throw Error("loading " + soname_ + ": " + (reason ? reason : "unknown error"));
  }
}

void* SharedLibrary::symbol(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (!address) throw Error("loading " + soname_ + ": no symbol " + name);
  return address;
}

}  // namespace qb

// Libraries that only a few commands need (the HTTP client, the keyring) are opened on first
// use instead of at start-up: `qb` starts on every agent prompt, and each linked library with
// its dependencies costs start-up time.
#pragma once

#include <string>

namespace qb {

class SharedLibrary {
 public:
  // Opens `soname` (e.g. "libcurl.so.4"). Throws "loading {soname}: {reason}".
  explicit SharedLibrary(std::string soname);

  // The function `name` of the library; throws "loading {soname}: no symbol {name}".
  template <typename F>
  F* function(const char* name) const {
    return reinterpret_cast<F*>(symbol(name));
  }
  // Fills a function pointer of the declared type of `name`.
  template <typename F>
  void bind(F*& slot, const char* name) const {
    slot = function<F>(name);
  }

 private:
  void* symbol(const char* name) const;
  std::string soname_;
  void* handle_ = nullptr;  // never closed: the functions stay in use for the rest of the process
};

}  // namespace qb

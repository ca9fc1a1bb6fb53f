#include "platform/sqlite/vec.hpp"

#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/error.hpp"

extern "C" const unsigned char qb_vec0_so_start[];
extern "C" const unsigned char qb_vec0_so_end[];

namespace qb::sqlite {

namespace {

// Loads the carried shared object through an anonymous memory file, so nothing is written to
// disk and no file beside the executable is needed.
void* load_vec0() {
  int fd = ::memfd_create("vec0.so", MFD_CLOEXEC);
  if (fd < 0) throw os_error(errno, "loading sqlite-vec");
  const unsigned char* data = qb_vec0_so_start;
  size_t size = static_cast<size_t>(qb_vec0_so_end - qb_vec0_so_start);
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw os_error(err, "loading sqlite-vec");
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);  // the mapping keeps the contents alive
  if (!handle) {
    Error e(::dlerror());
    e.context("loading sqlite-vec");
    throw e;
  }
  return handle;
}

}  // namespace

void register_vec() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* handle = load_vec0();
    void* init = ::dlsym(handle, "sqlite3_vec_init");
    if (!init) throw Error("loading sqlite-vec: sqlite3_vec_init not found");
    int rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(init));
    if (rc != SQLITE_OK) throw Error(std::string("loading sqlite-vec: ") + sqlite3_errstr(rc));
  });
}

}  // namespace qb::sqlite

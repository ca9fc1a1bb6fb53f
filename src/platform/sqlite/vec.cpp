#include "platform/sqlite/vec.hpp"

#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/sqlite/sqlite.hpp"

extern "C" const unsigned char qb_vec0_so_start[];
extern "C" const unsigned char qb_vec0_so_end[];

namespace qb::sqlite {

namespace {

// The carried shared object in an anonymous memory file, so nothing is written to disk and no
// file beside the executable is needed. It is loaded once here and kept for the life of the
// process (with SQLite's own flags), so each connection that enables it only adds a reference.
const std::string& vec0_path() {
  static const std::string path = [] {
    int fd = ::memfd_create("vec0.so", MFD_CLOEXEC);
    if (fd < 0) throw os_error(errno, "loading sqlite-vec");
    try {
      write_all(fd,
                std::string_view(reinterpret_cast<const char*>(qb_vec0_so_start),
                                 static_cast<size_t>(qb_vec0_so_end - qb_vec0_so_start)),
                "loading sqlite-vec");
    } catch (const Error&) {
      ::close(fd);
      throw;
    }
    std::string fd_path = "/proc/self/fd/" + std::to_string(fd);
    if (!::dlopen(fd_path.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
      Error e(::dlerror());
      ::close(fd);
      e.context("loading sqlite-vec");
      throw e;
    }
    return fd_path;  // the descriptor stays open: its path names the object for every connection
  }();
  return path;
}

}  // namespace

void enable_vec(Db& db) {
  const std::string& path = vec0_path();
  sqlite3* handle = db.handle();
  // Only the C function loads extensions, and only for this call; SQL's load_extension() stays off.
  sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  char* message = nullptr;
  int rc = sqlite3_load_extension(handle, path.c_str(), "sqlite3_vec_init", &message);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (rc != SQLITE_OK) {
    Error e(message ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    e.context("loading sqlite-vec");
    throw e;
  }
}

}  // namespace qb::sqlite

#include "platform/sqlite/vfs.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include "platform/error.hpp"

namespace qb::sqlite {

namespace {

// A log header is 32 bytes; SQLite syncs it (with the folder, for a log it created) before the
// first frame goes in.
constexpr off_t kWalHeaderBytes = 32;

sqlite3_vfs* base_vfs = nullptr;

bool has_wal_header(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kWalHeaderBytes;
}

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  if ((flags & SQLITE_OPEN_WAL) && (flags & SQLITE_OPEN_CREATE) && name && has_wal_header(name)) {
    if (base_vfs->xOpen(base_vfs, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags) == SQLITE_OK) return SQLITE_OK;
    // Removed in between: created below as usual.
  }
  return base_vfs->xOpen(base_vfs, name, file, flags, out_flags);
}

}  // namespace

const char* vfs_name() {
  static const char* const name = [] {
    base_vfs = sqlite3_vfs_find(nullptr);
    if (!base_vfs) throw Error("SQLite has no file layer");
    // Every other call goes to the platform's layer as it is, with its own data.
    static sqlite3_vfs vfs = *base_vfs;
    vfs.pNext = nullptr;
    vfs.zName = "qb";
    vfs.xOpen = open_file;
    if (int rc = sqlite3_vfs_register(&vfs, 0); rc != SQLITE_OK) throw Error(sqlite3_errstr(rc));
    return vfs.zName;
  }();
  return name;
}

}  // namespace qb::sqlite

#include "platform/sqlite/vfs.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/error.hpp"
#include "platform/sqlite/page_cache.hpp"

namespace qb::sqlite {

namespace {

// A log header is 32 bytes; SQLite syncs it (with the folder, for a log it created) before the
// first frame goes in.
constexpr off_t kWalHeaderBytes = 32;

// The file control that turns read-ahead on (an int, non-zero) or off (zero). SQLite's own
// codes are small numbers.
constexpr int kReadAheadControl = 0x71620001;
// The file control that fills a FileIdentity from SQLite's own descriptor of the main file.
constexpr int kIdentityControl = 0x71620002;
// The file control that starts the disk writing what the kernel holds of the main file.
constexpr int kWritebackControl = 0x71620003;
// Bytes read at once while reading ahead: sixteen pages of the usual size.
constexpr int kWindowBytes = 64 << 10;

// A run of adjacent writes this long is sent on its way to the disk while SQLite writes on: a
// commit of many pages, or a checkpoint copying them, then finds most of them written when it
// syncs, instead of starting on all of them there. Only a hint: the sync still makes them durable.
constexpr sqlite3_int64 kWritebackBytes = 1 << 20;

// Adjacent page writes made under the exclusive lock are gathered up to this many bytes and
// written with one system call: the kernel's cost of a write is mostly per call, and a commit
// of many pages otherwise spends more time entering it than the disk takes to store them.
// Sixteen pages of the usual size: SQLite's platform layer writes fewer than 128 KiB per call
// (it keeps only the low 17 bits of a length).
constexpr int kGatherBytes = 64 << 10;

sqlite3_vfs* base_vfs = nullptr;

// SQLite's own descriptor of the file being opened, caught on its way out of the platform layer's
// open: the hints and the identity of a file go through it. A descriptor of our own would have
// to be closed some day, and closing any descriptor of a file drops every lock the process holds
// on it, those of the process's other connections included.
using OpenCall = int (*)(const char*, int, int);
OpenCall platform_open = nullptr;
thread_local int* opened_fd = nullptr;  // set while this thread opens a main file or a log

int open_and_note(const char* path, int flags, int mode) {
  const int fd = platform_open(path, flags, mode);
  if (fd >= 0 && opened_fd) *opened_fd = fd;  // the last one is the file's: a retry opens it again
  return fd;
}

// `fd` when it is the descriptor of the file at `path`, else -1.
int checked_fd(int fd, const char* path) {
  struct stat open_st {}, named_st {};
  if (fd < 0 || !path || ::fstat(fd, &open_st) != 0 || ::stat(path, &named_st) != 0) return -1;
  return open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino ? fd : -1;
}

bool has_wal_header(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kWalHeaderBytes;
}

int open_platform_file(sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  if ((flags & SQLITE_OPEN_WAL) && (flags & SQLITE_OPEN_CREATE) && name && has_wal_header(name)) {
    if (base_vfs->xOpen(base_vfs, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags) == SQLITE_OK) return SQLITE_OK;
    // Removed in between: created below as usual.
  }
  return base_vfs->xOpen(base_vfs, name, file, flags, out_flags);
}

// A main database file or a log: the platform's file, just after this record, with the hint of
// long runs of writes on SQLite's own descriptor, and for a main file a read-ahead window. The window only ever holds bytes
// read within the read transaction that reads from it: SQLite reads a page from the main file
// only when the log has no newer copy for its snapshot, and no checkpoint writes such a page
// while the snapshot is read. Any lock change (transactions begin and end with one), write or
// truncation drops it.
struct MainFile {
  sqlite3_file file;  // what SQLite holds: these methods
  sqlite3_file* platform;
  char* window;  // kWindowBytes, while reading ahead; null otherwise
  sqlite3_int64 window_start;
  int window_bytes;  // 0: nothing held
  int fd;  // SQLite's own descriptor of the file, never closed here; -1 when it was not seen
  sqlite3_int64 run_start, run_end;  // the adjacent writes not yet sent on their way
  int lock;  // the lock SQLite holds on the file (SQLITE_LOCK_*)
  char* gathered;  // kGatherBytes while gathering writes; null otherwise
  sqlite3_int64 gathered_start;
  int gathered_bytes;  // 0: nothing waits to be written
};

constexpr int kMainFileBytes = (sizeof(MainFile) + 15) & ~15;

MainFile* main_file(sqlite3_file* file) { return reinterpret_cast<MainFile*>(file); }
sqlite3_file* platform(sqlite3_file* file) { return main_file(file)->platform; }
const sqlite3_io_methods& platform_methods(sqlite3_file* file) { return *platform(file)->pMethods; }

void drop_window(sqlite3_file* file) { main_file(file)->window_bytes = 0; }

void stop_reading_ahead(sqlite3_file* file) {
  std::free(main_file(file)->window);
  main_file(file)->window = nullptr;
  drop_window(file);
}

int write_gathered(sqlite3_file* file);

int read_main(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  if (int rc = write_gathered(file); rc != SQLITE_OK) return rc;
  MainFile* f = main_file(file);
  if (f->window) {
    if (f->window_bytes && offset >= f->window_start && offset + amount <= f->window_start + f->window_bytes) {
      std::memcpy(out, f->window + (offset - f->window_start), static_cast<size_t>(amount));
      return SQLITE_OK;
    }
    // Pages only (the header reads are small): the window starts at the page asked for.
    if (amount >= 512 && amount <= kWindowBytes && offset % amount == 0) {
      drop_window(file);
      int rc = platform_methods(file).xRead(f->platform, f->window, kWindowBytes, offset);
      if (rc == SQLITE_OK) {
        f->window_start = offset;
        f->window_bytes = kWindowBytes;
        std::memcpy(out, f->window, static_cast<size_t>(amount));
        return SQLITE_OK;
      }
      // Near the end of the file (a short read) or failing: read as asked, as always.
    }
  }
  return platform_methods(file).xRead(f->platform, out, amount, offset);
}

// Sends the run of adjacent writes that `offset`..`offset + amount` joins on its way to the
// disk once it is long enough.
void note_write(MainFile& f, sqlite3_int64 offset, int amount) {
  if (offset != f.run_end) f.run_start = offset;
  f.run_end = offset + amount;
  if (f.run_end - f.run_start < kWritebackBytes || f.fd < 0) return;
  ::sync_file_range(f.fd, f.run_start, f.run_end - f.run_start, SYNC_FILE_RANGE_WRITE);
  f.run_start = f.run_end;
}

int write_through(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  const int rc = platform_methods(file).xWrite(platform(file), data, amount, offset);
  if (rc == SQLITE_OK) note_write(*main_file(file), offset, amount);
  return rc;
}

// Writes what was gathered; every method but a write calls it first, so that nothing, SQLite
// included, ever finds the file without bytes a write returned for. A failure is that call's
// own, and the bytes stay gathered for the next call to try again: the write's error (the disk
// full, say) reaches SQLite at the latest at its sync, which comes before a commit deletes its
// journal. Only an unlock, after which nothing may be written, drops what failed.
int write_gathered(sqlite3_file* file) {
  MainFile* f = main_file(file);
  if (!f->gathered_bytes) return SQLITE_OK;
  const int rc = write_through(file, f->gathered, f->gathered_bytes, f->gathered_start);
  if (rc == SQLITE_OK) f->gathered_bytes = 0;
  return rc;
}

void stop_gathering(sqlite3_file* file) {
  std::free(main_file(file)->gathered);
  main_file(file)->gathered = nullptr;
  main_file(file)->gathered_bytes = 0;
}

// Writes are gathered only under the exclusive lock (a rollback-journal commit, a cache spill or
// the last connection's checkpoint): then no other connection reads the file, and this one
// reads, syncs and unlocks it through methods that write what was gathered first.
int write_main(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  drop_window(file);
  MainFile* f = main_file(file);
  if (f->gathered_bytes && offset == f->gathered_start + f->gathered_bytes &&
      amount <= kGatherBytes - f->gathered_bytes) {
    std::memcpy(f->gathered + f->gathered_bytes, data, static_cast<size_t>(amount));
    f->gathered_bytes += amount;
    return f->gathered_bytes == kGatherBytes ? write_gathered(file) : SQLITE_OK;
  }
  if (int rc = write_gathered(file); rc != SQLITE_OK) return rc;
  if (f->lock != SQLITE_LOCK_EXCLUSIVE || amount >= kGatherBytes) return write_through(file, data, amount, offset);
  if (!f->gathered) f->gathered = static_cast<char*>(std::malloc(kGatherBytes));
  if (!f->gathered) return write_through(file, data, amount, offset);
  std::memcpy(f->gathered, data, static_cast<size_t>(amount));
  f->gathered_start = offset;
  f->gathered_bytes = amount;
  return SQLITE_OK;
}

int close_main(sqlite3_file* file) {
  const int written = write_gathered(file);
  stop_gathering(file);
  stop_reading_ahead(file);
  const int rc = platform_methods(file).xClose(platform(file));
  return written != SQLITE_OK ? written : rc;
}

int truncate_main(sqlite3_file* file, sqlite3_int64 size) {
  if (int rc = write_gathered(file); rc != SQLITE_OK) return rc;
  drop_window(file);
  main_file(file)->run_start = main_file(file)->run_end = -1;
  return platform_methods(file).xTruncate(platform(file), size);
}

int lock_main(sqlite3_file* file, int lock) {
  if (int rc = write_gathered(file); rc != SQLITE_OK) return rc;
  drop_window(file);
  const int rc = platform_methods(file).xLock(platform(file), lock);
  if (rc == SQLITE_OK) main_file(file)->lock = lock;
  return rc;
}

int unlock_main(sqlite3_file* file, int lock) {
  const int written = write_gathered(file);
  drop_window(file);
  if (lock < SQLITE_LOCK_EXCLUSIVE) stop_gathering(file);
  // The lock goes as asked even when the write failed: SQLite gives it up to leave the file.
  const int rc = platform_methods(file).xUnlock(platform(file), lock);
  if (rc == SQLITE_OK) main_file(file)->lock = lock;
  return written != SQLITE_OK ? written : rc;
}

int shm_lock_main(sqlite3_file* file, int offset, int n, int flags) {
  if (int rc = write_gathered(file); rc != SQLITE_OK) return rc;
  drop_window(file);
  return platform_methods(file).xShmLock(platform(file), offset, n, flags);
}

int file_control_main(sqlite3_file* file, int op, void* arg) {
  if (int rc = write_gathered(file); rc != SQLITE_OK) return rc;
  if (op == kIdentityControl) {
    struct stat st {};
    if (main_file(file)->fd < 0 || ::fstat(main_file(file)->fd, &st) != 0) return SQLITE_NOTFOUND;
    *static_cast<FileIdentity*>(arg) = FileIdentity{st.st_dev, st.st_ino};
    return SQLITE_OK;
  }
  if (op == kWritebackControl) {
    MainFile& f = *main_file(file);
    if (f.fd < 0) return SQLITE_NOTFOUND;
    // The whole file: what the run hints left, the tail of the last run, goes too. A failure
    // (the file on a system without writeback) leaves the pages for the sync, as always.
    ::sync_file_range(f.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    f.run_start = f.run_end;
    return SQLITE_OK;
  }
  if (op != kReadAheadControl) return platform_methods(file).xFileControl(platform(file), op, arg);
  stop_reading_ahead(file);
  if (*static_cast<int*>(arg)) {
    main_file(file)->window = static_cast<char*>(std::malloc(kWindowBytes));
    if (!main_file(file)->window) return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

// The methods of main files for each version of the platform's methods; the rest pass through.
const sqlite3_io_methods* main_methods(int version) {
  static const auto tables = [] {
    struct Tables {
      sqlite3_io_methods of[4];
    } t{};
    for (int v = 1; v <= 3; ++v) {
      sqlite3_io_methods& m = t.of[v];
      m.iVersion = v;
      m.xClose = close_main;
      m.xRead = read_main;
      m.xWrite = write_main;
      m.xTruncate = truncate_main;
      m.xSync = [](sqlite3_file* f, int flags) {
        if (int rc = write_gathered(f); rc != SQLITE_OK) return rc;
        return platform_methods(f).xSync(platform(f), flags);
      };
      m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
        if (int rc = write_gathered(f); rc != SQLITE_OK) return rc;
        return platform_methods(f).xFileSize(platform(f), size);
      };
      m.xLock = lock_main;
      m.xUnlock = unlock_main;
      m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
        if (int rc = write_gathered(f); rc != SQLITE_OK) return rc;
        return platform_methods(f).xCheckReservedLock(platform(f), out);
      };
      m.xFileControl = file_control_main;
      m.xSectorSize = [](sqlite3_file* f) { return platform_methods(f).xSectorSize(platform(f)); };
      m.xDeviceCharacteristics = [](sqlite3_file* f) { return platform_methods(f).xDeviceCharacteristics(platform(f)); };
      if (v >= 2) {
        m.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
          if (int rc = write_gathered(f); rc != SQLITE_OK) return rc;
          return platform_methods(f).xShmMap(platform(f), region, size, extend, out);
        };
        m.xShmLock = shm_lock_main;
        m.xShmBarrier = [](sqlite3_file* f) {
          write_gathered(f);  // a failure stays gathered for the next call to report
          platform_methods(f).xShmBarrier(platform(f));
        };
        m.xShmUnmap = [](sqlite3_file* f, int remove) {
          if (int rc = write_gathered(f); rc != SQLITE_OK) return rc;
          return platform_methods(f).xShmUnmap(platform(f), remove);
        };
      }
      if (v >= 3) {
        m.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
          if (int rc = write_gathered(f); rc != SQLITE_OK) return rc;
          return platform_methods(f).xFetch(platform(f), offset, amount, out);
        };
        m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
          return platform_methods(f).xUnfetch(platform(f), offset, page);
        };
      }
    }
    return t;
  }();
  return &tables.of[version < 1 ? 1 : version > 3 ? 3 : version];
}

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  if (!(flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL))) return open_platform_file(name, file, flags, out_flags);
  MainFile* f = main_file(file);
  f->file.pMethods = nullptr;
  f->platform = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kMainFileBytes);
  f->platform->pMethods = nullptr;
  f->window = nullptr;
  f->window_start = 0;
  f->window_bytes = 0;
  f->fd = -1;
  f->run_start = f->run_end = -1;
  f->lock = SQLITE_LOCK_NONE;
  f->gathered = nullptr;
  f->gathered_start = 0;
  f->gathered_bytes = 0;
  int seen = -1;
  opened_fd = &seen;
  int rc = open_platform_file(name, f->platform, flags, out_flags);
  opened_fd = nullptr;
  // A descriptor SQLite took back from an earlier connection of the file is not seen opening:
  // that file goes without hints.
  if (rc == SQLITE_OK) f->fd = checked_fd(seen, name);
  // A file the platform opened, even one failing, is closed through these methods.
  if (f->platform->pMethods) f->file.pMethods = main_methods(f->platform->pMethods->iVersion);
  return rc;
}

}  // namespace

const char* vfs_name() {
  static const char* const name = [] {
    use_own_sqlite_memory();  // first: looking up the file layer starts SQLite
    base_vfs = sqlite3_vfs_find(nullptr);
    if (!base_vfs) throw Error("SQLite has no file layer");
    // Before any connection: the platform layer's system calls are its own, shared by all.
    if (base_vfs->iVersion >= 3 && base_vfs->xGetSystemCall && base_vfs->xSetSystemCall) {
      platform_open = reinterpret_cast<OpenCall>(base_vfs->xGetSystemCall(base_vfs, "open"));
      if (platform_open)
        base_vfs->xSetSystemCall(base_vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(open_and_note));
    }
    // Every other call goes to the platform's layer as it is, with its own data.
    static sqlite3_vfs vfs = *base_vfs;
    vfs.pNext = nullptr;
    vfs.zName = "qb";
    vfs.szOsFile = kMainFileBytes + base_vfs->szOsFile;
    vfs.xOpen = open_file;
    if (int rc = sqlite3_vfs_register(&vfs, 0); rc != SQLITE_OK) throw Error(sqlite3_errstr(rc));
    return vfs.zName;
  }();
  return name;
}

std::optional<FileIdentity> database_file_identity(Db& db) {
  FileIdentity id{};
  if (sqlite3_file_control(db.handle(), "main", kIdentityControl, &id) != SQLITE_OK) return std::nullopt;
  return id;
}

void start_writeback(Db& db) {
  // Another file layer does not know the control: the pages then wait for the sync, as before.
  sqlite3_file_control(db.handle(), "main", kWritebackControl, nullptr);
}

ReadAhead::ReadAhead(Db& db) : db_(db) {
  int on = 1;
  // Another file layer does not know the control: it then reads as before.
  sqlite3_file_control(db.handle(), "main", kReadAheadControl, &on);
}

ReadAhead::~ReadAhead() {
  int off = 0;
  sqlite3_file_control(db_.handle(), "main", kReadAheadControl, &off);
}

}  // namespace qb::sqlite

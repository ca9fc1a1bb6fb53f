// The file layer under every connection the program opens: SQLite's own for the platform, but
// a write-ahead log that is already there is opened as an existing file, reads of a main
// database file can go through a read-ahead window, and long runs of writes are started on
// their way to the disk early.
//
// SQLite syncs the folder once after the first sync of every log it opened with "create", so
// that a new log's name survives a power cut. It asks to create the log at every open, so each
// process that commits paid one more disk flush for a name that was made durable long before:
// by the sync that follows the header write of the log's first writer.
//
// SQLite reads a database one page per system call. A statement stepping through a whole table
// in storage order then spends most of its time entering the kernel; while a ReadAhead lives,
// each read of a page the window does not hold reads sixteen pages at once, and the next
// pages are copied from the window.
//
// A commit of many pages, and a checkpoint copying them into the main file, write long runs of
// adjacent pages and then sync them; each run is sent on its way to the disk once it passes a
// mebibyte (a hint to the kernel, never a sync), so the disk works while SQLite writes on.
// Under the exclusive lock (a rollback-journal commit or cache spill), adjacent page writes are
// gathered into one system call of up to sixteen pages; any other call on the file (a read, a
// sync, an unlock) first writes what was gathered, so no reader, and no sync, misses a byte.
// That holds the commit's promise because SQLite syncs the file before it lets its journal go,
// at every `synchronous` setting but OFF: under OFF a process that died between the commit and
// the unlock would lose the gathered pages with no journal left. No connection here runs OFF.
//
// The hints, and the identity of a connection's file, go through SQLite's own descriptor of the
// file: this layer never opens one of its own (see the rule in sqlite.hpp).
#pragma once

#include <sys/types.h>

#include <optional>

#include "platform/sqlite/sqlite.hpp"

namespace qb::sqlite {

// The name to open connections with; registers the layer on the first call (thread-safe).
const char* vfs_name();

// A file as device and inode.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The file `db` has open as its main database, read by fstat of SQLite's own descriptor; nothing
// when that descriptor was not seen opening (SQLite took it back from an earlier connection of the
// same file) or the connection has no file.
std::optional<FileIdentity> database_file_identity(Db& db);

// Starts the disk writing the pages of `db`'s main file that were handed to the kernel and not
// yet written (Linux: sync_file_range with SYNC_FILE_RANGE_WRITE, which does not wait for the writing). Only
// a hint that moves disk work earlier: nothing is made durable by it, and every sync stays. A
// connection without a file, or whose descriptor was not seen opening, is left as it is.
void start_writeback(Db& db);

// Read-ahead on the main file of `db` while alive: for one statement reading a table in storage
// order. The window is dropped at every lock change (a transaction's start and end), write and
// truncation, so it never outlives the read transaction that filled it.
class ReadAhead {
 public:
  explicit ReadAhead(Db& db);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

 private:
  Db& db_;
};

}  // namespace qb::sqlite

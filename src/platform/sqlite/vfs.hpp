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
#pragma once

#include "platform/sqlite/sqlite.hpp"

namespace qb::sqlite {

// The name to open connections with; registers the layer on the first call (thread-safe).
const char* vfs_name();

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

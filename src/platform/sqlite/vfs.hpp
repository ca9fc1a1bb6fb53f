// The file layer under every connection the program opens: SQLite's own for the platform, but
// a write-ahead log that is already there is opened as an existing file.
//
// SQLite syncs the folder once after the first sync of every log it opened with "create", so
// that a new log's name survives a power cut. It asks to create the log at every open, so each
// process that commits paid one more disk flush for a name that was made durable long before:
// by the sync that follows the header write of the log's first writer.
#pragma once

namespace qb::sqlite {

// The name to open connections with; registers the layer on the first call (thread-safe).
const char* vfs_name();

}  // namespace qb::sqlite

#pragma once
// The VFS the store's connections open their files with: the platform's own, except that a
// connection's writes to its write-ahead log reach the file one commit at a time.
//
// SQLite appends a transaction to the log as two writes per page (the frame's header, then the page),
// and each write is a system call; a commit of a job's life dirties some twenty pages, so the calls
// were most of a commit's cost. Here the appended bytes are kept in memory and written with one call
// when the commit frame's page arrives, before SQLite makes the commit visible to readers, so that
// call's failure still fails the commit. Anything else done to the log file (a read, a write elsewhere,
// a size query, a truncation, a sync, closing it) writes the kept bytes first.
namespace kestro::sqlite {

// The name to open connections with; registers the VFS on first use (not as the default). Null when
// registration failed, which leaves connections on SQLite's default VFS.
const char* wal_vfs_name();

}  // namespace kestro::sqlite

#pragma once
// The VFS the store's connections open their files with: the platform's own, except that a
// connection's appends to its write-ahead log reach the file one commit at a time.
//
// SQLite appends a transaction to the log as two writes per page (the frame's header, then the page),
// and each write is a system call; a commit of a job's life dirties some twenty pages, so the calls
// were most of a commit's cost. Here a run of appended frames is kept in memory and written with one
// call when the commit frame's page arrives, before SQLite publishes the commit to readers, so that
// call's failure fails the commit. Every other write (pages written over in place when a transaction
// spilled pages before its commit, the frame headers rewritten after that) reaches the file after
// what is kept and before the commit is published; anything else done to the log (a read, a size
// query, a truncation, a sync) writes the kept bytes first. When the connection
// gives up the log's write lock, whatever is still kept was appended by a transaction that rolled back,
// and is dropped: written later, it would land over frames other connections have appended since.
namespace kestro::sqlite {

// The name to open connections with; registers the VFS on first use (not as the default). Null when
// registration failed, which leaves connections on SQLite's default VFS.
const char* wal_vfs_name();

}  // namespace kestro::sqlite

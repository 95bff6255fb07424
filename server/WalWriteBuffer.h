#pragma once

// A SQLite VFS over the default one that hands the WAL's writes of one
// commit to the file as one write, where SQLite writes each page's frame
// as two (its 24-byte header, then the page): the kernel's file system
// costs per write call and per page each call touches, and a dump's
// commits were a dozen calls (roundtrip_bench --state shows what it
// pays; SqliteValueStoreTest.ACommitReachesTheFileInOneWriteBeforeStoreReturns
// counts the calls).
//
// What it assumes of SQLite's WAL (the file format, not its code): a
// frame is a 24-byte header followed by one page (of 512 bytes or more,
// so a write of 24 bytes is a header), and a commit's last frame has a
// nonzero database size in bytes 4 to 7 of its header. The
// WAL's writes are gathered while they follow each other in the file and
// written when the commit frame's page is, within that write call: a
// commit that returns has every byte of it in the kernel's hands, and a
// write that fails fails the commit, as without the buffer. A read, a
// sync, a truncation, a size asked for, a file control or a close writes
// what is gathered first, and so does a write elsewhere in the file. Writes to the
// database file itself go through as they are.
//
// The VFS is registered once per process under kWalWriteBufferVfs; every
// connection opened with it has its own buffers (one per WAL file).

#include <cstdint>

struct sqlite3_vfs;

constexpr const char* kWalWriteBufferVfs = "qel-wal-write-buffer";

// Registers the VFS (not as the default) on the first call; null when
// SQLite has no default VFS to wrap. Safe from any thread.
sqlite3_vfs* walWriteBufferVfs();

// Write calls that reached the WAL files of all connections of this
// process through the VFS, for tests: a commit costs one.
uint64_t walWriteCalls();

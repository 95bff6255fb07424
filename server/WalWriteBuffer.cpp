/*
 * Joins neighbouring WAL writes into fewer calls to the file below by wrapping SQLite's default
 * VFS. registerVfs publishes the wrapper; its vfsOpen opens the default VFS's file in the tail of
 * SQLite's allocation and gives WAL files a buffer. SQLite then calls through kMethods: fileWrite
 * appends to the buffer, and writeGathered empties it, called by fileWrite and by the methods that
 * need the file's real bytes or size. Files without a buffer take the same path, where
 * writeGathered returns at once. State belongs to one open file, except the counter walWrites.
 */
#include "WalWriteBuffer.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

// The size of a WAL frame's header; bytes 4 to 7 of it hold the database
// size after a commit in a commit's frame, 0 in any other.
constexpr int kFrameHeader = 24;
// Past this much gathered, it is written at once: a transaction of
// thousands of pages (the first store of a large project) holds no more,
// and the default VFS writes less than 128 KiB in one call (a write it
// is handed whole then never passes that).
constexpr size_t kMaxGathered = 64 * 1024;

// Atomic because connections on different threads add to it while a test reads it.
std::atomic<uint64_t> walWrites{0};

// A file of the VFS: the default VFS's file follows it in the same
// allocation (SQLite allocates szOsFile bytes and calls xOpen on them).
struct File {
  // Has to stay the first member: SQLite hands out a sqlite3_file pointer, and fileOf casts it
  // straight to File.
  sqlite3_file base;
  // Points into this same allocation, kRealOffset bytes on; it is closed through its methods and
  // not freed here.
  sqlite3_file* real;
  // WAL files only: what is gathered and where in the file it begins.
  std::vector<uint8_t>* gathered;
  // Means something only while the buffer holds bytes: the first write into an empty buffer sets
  // it, so the next expected offset is gatheredAt plus the buffer's size.
  sqlite3_int64 gatheredAt;
  bool commitFrame;  // the last write was a commit frame's header
};

// Rounds up to a multiple of 8 so that the wrapped VFS's own structure starts aligned: 40 bytes
// stay 40, 36 would become 40. vfsOpen and szOsFile both rely on this offset.
constexpr size_t kRealOffset = (sizeof(File) + 7) & ~size_t{7};

File* fileOf(sqlite3_file* f) {
  return reinterpret_cast<File*>(f);
}
sqlite3_vfs* realVfs(sqlite3_vfs* vfs) {
  return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

// Hands the whole buffer to the wrapped file in one call and returns its result. SQLITE_OK also
// stands for nothing to do: no buffer, as for a database file, or an empty one.
int writeGathered(File* f) {
  if (f->gathered == nullptr || f->gathered->empty())
    return SQLITE_OK;
  // Counted before the call, so a write that fails counts too.
  ++walWrites;
  const int rc = f->real->pMethods->xWrite(f->real, f->gathered->data(),
                                           static_cast<int>(f->gathered->size()), f->gatheredAt);
  // Emptied after a failure as well, so the bytes are not tried again later; the error code
  // returned is the one report of their loss, and callers have to pass it on.
  f->gathered->clear();
  return rc;
}

// The wrapped file is closed even when the last write fails, or its handle would leak. The write's
// error comes first in the result, since it is the one that tells of lost data.
int fileClose(sqlite3_file* file) {
  File* f = fileOf(file);
  const int written = writeGathered(f);
  delete f->gathered;
  f->gathered = nullptr;
  const int rc = f->real->pMethods->xClose(f->real);
  return written != SQLITE_OK ? written : rc;
}

// Gathered bytes are not in the file yet, so a read that went straight through could return old
// content or come up short.
int fileRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  File* f = fileOf(file);
  const int rc = writeGathered(f);
  return rc != SQLITE_OK ? rc : f->real->pMethods->xRead(f->real, out, amount, offset);
}

// With 4096-byte pages, a header at offset 32 starts the buffer, its page follows at 56 and the
// next header at 4152, so all of them join. The buffer goes out before a write that does not
// continue it or would overfill it, and after the page of a commit frame.
int fileWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  File* f = fileOf(file);
  if (f->gathered == nullptr)
    return f->real->pMethods->xWrite(f->real, data, amount, offset);
  std::vector<uint8_t>& gathered = *f->gathered;
  // At 4120 bytes a frame, 15 frames and the next header make 61824 bytes; the page after them
  // would reach 65920, past 65536, so the 61824 go out first and the page starts a new buffer. A
  // cut between a header and its page is fine, since commitFrame outlives the write.
  if (!gathered.empty() && (offset != f->gatheredAt + static_cast<sqlite3_int64>(gathered.size()) ||
                            gathered.size() + static_cast<size_t>(amount) > kMaxGathered)) {
    const int rc = writeGathered(f);
    if (rc != SQLITE_OK)
      return rc;
  }
  if (gathered.empty())
    f->gatheredAt = offset;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  gathered.insert(gathered.end(), bytes, bytes + amount);
  // A header never ends a commit by itself: its page is still to come, so the flag is only noted.
  // Each header sets it anew, so an earlier frame's value does not carry over.
  if (amount == kFrameHeader) {
    f->commitFrame = (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
    return SQLITE_OK;
  }
  // This write is the page of the commit frame. Writing here lets a failure come back as the
  // result of SQLite's own write call; holding the bytes would report a commit that is not in the
  // file.
  if (f->commitFrame) {
    f->commitFrame = false;
    return writeGathered(f);
  }
  return SQLITE_OK;
}

// Gathered bytes go first: written after the cut, they could make the file longer again.
int fileTruncate(sqlite3_file* file, sqlite3_int64 size) {
  File* f = fileOf(file);
  const int rc = writeGathered(f);
  return rc != SQLITE_OK ? rc : f->real->pMethods->xTruncate(f->real, size);
}

// A sync covers what the file has received, so bytes still in the buffer would be missed.
int fileSync(sqlite3_file* file, int flags) {
  File* f = fileOf(file);
  const int rc = writeGathered(f);
  return rc != SQLITE_OK ? rc : f->real->pMethods->xSync(f->real, flags);
}

// The wrapped file does not know of gathered bytes and would report a size too small by them.
int fileSize(sqlite3_file* file, sqlite3_int64* size) {
  File* f = fileOf(file);
  const int rc = writeGathered(f);
  return rc != SQLITE_OK ? rc : f->real->pMethods->xFileSize(f->real, size);
}

// The lock calls leave the buffer alone and go directly to the wrapped file.
int fileLock(sqlite3_file* file, int level) {
  sqlite3_file* real = fileOf(file)->real;
  return real->pMethods->xLock(real, level);
}
int fileUnlock(sqlite3_file* file, int level) {
  sqlite3_file* real = fileOf(file)->real;
  return real->pMethods->xUnlock(real, level);
}
int fileCheckReservedLock(sqlite3_file* file, int* out) {
  sqlite3_file* real = fileOf(file)->real;
  return real->pMethods->xCheckReservedLock(real, out);
}
// The operation may act on the file's content or size, so it sees the file up to date whatever op
// is.
int fileControl(sqlite3_file* file, int op, void* arg) {
  File* f = fileOf(file);
  const int rc = writeGathered(f);
  return rc != SQLITE_OK ? rc : f->real->pMethods->xFileControl(f->real, op, arg);
}
int fileSectorSize(sqlite3_file* file) {
  sqlite3_file* real = fileOf(file)->real;
  return real->pMethods->xSectorSize(real);
}
int fileDeviceCharacteristics(sqlite3_file* file) {
  sqlite3_file* real = fileOf(file)->real;
  return real->pMethods->xDeviceCharacteristics(real);
}
// kMethods claims version 3 for every file, so SQLite may call the shared-memory methods even if
// the wrapped file has only version 1, whose table ends before them. The version test keeps the
// call from reading past that table.
int fileShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  sqlite3_file* real = fileOf(file)->real;
  if (real->pMethods->iVersion < 2)
    return SQLITE_IOERR_SHMMAP;
  return real->pMethods->xShmMap(real, page, size, extend, out);
}
int fileShmLock(sqlite3_file* file, int offset, int n, int flags) {
  sqlite3_file* real = fileOf(file)->real;
  if (real->pMethods->iVersion < 2)
    return SQLITE_IOERR_SHMLOCK;
  return real->pMethods->xShmLock(real, offset, n, flags);
}
void fileShmBarrier(sqlite3_file* file) {
  sqlite3_file* real = fileOf(file)->real;
  if (real->pMethods->iVersion >= 2)
    real->pMethods->xShmBarrier(real);
}
int fileShmUnmap(sqlite3_file* file, int deleteFlag) {
  sqlite3_file* real = fileOf(file)->real;
  if (real->pMethods->iVersion < 2)
    return SQLITE_OK;
  return real->pMethods->xShmUnmap(real, deleteFlag);
}
// A null page with SQLITE_OK tells SQLite that no mapping is available, and it falls back to
// xRead. That is the answer for a wrapped file older than version 3.
int fileFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  File* f = fileOf(file);
  *out = nullptr;
  if (f->real->pMethods->iVersion < 3)
    return SQLITE_OK;
  const int rc = writeGathered(f);
  return rc != SQLITE_OK ? rc : f->real->pMethods->xFetch(f->real, offset, amount, out);
}
int fileUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  sqlite3_file* real = fileOf(file)->real;
  if (real->pMethods->iVersion < 3)
    return SQLITE_OK;
  return real->pMethods->xUnfetch(real, offset, page);
}

// The entries stand in the order of the fields of sqlite3_io_methods, so a new one must go in its
// exact place.
const sqlite3_io_methods kMethods = {
    3,
    fileClose,
    fileRead,
    fileWrite,
    fileTruncate,
    fileSync,
    fileSize,
    fileLock,
    fileUnlock,
    fileCheckReservedLock,
    fileControl,
    fileSectorSize,
    fileDeviceCharacteristics,
    fileShmMap,
    fileShmLock,
    fileShmBarrier,
    fileShmUnmap,
    fileFetch,
    fileUnfetch,
};

// pMethods is null until the wrapped open has set its own. If that leaves none, SQLite will not
// call xClose, so the function returns before a buffer is allocated that nobody would free.
int vfsOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  File* f = fileOf(file);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  f->gathered = nullptr;
  f->gatheredAt = 0;
  f->commitFrame = false;
  const int rc = realVfs(vfs)->xOpen(realVfs(vfs), name, f->real, flags, outFlags);
  if (f->real->pMethods == nullptr)
    return rc;
  if ((flags & SQLITE_OPEN_WAL) != 0)
    f->gathered = new std::vector<uint8_t>();
  // Closed through these methods even when the open failed, as SQLite
  // closes any file whose methods are set.
  f->base.pMethods = &kMethods;
  return rc;
}

// The VFS calls from here on pass the wrapped VFS as first argument, not this one, because its
// functions look up their own data through that pointer.
int vfsDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  return realVfs(vfs)->xDelete(realVfs(vfs), name, syncDir);
}
int vfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return realVfs(vfs)->xAccess(realVfs(vfs), name, flags, out);
}
int vfsFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return realVfs(vfs)->xFullPathname(realVfs(vfs), name, size, out);
}
void* vfsDlOpen(sqlite3_vfs* vfs, const char* name) {
  return realVfs(vfs)->xDlOpen(realVfs(vfs), name);
}
void vfsDlError(sqlite3_vfs* vfs, int size, char* out) {
  realVfs(vfs)->xDlError(realVfs(vfs), size, out);
}
void (*vfsDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return realVfs(vfs)->xDlSym(realVfs(vfs), handle, symbol);
}
void vfsDlClose(sqlite3_vfs* vfs, void* handle) {
  realVfs(vfs)->xDlClose(realVfs(vfs), handle);
}
int vfsRandomness(sqlite3_vfs* vfs, int size, char* out) {
  return realVfs(vfs)->xRandomness(realVfs(vfs), size, out);
}
int vfsSleep(sqlite3_vfs* vfs, int micros) {
  return realVfs(vfs)->xSleep(realVfs(vfs), micros);
}
int vfsCurrentTime(sqlite3_vfs* vfs, double* out) {
  return realVfs(vfs)->xCurrentTime(realVfs(vfs), out);
}
int vfsGetLastError(sqlite3_vfs* vfs, int size, char* out) {
  return realVfs(vfs)->xGetLastError(realVfs(vfs), size, out);
}
// The wrapper offers this at version 2 even over a VFS of version 1. Then the time comes from
// xCurrentTime in Julian days, times 86400000 milliseconds a day: 2440587.5 days give
// 210866760000000.
int vfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* real = realVfs(vfs);
  if (real->iVersion >= 2 && real->xCurrentTimeInt64 != nullptr)
    return real->xCurrentTimeInt64(real, out);
  double days = 0;
  const int rc = real->xCurrentTime(real, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

sqlite3_vfs* registerVfs() {
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  if (real == nullptr)
    return nullptr;
  // Static because SQLite keeps the pointer in its list of VFSes after registration; the fields
  // not set below start at zero.
  static sqlite3_vfs vfs;
  vfs.iVersion = 2;
  // SQLite allocates this many bytes per file, which has to cover File, its padding and the
  // wrapped VFS's own structure.
  vfs.szOsFile = static_cast<int>(kRealOffset) + real->szOsFile;
  vfs.mxPathname = real->mxPathname;
  vfs.zName = kWalWriteBufferVfs;
  vfs.pAppData = real;
  vfs.xOpen = vfsOpen;
  vfs.xDelete = vfsDelete;
  vfs.xAccess = vfsAccess;
  vfs.xFullPathname = vfsFullPathname;
  vfs.xDlOpen = vfsDlOpen;
  vfs.xDlError = vfsDlError;
  vfs.xDlSym = vfsDlSym;
  vfs.xDlClose = vfsDlClose;
  vfs.xRandomness = vfsRandomness;
  vfs.xSleep = vfsSleep;
  vfs.xCurrentTime = vfsCurrentTime;
  vfs.xGetLastError = vfsGetLastError;
  vfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
  // The 0 leaves the default VFS as it is, so only connections that ask for this one by name use
  // it.
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK)
    return nullptr;
  return &vfs;
}

}  // namespace

// C++ runs the initializer of a local static once, with other threads waiting for it. A failed
// registration is remembered too: later calls return null without another try.
sqlite3_vfs* walWriteBufferVfs() {
  static sqlite3_vfs* const vfs = registerVfs();
  return vfs;
}

uint64_t walWriteCalls() {
  return walWrites.load();
}

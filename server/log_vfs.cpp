/*
 * Puts a layer over SQLite's "unix-excl" VFS that gathers consecutive writes to a WAL file in
 * memory and hands them on in larger pieces. The bytes go out when a commit's last page arrives,
 * when the buffer grows to its limit, when a write does not continue the last one, or before a
 * read, truncate, sync, size query, file control or close. Files that are not WAL files go
 * straight to the base VFS. LogGatheringVfs registers the layer on its first call and returns the
 * VFS name to open databases with.
 */
#include "log_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace zrs {
namespace {

constexpr const char* kName = "zr-unix-excl";
constexpr int kFrameHeader = 24;
// Kept writes past this size go out at once (a transaction of many pages
// writes its frames before its commit).
constexpr std::size_t kMostKept = std::size_t{1} << 20;
// The most the unix VFS writes in one call: it takes no more than a page of
// the largest size SQLite has.
constexpr std::size_t kMostAtOnce = std::size_t{64} << 10;

// Stays null, or goes back to null, when registration does not succeed; LogGatheringVfs then names
// the plain VFS.
sqlite3_vfs* base = nullptr;
// SQLite keeps a pointer to this struct once it is registered, so it must live as long as the
// process.
sqlite3_vfs vfs;
sqlite3_io_methods logMethods;

// A log file: our part first, the base VFS's file after it.
struct LogFile {
    // Must stay the first member: SQLite passes a sqlite3_file pointer and Of casts it back to the
    // LogFile.
    sqlite3_file file;  // pMethods = &logMethods
    // Points into the same allocation, just past this struct, so it is never freed by itself.
    sqlite3_file* real;
    // An owning raw pointer, because SQLite supplies the memory and runs no constructor or
    // destructor: Open creates the vector and LogClose deletes it.
    std::vector<std::uint8_t>* kept;  // consecutive bytes not yet written
    sqlite3_int64 keptAt;             // where they go
    bool commitFrame;                 // the last header kept was a commit's last frame
};

LogFile* Of(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }

// Writes the kept bytes in pieces of at most 64 KiB: 150,000 bytes go out as 65,536, 65,536 and
// 18,928. It stops at the first error and returns it, but empties the buffer either way. With
// nothing kept it writes nothing and returns SQLITE_OK.
int Flush(LogFile* f) {
    int rc = SQLITE_OK;
    for (std::size_t at = 0; at < f->kept->size() && rc == SQLITE_OK; at += kMostAtOnce) {
        const std::size_t n = std::min(kMostAtOnce, f->kept->size() - at);
        rc = f->real->pMethods->xWrite(f->real, f->kept->data() + at, static_cast<int>(n),
                                       f->keptAt + static_cast<sqlite3_int64>(at));
    }
    f->kept->clear();
    f->commitFrame = false;
    return rc;
}

std::uint32_t BigEndian(const void* p) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

int LogWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    LogFile* f = Of(file);
    // The buffer holds one unbroken run. With 24 bytes kept for offset 32, only a write at 56
    // extends it; another offset sends the run out first.
    if (!f->kept->empty() && offset != f->keptAt + static_cast<sqlite3_int64>(f->kept->size())) {
        const int rc = Flush(f);
        if (rc != SQLITE_OK) return rc;
    }
    if (f->kept->empty()) f->keptAt = offset;
    // An exception must not pass into SQLite's C code. Without memory to grow, the kept bytes are
    // written first and then this write directly, which keeps their order.
    try {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        f->kept->insert(f->kept->end(), bytes, bytes + amount);
    } catch (const std::bad_alloc&) {
        const int rc = Flush(f);
        return rc != SQLITE_OK ? rc : f->real->pMethods->xWrite(f->real, data, amount, offset);
    }
    // A frame's header names, for a commit's last frame, the database's size
    // after it (else 0): the page that follows it ends the commit.
    if (amount == kFrameHeader && f->commitFrame == false) {
        // The size is the header's second big-endian word, so bytes 0, 0, 1, 2 give 258 and mark a
        // commit.
        f->commitFrame = BigEndian(static_cast<const std::uint8_t*>(data) + 4) != 0;
        return SQLITE_OK;
    }
    // After a commit header, the next write completes the frame and flushes before returning, so
    // SQLite sees a write error while it is still committing. With 4096-byte pages, a one-page
    // commit leaves as one write of 4120 bytes.
    if (f->commitFrame || f->kept->size() >= kMostKept) return Flush(f);
    return SQLITE_OK;
}

int LogClose(sqlite3_file* file) {
    LogFile* f = Of(file);
    int rc = Flush(f);
    // The real file is closed and the buffer freed even if the flush failed; the flush error is
    // the one reported.
    const int closed = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
    delete f->kept;
    f->kept = nullptr;
    return rc != SQLITE_OK ? rc : closed;
}

// Kept bytes exist only in memory, so they must reach the file before the base VFS reads it.
int LogRead(sqlite3_file* file, void* into, int amount, sqlite3_int64 offset) {
    LogFile* f = Of(file);
    const int rc = Flush(f);
    return rc != SQLITE_OK ? rc : f->real->pMethods->xRead(f->real, into, amount, offset);
}

int LogTruncate(sqlite3_file* file, sqlite3_int64 size) {
    LogFile* f = Of(file);
    // Flushing after the cut instead would put old bytes back beyond the new end.
    const int rc = Flush(f);
    return rc != SQLITE_OK ? rc : f->real->pMethods->xTruncate(f->real, size);
}

int LogSync(sqlite3_file* file, int flags) {
    LogFile* f = Of(file);
    // A sync covers only what the base file has received, so the kept bytes go first.
    const int rc = Flush(f);
    return rc != SQLITE_OK ? rc : f->real->pMethods->xSync(f->real, flags);
}

int LogFileSize(sqlite3_file* file, sqlite3_int64* size) {
    LogFile* f = Of(file);
    const int rc = Flush(f);
    return rc != SQLITE_OK ? rc : f->real->pMethods->xFileSize(f->real, size);
}

int LogLock(sqlite3_file* file, int level) { return Of(file)->real->pMethods->xLock(Of(file)->real, level); }
int LogUnlock(sqlite3_file* file, int level) { return Of(file)->real->pMethods->xUnlock(Of(file)->real, level); }
int LogCheckReservedLock(sqlite3_file* file, int* out) {
    return Of(file)->real->pMethods->xCheckReservedLock(Of(file)->real, out);
}
int LogFileControl(sqlite3_file* file, int op, void* arg) {
    LogFile* f = Of(file);
    const int rc = Flush(f);
    return rc != SQLITE_OK ? rc : f->real->pMethods->xFileControl(f->real, op, arg);
}
int LogSectorSize(sqlite3_file* file) { return Of(file)->real->pMethods->xSectorSize(Of(file)->real); }
int LogDeviceCharacteristics(sqlite3_file* file) {
    return Of(file)->real->pMethods->xDeviceCharacteristics(Of(file)->real);
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    if (!(flags & SQLITE_OPEN_WAL)) {
        // Every other file is the base VFS's own, in the space given.
        return base->xOpen(base, name, file, flags, outFlags);
    }
    LogFile* f = Of(file);
    // SQLite calls xClose only when pMethods is set. It stays null until all has succeeded, so
    // each failure path here must free the buffer itself.
    f->file.pMethods = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<std::uint8_t*>(file) + sizeof(LogFile));
    f->kept = new (std::nothrow) std::vector<std::uint8_t>();
    f->keptAt = 0;
    f->commitFrame = false;
    if (!f->kept) return SQLITE_NOMEM;
    const int rc = base->xOpen(base, name, f->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        delete f->kept;
        f->kept = nullptr;
        return rc;
    }
    f->file.pMethods = &logMethods;
    return SQLITE_OK;
}

// The forwarders pass base, not the VFS they were called with, since the base methods expect their
// own struct.
int Delete(sqlite3_vfs*, const char* name, int syncDir) { return base->xDelete(base, name, syncDir); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return base->xAccess(base, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return base->xFullPathname(base, name, size, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return base->xDlOpen(base, name); }
void DlError(sqlite3_vfs*, int size, char* out) { base->xDlError(base, size, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return base->xDlSym(base, handle, symbol); }
void DlClose(sqlite3_vfs*, void* handle) { base->xDlClose(base, handle); }
int Randomness(sqlite3_vfs*, int size, char* out) { return base->xRandomness(base, size, out); }
int Sleep(sqlite3_vfs*, int microseconds) { return base->xSleep(base, microseconds); }
int CurrentTime(sqlite3_vfs*, double* out) { return base->xCurrentTime(base, out); }
int GetLastError(sqlite3_vfs*, int size, char* out) { return base->xGetLastError(base, size, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return base->xCurrentTimeInt64(base, out); }

void Register() {
    base = sqlite3_vfs_find("unix-excl");
    if (!base) return;
    logMethods = sqlite3_io_methods{};
    logMethods.iVersion = 1;  // no shared memory or mapping for a log file
    logMethods.xClose = LogClose;
    logMethods.xRead = LogRead;
    logMethods.xWrite = LogWrite;
    logMethods.xTruncate = LogTruncate;
    logMethods.xSync = LogSync;
    logMethods.xFileSize = LogFileSize;
    logMethods.xLock = LogLock;
    logMethods.xUnlock = LogUnlock;
    logMethods.xCheckReservedLock = LogCheckReservedLock;
    logMethods.xFileControl = LogFileControl;
    logMethods.xSectorSize = LogSectorSize;
    logMethods.xDeviceCharacteristics = LogDeviceCharacteristics;
    vfs = sqlite3_vfs{};
    vfs.iVersion = 2;
    // SQLite allocates this many bytes per open file: room for LogFile and the base VFS's file
    // behind it.
    vfs.szOsFile = static_cast<int>(sizeof(LogFile)) + base->szOsFile;
    vfs.mxPathname = base->mxPathname;
    vfs.zName = kName;
    vfs.xOpen = Open;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = FullPathname;
    vfs.xDlOpen = DlOpen;
    vfs.xDlError = DlError;
    vfs.xDlSym = DlSym;
    vfs.xDlClose = DlClose;
    vfs.xRandomness = Randomness;
    vfs.xSleep = Sleep;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = GetLastError;
    vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    // The 0 leaves the process's default VFS as it is; a connection gets this one only by name.
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) base = nullptr;
}

}  // namespace

const char* LogGatheringVfs() {
    static std::once_flag once;
    std::call_once(once, Register);
    return base ? kName : "unix-excl";
}

}  // namespace zrs

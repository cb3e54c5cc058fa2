#include "core/storage/sqlite/wal_vfs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kestro::sqlite {
namespace {

constexpr char kName[] = "kestro-wal";
// A frame's header; bytes 4..7 hold the database size after the commit for a commit frame, 0 otherwise.
constexpr int kFrameHeader = 24;
// A transaction larger than this reaches the log as it goes.
constexpr std::size_t kMaxKept = std::size_t{1} << 20;
// The most the platform's file takes in one write (it keeps 17 bits of the length).
constexpr std::size_t kMaxWrite = 0x1F000;

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs{};

// Our part of every file; the platform's own file follows it in the same allocation.
struct File {
    sqlite3_file base;
    // Log files: appended bytes not written yet; null for a log that is never kept (see link_log).
    std::vector<unsigned char>* kept = nullptr;
    sqlite3_int64 kept_at = 0;      // where kept[0] goes in the file
    bool commit_page_next = false;  // the last bytes kept are a commit frame's header
    File* database = nullptr;       // log files: the main database file of the same connection
    File* log = nullptr;            // main database files: the log file of the same connection, while open
    const char* name = nullptr;     // main database files: the name opened with, their key in Databases
};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(f) + 1); }
File* ours(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

// Open main database files by the name SQLite opened them with. SQLite opens a connection's log with
// a name in the same allocation as its database's name (sqlite3_filename_database finds the latter),
// so the name pairs the two files of one connection, however many connections open the same path.
struct Databases {
    std::mutex mutex;
    std::unordered_map<const char*, File*> by_name;
};
Databases& databases() {
    static auto* d = new Databases();  // outlives connections closed at exit
    return *d;
}

// Keeps `log`'s appends only when its database file is known: the write lock is released there, which
// is what tells that a transaction is over. A log without one writes everything straight through.
void link_log(File* log, const char* name) {
    auto& d = databases();
    std::lock_guard lock(d.mutex);
    const auto found = d.by_name.find(sqlite3_filename_database(name));
    if (found == d.by_name.end() || found->second->log != nullptr) return;
    log->kept = new (std::nothrow) std::vector<unsigned char>();
    if (log->kept == nullptr) return;
    log->database = found->second;
    found->second->log = log;
}

void unlink_file(File* f) {
    auto& d = databases();
    std::lock_guard lock(d.mutex);
    if (f->database != nullptr) f->database->log = nullptr;
    if (f->log != nullptr) f->log->database = nullptr;
    if (f->name != nullptr) d.by_name.erase(f->name);
}

int flush(File* f) {
    if (f->kept == nullptr || f->kept->empty()) return SQLITE_OK;
    sqlite3_file* r = real(&f->base);
    int rc = SQLITE_OK;
    for (std::size_t at = 0; at < f->kept->size() && rc == SQLITE_OK; at += kMaxWrite) {
        const std::size_t n = std::min(kMaxWrite, f->kept->size() - at);
        rc = r->pMethods->xWrite(r, f->kept->data() + at, static_cast<int>(n), f->kept_at + static_cast<sqlite3_int64>(at));
    }
    // On failure the bytes are dropped too: SQLite fails the write that needed them, within their own
    // transaction, and the frames they held are never made visible.
    f->kept->clear();
    f->commit_page_next = false;
    return rc;
}

// Drops what a log keeps without writing it.
void forget(File* f) {
    if (f->kept != nullptr) f->kept->clear();
    f->commit_page_next = false;
}

std::uint32_t read_be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

int x_close(sqlite3_file* f) {
    File* file = ours(f);
    // Nothing a log still keeps here belongs to a commit (see x_shm_lock), and the connection holds no
    // write lock: it must not reach the file.
    delete file->kept;
    file->kept = nullptr;
    unlink_file(file);
    sqlite3_file* r = real(f);
    return r->pMethods != nullptr ? r->pMethods->xClose(r) : SQLITE_OK;
}

int x_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
    if (int rc = flush(ours(f)); rc != SQLITE_OK) return rc;
    return real(f)->pMethods->xRead(real(f), out, amount, offset);
}

int x_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    File* file = ours(f);
    sqlite3_file* r = real(f);
    if (file->kept == nullptr || file->database == nullptr) return r->pMethods->xWrite(r, data, amount, offset);
    auto& kept = *file->kept;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Anything but an append to what is kept goes to the file after it, in the order SQLite wrote.
    if (!kept.empty() && offset != file->kept_at + static_cast<sqlite3_int64>(kept.size())) {
        if (int rc = flush(file); rc != SQLITE_OK) return rc;
    }
    const bool commit_header = amount == kFrameHeader && read_be32(bytes + 4) != 0;
    if (kept.empty()) {
        // A run starts only at a frame header, and never at a commit frame's. A header may also be
        // written alone, when SQLite recomputes the checksums of frames it wrote over; each such write
        // follows a read of its frame and precedes the read of the next, which sends it, except the
        // last, the commit frame's, after which the commit is published: that one goes out at once.
        // Pages written over in place, the log's own header and anything else go straight out too.
        if (amount != kFrameHeader || commit_header) return r->pMethods->xWrite(r, data, amount, offset);
        file->kept_at = offset;
    }
    // An append to the run (a lone header is always sent before the next write). A commit frame's
    // header kept here is followed by its page, the transaction's last write before its commit is
    // published, and that write sends the whole run.
    const bool ends_commit = file->commit_page_next;
    file->commit_page_next = commit_header;
    kept.insert(kept.end(), bytes, bytes + amount);
    if (ends_commit || kept.size() >= kMaxKept) return flush(file);
    return SQLITE_OK;
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (int rc = flush(ours(f)); rc != SQLITE_OK) return rc;
    return real(f)->pMethods->xTruncate(real(f), size);
}

int x_sync(sqlite3_file* f, int flags) {
    if (int rc = flush(ours(f)); rc != SQLITE_OK) return rc;
    return real(f)->pMethods->xSync(real(f), flags);
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    if (int rc = flush(ours(f)); rc != SQLITE_OK) return rc;
    return real(f)->pMethods->xFileSize(real(f), size);
}

int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved_lock(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }

int x_file_control(sqlite3_file* f, int op, void* arg) {
    if (int rc = flush(ours(f)); rc != SQLITE_OK) return rc;
    return real(f)->pMethods->xFileControl(real(f), op, arg);
}

int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device_characteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }

int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    sqlite3_file* r = real(f);
    if (r->pMethods->iVersion < 2) return SQLITE_IOERR_SHMMAP;
    return r->pMethods->xShmMap(r, region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    sqlite3_file* r = real(f);
    if (r->pMethods->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
    // The log's write lock (the first lock byte) is given up, so the write transaction is over. Had it
    // committed, its commit frame's write sent everything kept, so what is kept now was appended by a
    // transaction that rolled back. Written later, it would land over frames that other connections
    // are free to append from now on.
    File* file = ours(f);
    if (offset == 0 && (flags & SQLITE_SHM_UNLOCK) != 0 && (flags & SQLITE_SHM_EXCLUSIVE) != 0 && file->log != nullptr)
        forget(file->log);
    return r->pMethods->xShmLock(r, offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) {
    sqlite3_file* r = real(f);
    if (r->pMethods->iVersion >= 2) r->pMethods->xShmBarrier(r);
}
int x_shm_unmap(sqlite3_file* f, int delete_flag) {
    sqlite3_file* r = real(f);
    if (r->pMethods->iVersion < 2) return SQLITE_OK;
    return r->pMethods->xShmUnmap(r, delete_flag);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    sqlite3_file* r = real(f);
    *out = nullptr;
    if (r->pMethods->iVersion < 3) return SQLITE_OK;
    if (int rc = flush(ours(f)); rc != SQLITE_OK) return rc;
    return r->pMethods->xFetch(r, offset, amount, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    sqlite3_file* r = real(f);
    if (r->pMethods->iVersion < 3) return SQLITE_OK;
    return r->pMethods->xUnfetch(r, offset, page);
}

const sqlite3_io_methods kMethods = {
    3,           x_close,        x_read,       x_write,      x_truncate,         x_sync,
    x_file_size, x_lock,         x_unlock,     x_check_reserved_lock, x_file_control, x_sector_size,
    x_device_characteristics,    x_shm_map,    x_shm_lock,   x_shm_barrier,      x_shm_unmap,
    x_fetch,     x_unfetch,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    File* file = ours(f);
    *file = File{};
    sqlite3_file* r = real(f);
    std::memset(r, 0, static_cast<std::size_t>(g_base->szOsFile));
    const int rc = g_base->xOpen(g_base, name, r, flags, out_flags);
    if (rc != SQLITE_OK) {
        if (r->pMethods != nullptr) r->pMethods->xClose(r);
        return rc;
    }
    if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0) {
        auto& d = databases();
        std::lock_guard lock(d.mutex);
        d.by_name[name] = file;
        file->name = name;
    }
    if (name != nullptr && (flags & SQLITE_OPEN_WAL) != 0) link_log(file, name);
    file->base.pMethods = &kMethods;
    return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_base->xDelete(g_base, name, sync_dir); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_base->xAccess(g_base, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_base->xFullPathname(g_base, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return g_base->xDlSym(g_base, handle, symbol); }
void x_dl_close(sqlite3_vfs*, void* handle) { g_base->xDlClose(g_base, handle); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int x_sleep(sqlite3_vfs*, int micros) { return g_base->xSleep(g_base, micros); }
int x_current_time(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) {
    return g_base->xGetLastError != nullptr ? g_base->xGetLastError(g_base, n, out) : 0;
}
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
    if (g_base->iVersion >= 2 && g_base->xCurrentTimeInt64 != nullptr) return g_base->xCurrentTimeInt64(g_base, out);
    double days = 0;
    const int rc = g_base->xCurrentTime(g_base, &days);
    *out = static_cast<sqlite3_int64>(days * 86400000.0);
    return rc;
}

const char* register_vfs() {
    g_base = sqlite3_vfs_find(nullptr);
    if (g_base == nullptr) return nullptr;
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_base->szOsFile;
    g_vfs.mxPathname = g_base->mxPathname;
    g_vfs.zName = kName;
    g_vfs.xOpen = x_open;
    g_vfs.xDelete = x_delete;
    g_vfs.xAccess = x_access;
    g_vfs.xFullPathname = x_full_pathname;
    g_vfs.xDlOpen = x_dl_open;
    g_vfs.xDlError = x_dl_error;
    g_vfs.xDlSym = x_dl_sym;
    g_vfs.xDlClose = x_dl_close;
    g_vfs.xRandomness = x_randomness;
    g_vfs.xSleep = x_sleep;
    g_vfs.xCurrentTime = x_current_time;
    g_vfs.xGetLastError = x_get_last_error;
    g_vfs.xCurrentTimeInt64 = x_current_time_int64;
    if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) return nullptr;
    return kName;
}

}  // namespace

const char* wal_vfs_name() {
    static const char* const name = register_vfs();
    return name;
}

}  // namespace kestro::sqlite

#include "core/storage/sqlite/wal_vfs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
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
    std::vector<unsigned char>* kept = nullptr;  // log files only: appended bytes not written yet
    sqlite3_int64 kept_at = 0;                   // where kept[0] goes in the file
    bool commit_page_next = false;               // the header just kept is a commit frame's
};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(f) + 1); }
File* ours(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

int flush(File* f) {
    if (f->kept == nullptr || f->kept->empty()) return SQLITE_OK;
    sqlite3_file* r = real(&f->base);
    int rc = SQLITE_OK;
    for (std::size_t at = 0; at < f->kept->size() && rc == SQLITE_OK; at += kMaxWrite) {
        const std::size_t n = std::min(kMaxWrite, f->kept->size() - at);
        rc = r->pMethods->xWrite(r, f->kept->data() + at, static_cast<int>(n), f->kept_at + static_cast<sqlite3_int64>(at));
    }
    // On failure the bytes are dropped too: SQLite fails the write that needed them, and the frames
    // they held are never made visible; the next commit writes over them.
    f->kept->clear();
    f->commit_page_next = false;
    return rc;
}

std::uint32_t read_be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

int x_close(sqlite3_file* f) {
    File* file = ours(f);
    const int flushed = flush(file);
    sqlite3_file* r = real(f);
    const int closed = r->pMethods != nullptr ? r->pMethods->xClose(r) : SQLITE_OK;
    delete file->kept;
    file->kept = nullptr;
    return flushed != SQLITE_OK ? flushed : closed;
}

int x_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
    if (int rc = flush(ours(f)); rc != SQLITE_OK) return rc;
    return real(f)->pMethods->xRead(real(f), out, amount, offset);
}

int x_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    File* file = ours(f);
    if (file->kept == nullptr) return real(f)->pMethods->xWrite(real(f), data, amount, offset);
    auto& kept = *file->kept;
    if (!kept.empty() && offset != file->kept_at + static_cast<sqlite3_int64>(kept.size())) {
        if (int rc = flush(file); rc != SQLITE_OK) return rc;
    }
    if (kept.empty()) file->kept_at = offset;
    const auto* bytes = static_cast<const unsigned char*>(data);
    const bool ends_commit = file->commit_page_next;
    file->commit_page_next = amount == kFrameHeader && read_be32(bytes + 4) != 0;
    kept.insert(kept.end(), bytes, bytes + amount);
    // The commit frame's page is the transaction's last write before SQLite publishes it to readers.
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
    file->base.pMethods = nullptr;
    file->kept = nullptr;
    file->kept_at = 0;
    file->commit_page_next = false;
    sqlite3_file* r = real(f);
    std::memset(r, 0, static_cast<std::size_t>(g_base->szOsFile));
    const int rc = g_base->xOpen(g_base, name, r, flags, out_flags);
    if (rc != SQLITE_OK) {
        if (r->pMethods != nullptr) r->pMethods->xClose(r);
        return rc;
    }
    if ((flags & SQLITE_OPEN_WAL) != 0) file->kept = new (std::nothrow) std::vector<unsigned char>();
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

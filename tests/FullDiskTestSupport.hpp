#pragma once

// A stand-in for a disk that fills up, under SQLite: once installed it is
// the process's default file system layer over the real one, and while
// `FullDisk::set(true)` holds, every write to a database file (its pages, its
// WAL) fails as write(2) does with ENOSPC, which SQLite reports as
// SQLITE_FULL. Reads, locks and everything else go through unchanged, so a
// database opened before the disk filled stays readable and takes writes
// again once it has room.
//
//     FullDisk::install();          // before the database opens
//     FullDisk::set(true);          // no room
//     ...
//     FullDisk::set(false);         // room again

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace vyre::testing {

class FullDisk {
public:
    static void install() {
        static const bool installed = [] {
            real() = sqlite3_vfs_find(nullptr);
            if (!real()) throw std::runtime_error("no SQLite file system to stand over");
            static sqlite3_vfs vfs = *real();
            vfs.pNext = nullptr;
            vfs.zName = "vyre-full-disk";
            vfs.szOsFile = static_cast<int>(sizeof(File)) + real()->szOsFile;
            vfs.pAppData = nullptr;
            vfs.xOpen = open;
            vfs.xDelete = [](sqlite3_vfs*, const char* name, int sync) { return real()->xDelete(real(), name, sync); };
            vfs.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
                return real()->xAccess(real(), name, flags, out);
            };
            vfs.xFullPathname = [](sqlite3_vfs*, const char* name, int size, char* out) {
                return real()->xFullPathname(real(), name, size, out);
            };
            vfs.xDlOpen = [](sqlite3_vfs*, const char* name) { return real()->xDlOpen(real(), name); };
            vfs.xDlError = [](sqlite3_vfs*, int size, char* out) { real()->xDlError(real(), size, out); };
            vfs.xDlSym = [](sqlite3_vfs*, void* handle, const char* name) { return real()->xDlSym(real(), handle, name); };
            vfs.xDlClose = [](sqlite3_vfs*, void* handle) { real()->xDlClose(real(), handle); };
            vfs.xRandomness = [](sqlite3_vfs*, int size, char* out) { return real()->xRandomness(real(), size, out); };
            vfs.xSleep = [](sqlite3_vfs*, int microseconds) { return real()->xSleep(real(), microseconds); };
            vfs.xCurrentTime = [](sqlite3_vfs*, double* now) { return real()->xCurrentTime(real(), now); };
            vfs.xGetLastError = [](sqlite3_vfs*, int size, char* out) { return real()->xGetLastError(real(), size, out); };
            vfs.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* now) {
                return real()->xCurrentTimeInt64(real(), now);
            };
            vfs.xSetSystemCall = [](sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
                return real()->xSetSystemCall(real(), name, call);
            };
            vfs.xGetSystemCall = [](sqlite3_vfs*, const char* name) { return real()->xGetSystemCall(real(), name); };
            vfs.xNextSystemCall = [](sqlite3_vfs*, const char* name) { return real()->xNextSystemCall(real(), name); };
            if (sqlite3_vfs_register(&vfs, 1) != SQLITE_OK) throw std::runtime_error("the stand-in did not register");
            return true;
        }();
        (void)installed;
    }

    static void set(bool full) { isFull().store(full); }

private:
    // The file the real layer opened lies right after this header.
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
    };

    static sqlite3_vfs*& real() {
        static sqlite3_vfs* vfs = nullptr;
        return vfs;
    }
    static std::atomic<bool>& isFull() {
        static std::atomic<bool> full{false};
        return full;
    }
    static sqlite3_file* inner(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
        auto* shim = reinterpret_cast<File*>(file);
        shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
        const int rc = real()->xOpen(real(), name, shim->real, flags, outFlags);
        shim->base.pMethods = shim->real->pMethods ? &methods() : nullptr;
        return rc;
    }

    static const sqlite3_io_methods& methods() {
        static const sqlite3_io_methods table = [] {
            sqlite3_io_methods m{};
            m.iVersion = 3;
            m.xClose = [](sqlite3_file* f) { return inner(f)->pMethods->xClose(inner(f)); };
            m.xRead = [](sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
                return inner(f)->pMethods->xRead(inner(f), out, amount, offset);
            };
            m.xWrite = [](sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
                if (isFull().load()) return SQLITE_FULL;
                return inner(f)->pMethods->xWrite(inner(f), data, amount, offset);
            };
            m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { return inner(f)->pMethods->xTruncate(inner(f), size); };
            m.xSync = [](sqlite3_file* f, int flags) { return inner(f)->pMethods->xSync(inner(f), flags); };
            m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) { return inner(f)->pMethods->xFileSize(inner(f), size); };
            m.xLock = [](sqlite3_file* f, int level) { return inner(f)->pMethods->xLock(inner(f), level); };
            m.xUnlock = [](sqlite3_file* f, int level) { return inner(f)->pMethods->xUnlock(inner(f), level); };
            m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
                return inner(f)->pMethods->xCheckReservedLock(inner(f), out);
            };
            m.xFileControl = [](sqlite3_file* f, int op, void* argument) {
                // Growing a file ahead of its writes is a write too.
                if (op == SQLITE_FCNTL_SIZE_HINT && isFull().load()) return SQLITE_FULL;
                return inner(f)->pMethods->xFileControl(inner(f), op, argument);
            };
            m.xSectorSize = [](sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); };
            m.xDeviceCharacteristics = [](sqlite3_file* f) {
                return inner(f)->pMethods->xDeviceCharacteristics(inner(f));
            };
            m.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
                return inner(f)->pMethods->xShmMap(inner(f), region, size, extend, out);
            };
            m.xShmLock = [](sqlite3_file* f, int offset, int count, int flags) {
                return inner(f)->pMethods->xShmLock(inner(f), offset, count, flags);
            };
            m.xShmBarrier = [](sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); };
            m.xShmUnmap = [](sqlite3_file* f, int remove) { return inner(f)->pMethods->xShmUnmap(inner(f), remove); };
            m.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
                return inner(f)->pMethods->xFetch(inner(f), offset, amount, out);
            };
            m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
                return inner(f)->pMethods->xUnfetch(inner(f), offset, page);
            };
            return m;
        }();
        return table;
    }
};

}  // namespace vyre::testing

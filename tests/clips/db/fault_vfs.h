#pragma once
// A SQLite VFS named "faulty" that passes everything to the default VFS but
// fails a chosen number of reads with SQLITE_IOERR_READ (the engine then
// reports "disk I/O error"). Only reads past the first page fail, so opening
// a connection and reading its header and pragmas still work while reading
// table data does not. Open with "file:<path>?vfs=faulty".
// fail_first_read_of aims the failure at one statement of an operation: the
// first data read after that statement starts fails, once. With
// `drop_clean_pages`, the connection's clean cached pages are released as
// that statement starts, so a statement late in a transaction (whose pages
// an earlier one read) reads from the file again and meets the failure.

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include <sqlite3.h>

namespace db_test {

class FaultVfs {
public:
    static FaultVfs& instance() {
        static FaultVfs v;
        return v;
    }
    // The next `n` reads beyond the first page fail.
    void fail_next_data_reads(int n) { m_fail.store(n); }
    int pending_failures() const { return m_fail.load(); }
    static const char* name() { return "faulty"; }

    // The first data read after the next statement on `db` whose SQL starts
    // with `prefix` begins fails, once. The connection must be cold (just
    // opened) for the statement to read at all: warm pages come from its
    // cache. A reopened connection carries no trigger.
    void fail_first_read_of(sqlite3* db, std::string prefix, bool drop_clean_pages = false) {
        {
            std::lock_guard lk(m_trigger_mu);
            m_trigger = std::move(prefix);
            m_drop_clean_pages = drop_clean_pages;
        }
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &FaultVfs::on_statement, this);
    }

private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;  // lives right after this struct
    };

    FaultVfs() {
        m_real = sqlite3_vfs_find(nullptr);
        m_vfs = *m_real;
        m_vfs.zName = name();
        m_vfs.szOsFile = static_cast<int>(sizeof(File)) + m_real->szOsFile;
        m_vfs.pNext = nullptr;
        m_vfs.xOpen = &FaultVfs::x_open;
        std::memset(&m_methods, 0, sizeof m_methods);
        m_methods.iVersion = 1;
        m_methods.xClose = [](sqlite3_file* f) {
            auto* p = reinterpret_cast<File*>(f);
            int rc = p->real->pMethods ? p->real->pMethods->xClose(p->real) : SQLITE_OK;
            return rc;
        };
        m_methods.xRead = [](sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
            auto* p = reinterpret_cast<File*>(f);
            auto& self = instance();
            if (off >= 4096) {
                int left = self.m_fail.load();
                while (left > 0 && !self.m_fail.compare_exchange_weak(left, left - 1)) {}
                if (left > 0) return SQLITE_IOERR_READ;
            }
            return p->real->pMethods->xRead(p->real, buf, n, off);
        };
        m_methods.xWrite = [](sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
            auto* p = reinterpret_cast<File*>(f);
            return p->real->pMethods->xWrite(p->real, buf, n, off);
        };
        m_methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
            auto* p = reinterpret_cast<File*>(f);
            return p->real->pMethods->xTruncate(p->real, size);
        };
        m_methods.xSync = [](sqlite3_file* f, int flags) {
            auto* p = reinterpret_cast<File*>(f);
            return p->real->pMethods->xSync(p->real, flags);
        };
        m_methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
            auto* p = reinterpret_cast<File*>(f);
            return p->real->pMethods->xFileSize(p->real, size);
        };
        m_methods.xLock = [](sqlite3_file* f, int level) {
            auto* p = reinterpret_cast<File*>(f);
            return p->real->pMethods->xLock(p->real, level);
        };
        m_methods.xUnlock = [](sqlite3_file* f, int level) {
            auto* p = reinterpret_cast<File*>(f);
            return p->real->pMethods->xUnlock(p->real, level);
        };
        m_methods.xCheckReservedLock = [](sqlite3_file* f, int* out) {
            auto* p = reinterpret_cast<File*>(f);
            return p->real->pMethods->xCheckReservedLock(p->real, out);
        };
        m_methods.xFileControl = [](sqlite3_file* f, int op, void* arg) {
            auto* p = reinterpret_cast<File*>(f);
            return p->real->pMethods->xFileControl(p->real, op, arg);
        };
        m_methods.xSectorSize = [](sqlite3_file* f) {
            auto* p = reinterpret_cast<File*>(f);
            return p->real->pMethods->xSectorSize(p->real);
        };
        m_methods.xDeviceCharacteristics = [](sqlite3_file* f) {
            auto* p = reinterpret_cast<File*>(f);
            return p->real->pMethods->xDeviceCharacteristics(p->real);
        };
        sqlite3_vfs_register(&m_vfs, 0);
    }

    static int x_open(sqlite3_vfs*, sqlite3_filename zName, sqlite3_file* f, int flags, int* out_flags) {
        auto& self = instance();
        auto* p = reinterpret_cast<File*>(f);
        p->real = reinterpret_cast<sqlite3_file*>(p + 1);
        int rc = self.m_real->xOpen(self.m_real, zName, p->real, flags, out_flags);
        // Our methods only when the real file opened; SQLite then calls close.
        p->base.pMethods = p->real->pMethods ? &self.m_methods : nullptr;
        return rc;
    }

    static int on_statement(unsigned, void* ctx, void* stmt, void*) {
        auto* self = static_cast<FaultVfs*>(ctx);
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        std::lock_guard lk(self->m_trigger_mu);
        if (sql && !self->m_trigger.empty() && std::strncmp(sql, self->m_trigger.c_str(), self->m_trigger.size()) == 0) {
            self->m_trigger.clear();
            if (self->m_drop_clean_pages) sqlite3_db_release_memory(sqlite3_db_handle(static_cast<sqlite3_stmt*>(stmt)));
            self->m_fail.store(1);
        }
        return 0;
    }

    sqlite3_vfs* m_real;
    sqlite3_vfs m_vfs;
    sqlite3_io_methods m_methods;
    std::atomic<int> m_fail{0};
    std::mutex m_trigger_mu;
    std::string m_trigger;
    bool m_drop_clean_pages = false;
};

}  // namespace db_test

// Administration: database maintenance (archive and restore, create, drop,
// reindex, restructure, descriptions, the log), server parameters, engine
// statistics, client SQL with cursors and bookmarks, and the built-in
// extension packages.
#include <fcntl.h>
#include <sys/stat.h>
#include <sodium.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <set>
#include <thread>

#include "records.h"

namespace zrs {
namespace {

using zr::wire::Opcode;

constexpr std::int32_t Op(Opcode o) { return static_cast<std::int32_t>(o); }

// In bytes. PrintableValue applies it to parameter values and CreateDatabase to descriptions.
constexpr std::size_t kMaxParamValue = 255;
// What SqlGetResultText adds to a result's text: "(N rows, more not kept)"
// and the terminator.
constexpr std::size_t kResultSlack = 64;
// Cursors and bookmarks one connection keeps at once, and the SQL results its
// cursors keep alive besides the current one: each result may be 16 MiB.
constexpr std::size_t kMaxCursors = 4096;
// At the limit a new entry is refused with ServerTooLarge. NextFreeId relies on such limits: its
// search ends because far fewer ids are in use than there are positive 32-bit numbers.
constexpr std::size_t kMaxBookmarks = 4096;
// 67108864 bytes. CursorCreate counts the current result too, so four results of just under 16 MiB
// fit and a fifth is refused.
constexpr std::size_t kMaxCursorResultBytes = std::size_t{64} << 20;
// Includes the NUL: EngineStatistic cuts its text to one byte less.
constexpr std::size_t kStatisticSize = EngineStatisticBufferSize;

// --- Rules ----------------------------------------------------------------------------

bool RequireAdmin(Context& ctx, Reply& r) {
    // After a false return the reply already holds ServerDenied, so the handler just returns.
    // Handlers call this first, before they read the payload.
    if (ctx.session.admin) return true;
    r.status = ServerDenied;
    return false;
}

// "data/live.db" gives "live.db"; a path without a slash comes back whole. Replies that name the
// store use this, so they leave out its folder.
std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file a client names: a plain name inside the server's folder, never the
// live data file or its companions. The full path, or empty when refused.
std::string FolderFile(const Config& config, const std::string& name) {
    // Without a configured folder each name is refused. The leading-dot test covers "." and ".."
    // as well, and with the separator test below it keeps the path directly inside the folder.
    if (config.folder.empty() || name.empty() || name.size() > 255 || name[0] == '.') return {};
    for (char c : name) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative there,
        // compare below 0x20 and make UTF-8 names fail.
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return {};
    }
    if (!config.dataFile.empty()) {
        const std::string live = BaseName(config.dataFile);
        // For a data file live.db this refuses live.db, live.db-wal and so on. It compares names
        // only; OpenArchive also compares inodes.
        for (const char* suffix : {"", "-wal", "-shm", "-journal", "-lock"}) {
            if (name == live + suffix) return {};
        }
    }
    return config.folder + "/" + name;
}

std::string Decimal(std::int64_t v) { return std::to_string(v); }

// Accepts digits with an optional leading minus, no blanks and no plus sign. The limit of 18
// characters keeps std::stoll in range, as eighteen nines are below 2^63. `out` is also written
// when the number lies outside low..high, so use it only after a true return.
bool ParseInt(const std::string& text, std::int64_t low, std::int64_t high, std::int64_t& out) {
    if (text.empty() || text.size() > 18) return false;
    std::size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    for (std::size_t j = i; j < text.size(); ++j) {
        if (text[j] < '0' || text[j] > '9') return false;
    }
    out = std::stoll(text);
    return out >= low && out <= high;
}

// Checks nothing itself: SetServerParam has checked what a client sent, and ArchiveDb passes a
// name that FolderFile accepted.
std::int32_t SetParam(Store& store, const std::string& name, const std::string& value) {
    Stmt s = store.Prepare("INSERT OR REPLACE INTO zr_params(name, value) VALUES(?, ?)");
    s.Bind(1, name).Bind(2, value);
    return StatusOf(s.Step());
}

// `records` and `bytes` are computed from the records on each call of FiguresOf; the other three
// are stored columns of the database's row.
struct DbFigures {
    std::int64_t records = 0;
    std::int64_t bytes = 0;
    std::int64_t created = 0;
    std::int64_t changed = 0;
    std::string description;
};

// One statement fetches all five figures, so they describe one state of the store. sum() over no
// rows is NULL, which coalesce turns into 0 for an empty database. The outer row comes from
// zr_databases, so getting no row means the database itself is gone.
std::int32_t FiguresOf(Store& store, const Db& db, DbFigures& f) {
    Stmt s = store.Prepare(
        "SELECT (SELECT count(*) FROM zr_records WHERE db=?1), (SELECT coalesce(sum(length(data)), 0) FROM "
        "zr_records WHERE db=?1), created, changed, description FROM zr_databases WHERE id=?1");
    s.Bind(1, db.id);
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return ServerNotFound;
    if (rc != SQLITE_ROW) return StatusOf(rc);
    f = {s.Int(0), s.Int(1), s.Int(2), s.Int(3), s.Text(4)};
    return 0;
}

// --- Maintenance ------------------------------------------------------------------------

// Copies one whole database into another with SQLite's backup interface,
// waiting while the destination is busy.
int Backup(sqlite3* to, sqlite3* from) {
    // SQLite records a failed init on the destination connection, so the error code is read there.
    sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
    if (!b) return sqlite3_errcode(to);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int rc;
    // -1 asks for all remaining pages, so one step normally finishes the copy with SQLITE_DONE.
    // Busy and locked are retried every 10 ms; after 30 seconds the loop gives up with that code
    // in rc.
    while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Needed on success and failure alike: it releases the backup object and rolls back an
    // unfinished copy. Its result counts only after SQLITE_DONE; otherwise the step's error is the
    // one to report.
    const int finish = sqlite3_backup_finish(b);
    return rc == SQLITE_DONE ? finish : rc;
}

// The name changes once a second, so a second archive within that second finds the file there and
// gets ServerExists. gmtime_r fills a local struct, whereas gmtime would share one between the
// worker threads.
std::string ArchiveName() {
    char text[64];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "zurireziz-%Y%m%d-%H%M%S.archive", &utc);
    return text;
}

// Writes the whole store to a new file in the folder: the one the parameter
// "archive" names, or one named after the time. An existing file is never
// overwritten (ServerExists).
void ArchiveDb(Context& ctx, const Request&, Reply& r) {
    if (!RequireAdmin(ctx, r)) return;
    // FolderFile checks even a stored name, because after a restore this parameter comes from the
    // archive's zr_params and not through SetServerParam.
    std::string name = GetParam(ctx.store, "archive");
    if (name.empty()) name = ArchiveName();
    const std::string path = FolderFile(ctx.config, name);
    if (path.empty()) return Refuse(r, ServerDenied);
    // O_EXCL makes the test for an existing file and its creation one step. The file is then
    // closed and reopened by SQLite, which takes an empty file for an empty database and, without
    // the create flag, would not make a new one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        r.status = errno == EEXIST ? ServerExists : ServerStoreError;
        return;
    }
    ::close(fd);
    sqlite3* archive = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &archive, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc == SQLITE_OK) rc = Backup(archive, ctx.store.Db());
    // Also runs after a failed open, since SQLite usually hands out a handle even then.
    sqlite3_close(archive);
    // A partial file left behind would look like an archive, and O_EXCL would block its name next
    // time.
    if (rc != SQLITE_OK) {
        ::unlink(path.c_str());
        r.status = ServerStoreError;
        return;
    }
    // Readable through GetServerParam, while SetServerParam does not accept this name. The copy is
    // already finished, so the archive itself holds the previous value.
    SetParam(ctx.store, "archive.last", name);
}

// The file and inode of an open descriptor or a path.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens the archive a client named, read only: a regular file reached
// without following a link, not the live store or one of its companions,
// with the server's own schema and nothing the server does not make.
// ServerNotFound, ServerDenied (a link, the live store, no right to read)
// or ServerMalformed otherwise.
std::int32_t OpenArchive(Context& ctx, const std::string& path, sqlite3*& archive) {
    // With O_NOFOLLOW a link fails with ELOOP, and O_NONBLOCK keeps the open from hanging on a
    // pipe that has no writer. The descriptor serves only to identify the file; SQLite opens the
    // path itself further down.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ServerNotFound : errno == ELOOP || errno == EACCES ? ServerDenied
                                                                                             : ServerMalformed;
    struct stat file {};
    const bool regular = ::fstat(fd, &file) == 0 && S_ISREG(file.st_mode);
    ::close(fd);
    if (!regular) return ServerMalformed;
    if (!ctx.config.dataFile.empty()) {
        // Comparing device and inode recognises the live store under a hard link of another name.
        // A companion that does not exist fails stat and is passed over.
        for (const char* suffix : {"", "-wal", "-shm", "-journal", "-lock"}) {
            struct stat live {};
            if (::stat((ctx.config.dataFile + suffix).c_str(), &live) == 0 && SameFile(live, file)) return ServerDenied;
        }
    }
    // From here on `archive` can be set even when this function fails, so RestoreArchive closes it
    // on both outcomes. After the earlier returns it is null, which sqlite3_close accepts.
    int rc = sqlite3_open_v2(path.c_str(), &archive, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) return ServerMalformed;
    // Both settings precede the first query. Defensive mode disables SQL features that can corrupt
    // the file, and switching trusted schema off stops views and triggers in the archive from
    // calling functions not marked innocuous.
    sqlite3_db_config(archive, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(archive, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Still the file that was looked at.
    struct stat now {};
    // The path has been opened twice by now. If another file took its place in between, the checks
    // above were made on a different one.
    if (::lstat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || !SameFile(now, file)) return ServerDenied;
    std::string why;
    if (CheckArchiveSchema(archive, why) != SQLITE_OK) return ServerMalformed;
    sqlite3_stmt* s = nullptr;
    bool ours = false;
    // A missing table, a missing row and a value other than "1" all leave `ours` false. The text
    // is compared before the finalize, which ends the life of SQLite's pointer.
    if (sqlite3_prepare_v2(archive, "SELECT value FROM zr_meta WHERE name='schema'", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
        const unsigned char* v = sqlite3_column_text(s, 0);
        ours = v && std::string(reinterpret_cast<const char*>(v)) == "1";
    }
    sqlite3_finalize(s);
    if (!ours) return ServerMalformed;
    s = nullptr;
    bool intact = false;
    // quick_check returns the single row "ok" when it finds nothing, otherwise rows that describe
    // problems, so the first row decides.
    if (sqlite3_prepare_v2(archive, "PRAGMA quick_check", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
        const unsigned char* v = sqlite3_column_text(s, 0);
        intact = v && std::string(reinterpret_cast<const char*>(v)) == "ok";
    }
    sqlite3_finalize(s);
    return intact ? 0 : ServerMalformed;
}

// Replaces the whole store with an archive's content.
void RestoreArchive(Context& ctx, const Request& q, Reply& r) {
    if (!RequireAdmin(ctx, r)) return;
    std::vector<std::string> texts;
    if (!SplitTexts(q.payload, 1, texts)) return Refuse(r, ServerMalformed);
    const std::string path = FolderFile(ctx.config, texts[0]);
    if (path.empty()) return Refuse(r, ServerDenied);
    sqlite3* archive = nullptr;
    if ((r.status = OpenArchive(ctx, path, archive)) != 0) {
        sqlite3_close(archive);
        return;
    }
    // Numbers given since the archive was made are not given again.
    std::int64_t highest[kIdKinds] = {};
    // Must come before Backup, which overwrites the tables these numbers are read from. If the
    // store had reached number 50 and the archive 30, then 31 to 50 stay unused after the restore.
    if (HighestIds(ctx.store, highest) != SQLITE_OK) {
        sqlite3_close(archive);
        return Refuse(r, ServerStoreError);
    }
    const int rc = Backup(ctx.store.Db(), archive);
    sqlite3_close(archive);
    if (rc != SQLITE_OK) return Refuse(r, ServerStoreError);
    // Follows directly on the copy: the content is replaced whether or not the clean-up below
    // succeeds, and numbers held by sessions belong to the old store from now on.
    ctx.registry.StoreReplaced();
    r.status = InWriteTransaction(ctx.store, [&]() -> std::int32_t {
        int rc2 = KeepHighestIds(ctx.store, highest);
        // Chunks go first, because the subquery needs the zr_blobs rows that the next statement
        // deletes.
        if (rc2 == SQLITE_OK) rc2 = ctx.store.Exec("DELETE FROM zr_chunks WHERE blob IN (SELECT id FROM zr_blobs WHERE state<>0)");
        if (rc2 == SQLITE_OK) rc2 = ctx.store.Exec("DELETE FROM zr_blobs WHERE state<>0");
        return StatusOf(rc2);
    });
}

// The payload holds the name, the key length in decimal and the description. An empty key length
// keeps kDefaultKeyLength; any other must lie between 1 and kMaxKeyLength.
void CreateDatabase(Context& ctx, const Request& q, Reply& r) {
    if (!RequireAdmin(ctx, r)) return;
    std::vector<std::string> t;
    std::int64_t keyLength = kDefaultKeyLength;
    if (!SplitTexts(q.payload, 3, t) || !ValidName(t[0]) ||
        (!t[1].empty() && !ParseInt(t[1], 1, kMaxKeyLength, keyLength)) || t[2].size() > kMaxParamValue) {
        r.status = ServerMalformed;
        return;
    }
    Db db;
    r.status = CreateDb(ctx.store, t[0], static_cast<int>(keyLength), t[2], db);
}

void DropDatabase(Context& ctx, const Request& q, Reply& r) {
    if (!RequireAdmin(ctx, r)) return;
    std::vector<std::string> t;
    if (!SplitTexts(q.payload, 1, t)) return Refuse(r, ServerMalformed);
    Db db;
    if ((r.status = DbByName(ctx.store, t[0], db)) != 0) return;
    // One transaction covers both deletes, so a failure of the second does not leave a database
    // stripped of its records. A DELETE returns no rows, hence SQLITE_DONE is its success code.
    r.status = InWriteTransaction(ctx.store, [&]() -> std::int32_t {
        Stmt records = ctx.store.Prepare("DELETE FROM zr_records WHERE db=?");
        records.Bind(1, db.id);
        int rc = records.Step();
        if (rc != SQLITE_DONE) return StatusOf(rc);
        Stmt row = ctx.store.Prepare("DELETE FROM zr_databases WHERE id=?");
        row.Bind(1, db.id);
        return StatusOf(row.Step());
    });
    // Only after the commit: when the delete fails, the database is still there and its locks must
    // hold.
    if (r.status == 0) ctx.registry.DropLocksOf(db.id);
}

// A tablespace is a blob area made ahead of use.
void CreateTablespace(Context& ctx, const Request& q, Reply& r) {
    if (!RequireAdmin(ctx, r)) return;
    std::vector<std::string> t;
    if (!SplitTexts(q.payload, 1, t) || !ValidName(t[0])) return Refuse(r, ServerMalformed);
    std::int64_t area;
    // NewArea needs a place for the id, but the reply carries only the status.
    r.status = NewArea(ctx.store, t[0], area);
}

// Rebuilds the keys of database a (opened under that number), or of every
// database for -1, from the records themselves, then the index.
void Reindex(Context& ctx, const Request& q, Reply& r) {
    if (!RequireAdmin(ctx, r)) return;
    std::vector<Db> dbs;
    if (q.header.param1 == -1) {
        // The list is read to its end before the write transaction begins, so no SELECT is still
        // walking zr_databases while keys are rewritten.
        Stmt s = ctx.store.Prepare("SELECT id, key_length FROM zr_databases");
        while (s.Step() == SQLITE_ROW) dbs.push_back(Db{s.Int(0), static_cast<int>(s.Int(1)), {}});
    } else {
        Db db;
        if ((r.status = OpenedDb(ctx, q.header.param1, db)) != 0) return;
        dbs.push_back(db);
    }
    // All databases share one transaction: if one fails, the keys already rebuilt for the others
    // are rolled back too. SetKeyLength is given the length each database already has, so only the
    // keys are made anew.
    r.status = InWriteTransaction(ctx.store, [&]() -> std::int32_t {
        for (const Db& db : dbs) {
            const std::int32_t status = SetKeyLength(ctx.store, db.id, db.keyLength);
            if (status != 0) return status;
        }
        return StatusOf(ctx.store.Exec("REINDEX zr_records"));
    });
}

// Sets the creation and change times (decimal seconds since 1970; an empty
// text keeps the time) of the database named by the first text.
void RestoreTimestamps(Context& ctx, const Request& q, Reply& r) {
    if (!RequireAdmin(ctx, r)) return;
    std::vector<std::string> t;
    std::int64_t created = 0, changed = 0;
    // INT64_MAX / 2 is more than 18 characters can express, so the upper limit never decides: any
    // non-negative number that ParseInt can read passes.
    if (!SplitTexts(q.payload, 3, t) || (!t[1].empty() && !ParseInt(t[1], 0, INT64_MAX / 2, created)) ||
        (!t[2].empty() && !ParseInt(t[2], 0, INT64_MAX / 2, changed))) {
        r.status = ServerMalformed;
        return;
    }
    Db db;
    if ((r.status = DbByName(ctx.store, t[0], db)) != 0) return;
    Stmt s = ctx.store.Prepare(
        "UPDATE zr_databases SET created=coalesce(?, created), changed=coalesce(?, changed) WHERE id=?");
    // A bound NULL makes coalesce fall back on the column's present value. The texts "stock",
    // "100" and "" set created to 100 and leave changed as it was.
    if (t[1].empty()) s.BindNull(1); else s.Bind(1, created);
    if (t[2].empty()) s.BindNull(2); else s.Bind(2, changed);
    s.Bind(3, db.id);
    r.status = StatusOf(s.Step());
}

// New key length (i32 payload) for the named database, or for all of them.
void Restructure(Context& ctx, const Request& q, Reply& r) {
    if (!RequireAdmin(ctx, r)) return;
    const Bytes& p = q.payload.InMemoryBytes();
    std::string name;
    std::size_t at = 0;
    // With param1 0 the payload is a name, its NUL and the key length; with -1 it is the key
    // length alone. For the name "abc" the NUL is at index 3, so `at` becomes 4 and the payload
    // must have 8 bytes.
    if (q.header.param1 == 0) {
        const auto end = std::find(p.begin(), p.end(), std::uint8_t{0});
        if (end == p.end()) return Refuse(r, ServerMalformed);
        name.assign(p.begin(), end);
        at = static_cast<std::size_t>(end - p.begin()) + 1;
    } else if (q.header.param1 != -1) {
        r.status = ServerMalformed;
        return;
    }
    // `at` is 0 or just past a NUL that was found, so it is at most p.size() and the unsigned
    // subtraction cannot wrap. Extra bytes are refused as well as missing ones.
    if (p.size() - at != 4) return Refuse(r, ServerMalformed);
    const std::int32_t keyLength = GetI32(p.data() + at);
    if (keyLength < 1 || keyLength > kMaxKeyLength) return Refuse(r, ServerMalformed);
    std::vector<Db> dbs;
    if (!name.empty()) {
        Db db;
        if ((r.status = DbByName(ctx.store, name, db)) != 0) return;
        dbs.push_back(db);
    } else {
        Stmt s = ctx.store.Prepare("SELECT id, key_length FROM zr_databases");
        while (s.Step() == SQLITE_ROW) dbs.push_back(Db{s.Int(0), static_cast<int>(s.Int(1)), {}});
    }
    r.status = ChangeKeyLengths(ctx, dbs, keyLength);
}

// Level a, code b, source text, message text.
void WriteDbLog(Context& ctx, const Request& q, Reply& r) {
    std::vector<std::string> t;
    if (!SplitTexts(q.payload, 2, t)) return Refuse(r, ServerMalformed);
    Stmt s = ctx.store.Prepare(
        "INSERT INTO zr_log(time, level, code, source, message, account) VALUES(?, ?, ?, ?, ?, ?)");
    // Time and account are taken from the server and the session, so the client decides only
    // level, code, source and message. ServerLog reads these rows back.
    s.Bind(1, NowSeconds()).Bind(2, q.header.param1).Bind(3, q.header.param2).Bind(4, t[0]).Bind(5, t[1]);
    s.Bind(6, ctx.session.account);
    r.status = StatusOf(s.Step());
}

// --- Descriptions -------------------------------------------------------------------------

void GetDbDescription(Context& ctx, const Request& q, Reply& r) {
    Db db;
    // Finds the database by the number this session opened it under; GetV3FileInfo and
    // GetAllBinaryDescriptor go by name and need no open first.
    if ((r.status = OpenedDb(ctx, q.header.param1, db)) != 0) return;
    DbFigures f;
    if ((r.status = FiguresOf(ctx.store, db, f)) != 0) return;
    r.payload = TextBlock("name=" + db.name + "\nkeyLength=" + Decimal(db.keyLength) + "\nrecords=" +
                          Decimal(f.records) + "\nbytes=" + Decimal(f.bytes) + "\ncreated=" + Decimal(f.created) +
                          "\nchanged=" + Decimal(f.changed) + "\ndescription=" + f.description + "\n");
}

void GetCompanyDataFile(Context& ctx, const Request&, Reply& r) {
    std::int64_t databases = 0, areas = 0, blobs = 0;
    {
        // As subqueries of one statement the three counts come from the same state of the store.
        // Only blobs with state 0 are counted.
        Stmt s = ctx.store.Prepare(
            "SELECT (SELECT count(*) FROM zr_databases), (SELECT count(*) FROM zr_areas), "
            "(SELECT count(*) FROM zr_blobs WHERE state=0)");
        if (s.Step() == SQLITE_ROW) {
            databases = s.Int(0);
            areas = s.Int(1);
            blobs = s.Int(2);
        }
    }
    r.payload = TextBlock(std::string("server=zurireziz-server\nversion=") + ZR_SERVER_VERSION_TEXT +
                          "\nstore=" + (ctx.config.dataFile.empty() ? "memory" : BaseName(ctx.config.dataFile)) +
                          "\ndatabases=" + Decimal(databases) + "\nareas=" + Decimal(areas) +
                          "\nblobs=" + Decimal(blobs) + "\n");
}

// Database name, blob area name: param1 the database's records, param2 its
// key length, param3 the area's blobs. An empty name leaves its words 0.
void GetV3FileInfo(Context& ctx, const Request& q, Reply& r) {
    std::vector<std::string> t;
    if (!SplitTexts(q.payload, 2, t)) return Refuse(r, ServerMalformed);
    if (!t[0].empty()) {
        Db db;
        DbFigures f;
        // FiguresOf runs only if DbByName returned 0, so r.status holds the status of whichever
        // call failed.
        if ((r.status = DbByName(ctx.store, t[0], db)) != 0 || (r.status = FiguresOf(ctx.store, db, f)) != 0) return;
        // The reply's words have 32 bits: a larger count is sent as 2147483647 instead of
        // wrapping.
        r.param1 = static_cast<std::int32_t>(std::min<std::int64_t>(f.records, INT32_MAX));
        r.param2 = db.keyLength;
    }
    if (!t[1].empty()) {
        // The count is a subquery on the area's own row. An area without blobs therefore yields a
        // row with 0, while an unknown name yields no row and ServerNotFound.
        Stmt s = ctx.store.Prepare(
            "SELECT (SELECT count(*) FROM zr_blobs b WHERE b.area=a.id AND state=0) FROM zr_areas a WHERE name=?");
        s.Bind(1, t[1]);
        if (s.Step() != SQLITE_ROW) {
            r.status = ServerNotFound;
            // The database half may have filled these words already; a failed request should not
            // carry half an answer.
            r.param1 = r.param2 = 0;
            return;
        }
        r.param3 = static_cast<std::int32_t>(std::min<std::int64_t>(s.Int(0), INT32_MAX));
    }
}

// i32 key length, i64 records, i64 bytes, i64 created, i64 changed.
void GetAllBinaryDescriptor(Context& ctx, const Request& q, Reply& r) {
    std::vector<std::string> t;
    if (!SplitTexts(q.payload, 1, t)) return Refuse(r, ServerMalformed);
    Db db;
    DbFigures f;
    if ((r.status = DbByName(ctx.store, t[0], db)) != 0 || (r.status = FiguresOf(ctx.store, db, f)) != 0) return;
    // The client finds the fields by position, so their order and widths are fixed: 4 bytes and
    // then four times 8, 36 in all.
    PutI32(r.payload, db.keyLength);
    PutI64(r.payload, f.records);
    PutI64(r.payload, f.bytes);
    PutI64(r.payload, f.created);
    PutI64(r.payload, f.changed);
}

// --- Statistics and parameters -------------------------------------------------------------

void EngineStatistic(Context& ctx, const Request& q, Reply& r) {
    std::string text;
    // param1 picks the subject: 0 is the whole server, 1 the caller's own connection.
    if (q.header.param1 == 0) {
        Registry& g = ctx.registry;
        text = "uptime=" + Decimal(NowSeconds() - g.started) + "\nconnections=" + Decimal(g.Connections()) +
               "\nloggedIn=" + Decimal(g.LoggedIn()) + "\naccepted=" + Decimal(static_cast<std::int64_t>(g.accepted)) +
               "\nrequests=" + Decimal(static_cast<std::int64_t>(g.requests)) +
               "\nbytesIn=" + Decimal(static_cast<std::int64_t>(g.bytesIn)) +
               "\nbytesOut=" + Decimal(static_cast<std::int64_t>(g.bytesOut)) +
               "\nworkers=" + Decimal(ctx.config.workers) +
               "\nstore=" + (ctx.config.dataFile.empty() ? "memory" : "file") + "\n";
    } else if (q.header.param1 == 1) {
        const Session& s = ctx.session;
        text = "connection=" + Decimal(s.id) + "\naccount=" + s.account + "\nrequests=" + Decimal(
                   static_cast<std::int64_t>(s.requests)) + "\ndatabases=" + Decimal(
                   static_cast<std::int64_t>(s.databases.size())) + "\nstreams=" + Decimal(
                   static_cast<std::int64_t>(s.streams.size())) + "\ncursors=" + Decimal(
                   static_cast<std::int64_t>(s.cursors.size())) + "\n";
        // These lines appear only while a transaction is open, so a reader must look for keys and
        // not count lines.
        if (s.transaction) {
            text += "transaction=" + s.transaction->label + "\nheldChanges=" +
                    Decimal(static_cast<std::int64_t>(s.transaction->changes.size())) + "\n";
        }
    } else {
        r.status = ServerMalformed;
        return;
    }
    // Cuts an overlong text so that the NUL added by TextBlock still fits the statistic buffer.
    if (text.size() > kStatisticSize - 1) text.resize(kStatisticSize - 1);
    r.payload = TextBlock(text);
}

// High half first: the byte 0x4f becomes "4f". It appends to `out`, since AppendValue calls it in
// the middle of a line.
void AppendHex(std::string& out, const std::uint8_t* p, std::size_t n) {
    static const char* const digits = "0123456789abcdef";
    out.reserve(out.size() + 2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
}

std::string Hex(const Bytes& b) {
    std::string out;
    AppendHex(out, b.data(), b.size());
    return out;
}

// Refuses control characters, tabs and line breaks among them, but lets bytes from 0x80 up pass,
// so a value can be UTF-8. An empty value passes as well; SetServerParam takes it as a deletion.
bool PrintableValue(const std::string& v) {
    return v.size() <= kMaxParamValue &&
           std::all_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20; });
}

void GetServerParam(Context& ctx, const Request& q, Reply& r) {
    std::vector<std::string> t;
    if (!SplitTexts(q.payload, 1, t)) return Refuse(r, ServerMalformed);
    const std::string& name = t[0];
    const Session& s = ctx.session;
    std::string value;
    // These names are answered before zr_params is looked at, so a stored row of the same name
    // would not show. maxusers goes through MaxUsers and therefore has a value even when unset.
    if (name == "version") value = ZR_SERVER_VERSION_TEXT;
    else if (name == "store") value = ctx.config.dataFile.empty() ? "memory" : BaseName(ctx.config.dataFile);
    else if (name == "connections") value = Decimal(ctx.registry.Connections());
    else if (name == "uptime") value = Decimal(NowSeconds() - ctx.registry.started);
    else if (name == "maxusers") value = Decimal(MaxUsers(ctx.store));
    else if (name == "session.id") value = Decimal(s.id);
    else if (name == "session.user") value = s.account;
    else if (name == "session.code") value = Hex(s.code);
    else if (name == "session.openmode") value = s.openMode;
    else {
        // GetParam returns an empty text for a name without a row, so empty stands for not found
        // here.
        value = GetParam(ctx.store, name);
        if (value.empty()) return Refuse(r, ServerNotFound);
    }
    r.payload = TextBlock(value);
}

void SetServerParam(Context& ctx, const Request& q, Reply& r) {
    if (!RequireAdmin(ctx, r)) return;
    std::vector<std::string> t;
    if (!SplitTexts(q.payload, 2, t)) return Refuse(r, ServerMalformed);
    const std::string& name = t[0];
    const std::string& value = t[1];
    std::int64_t number;
    // A client can set only maxusers, archive, motd and names that begin with "app."; other names
    // get ServerNotFound.
    if (name == "maxusers") {
        if (!ParseInt(value, 1, 1000000, number)) return Refuse(r, ServerMalformed);
    } else if (name == "archive") {
        // An empty value is let through because deleting the parameter returns ArchiveDb to names
        // made from the time.
        if (!value.empty() && FolderFile(ctx.config, value).empty()) return Refuse(r, ServerDenied);
    } else if (name != "motd" && name.compare(0, 4, "app.") != 0) {
        r.status = ServerNotFound;
        return;
    }
    if (!ValidName(name) || !PrintableValue(value)) return Refuse(r, ServerMalformed);
    // GetParam does not tell an empty value from a missing row, so an empty value is kept as no
    // row at all.
    if (value.empty()) {
        Stmt s = ctx.store.Prepare("DELETE FROM zr_params WHERE name=?");
        s.Bind(1, name);
        r.status = StatusOf(s.Step());
        return;
    }
    r.status = SetParam(ctx.store, name, value);
}

// --- SQL --------------------------------------------------------------------------------

void AppendValue(std::string& line, sqlite3_stmt* s, int column) {
    switch (sqlite3_column_type(s, column)) {
        // A text that itself reads \N comes out as \\N, because backslashes in texts are doubled.
        // The two stay distinct.
        case SQLITE_NULL: line += "\\N"; break;
        case SQLITE_INTEGER: line += Decimal(sqlite3_column_int64(s, column)); break;
        case SQLITE_FLOAT: {
            char text[32];
            // 17 significant digits let any finite double be read back unchanged; the price is
            // that 0.1 shows as 0.10000000000000001.
            std::snprintf(text, sizeof text, "%.17g", sqlite3_column_double(s, column));
            line += text;
            break;
        }
        case SQLITE_BLOB: {
            // The value is fetched before its length, because SQLite's byte count refers to the
            // form the fetch produced. The text case below keeps the same order.
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, column));
            line += "x'";
            // For an empty blob SQLite returns a null pointer with length 0; AppendHex then reads
            // nothing and the result is x''.
            AppendHex(line, p, static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
            line += "'";
            break;
        }
        default: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
            const int n = sqlite3_column_bytes(s, column);
            for (int i = 0; i < n; ++i) {
                // Tabs separate columns and line feeds separate rows, so one inside a value must
                // be escaped or the reader would split the value there.
                switch (p[i]) {
                    case '\t': line += "\\t"; break;
                    case '\n': line += "\\n"; break;
                    case '\r': line += "\\r"; break;
                    case '\\': line += "\\\\"; break;
                    default: line += p[i];
                }
            }
        }
    }
}

std::int32_t RunClientSql(Store& store, const std::string& sql, std::size_t maxRows, SqlResult& out) {
    // Set before the prepare, because SQLite consults the authorizer while it compiles. It is
    // cleared again at the end, after the finalize, since this connection also runs the server's
    // own statements.
    store.SetClientAuthorizer(&sql);
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(store.Db(), sql.c_str(), static_cast<int>(sql.size()), &s, &tail);
    std::int32_t status = 0;
    // A text of blanks or comments compiles with SQLITE_OK but yields no statement, hence the test
    // of `s`. Masking with 0xff reduces an extended result code to its primary code.
    if (rc != SQLITE_OK || !s) {
        out.error = rc == SQLITE_OK ? "no statement" : store.ErrorText();
        status = rc == SQLITE_OK ? ServerMalformed : (rc & 0xff) == SQLITE_AUTH ? ServerDenied : ServerSqlError;
    } else if (tail && std::any_of(tail, sql.c_str() + sql.size(), [](char c) { return !std::isspace(
                                                                                  static_cast<unsigned char>(c)) && c != ';'; })) {
        // SQLite compiles the first statement and points `tail` at the rest. "SELECT 1; " passes,
        // while "SELECT 1; SELECT 2" is refused before any step, so not even its first statement
        // has run.
        out.error = "one statement at a time";
        status = ServerMalformed;
    } else {
        const int columns = sqlite3_column_count(s);
        // The rows kept, with the column line and SqlGetResultText's last
        // line, fit the SQL result's limit; the first that does not and all
        // after it are only counted.
        std::size_t room = kMaxSqlBytes - kResultSlack;
        // Each name costs its length and one separator. min() stops `room` at 0, where the
        // unsigned value would otherwise wrap; with no room left, no row is kept.
        for (int c = 0; c < columns; ++c) {
            out.columns.emplace_back(sqlite3_column_name(s, c));
            room -= std::min(room, out.columns.back().size() + 1);
        }
        // The rows this statement changed: sqlite3_changes() would still tell
        // those of the connection's last INSERT, UPDATE or DELETE after a
        // statement that changes no rows, such as CREATE TABLE.
        const sqlite3_int64 changedBefore = sqlite3_total_changes64(store.Db());
        std::size_t bytes = 0;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            // Once `truncated` is set, later rows are dropped even if they would fit, so the kept
            // rows are an unbroken start of the result. Stepping goes on to the end, because an
            // error after the last kept row still has to be reported.
            if (out.truncated || out.rows.size() >= maxRows) {
                out.truncated = true;
                continue;
            }
            std::string line;
            // Stops converting columns when the room is used up. A line that ends this way fails
            // the test below, so a cut row is not kept.
            for (int c = 0; c < columns && bytes + line.size() < room; ++c) {
                if (c) line += '\t';
                AppendValue(line, s, c);
            }
            if (bytes + line.size() + 1 > room) {
                out.truncated = true;
                continue;
            }
            bytes += line.size() + 1;
            out.rows.push_back(std::move(line));
        }
        // Column names plus rows. Columns "id" and "name" cost 3 + 5 bytes, a row of "1", a tab
        // and "ab" costs 4 + 1, which makes 13. CursorCreate adds these sums up.
        out.bytes = kMaxSqlBytes - kResultSlack - room + bytes;
        if (rc != SQLITE_DONE) {
            out.error = store.ErrorText();
            status = (rc & 0xff) == SQLITE_AUTH ? ServerDenied : ServerSqlError;
        } else {
            // Only a statement without columns reports its changes; one that returns rows, such as
            // INSERT with RETURNING, reports 0.
            out.changes = columns == 0 ? sqlite3_total_changes64(store.Db()) - changedBefore : 0;
        }
    }
    sqlite3_finalize(s);
    store.SetClientAuthorizer(nullptr);
    return status;
}

// Runs one statement; p1 bounds the rows kept (0: kMaxSqlRows).
void SqlOperation(Context& ctx, const Request& q, Reply& r) {
    std::vector<std::string> t;
    if (!SplitTexts(q.payload, 1, t)) return Refuse(r, ServerMalformed);
    // 0 and negative values both mean kMaxSqlRows, and a larger wish is cut to it.
    const std::size_t maxRows =
        q.header.param1 > 0 ? std::min<std::size_t>(static_cast<std::size_t>(q.header.param1), kMaxSqlRows)
                            : kMaxSqlRows;
    auto result = std::make_shared<SqlResult>();
    r.status = RunClientSql(ctx.store, t[0], maxRows, *result);
    // Stored after a failure too, so that the result operations can deliver the error text. The
    // previous result lives on if a cursor shares it.
    ctx.session.sql = result;
}

std::string ColumnLine(const SqlResult& s) {
    // The error takes the place of the column names, so SqlGetResult needs no case of its own for
    // a failed statement. Rows read before the failure can still follow it.
    if (!s.error.empty()) return "error: " + s.error;
    std::string line;
    for (std::size_t i = 0; i < s.columns.size(); ++i) line += (i ? "\t" : "") + s.columns[i];
    return line;
}

// Takes rows `from` up to but not including `to`, counted from 0. It also stops at the last row,
// so `to` may lie beyond the end.
std::string RowsText(const SqlResult& s, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to && i < s.rows.size(); ++i) text += s.rows[i] + "\n";
    return text;
}

void SqlGetResult(Context& ctx, const Request&, Reply& r) {
    if (!ctx.session.sql) return Refuse(r, ServerNotFound);
    const SqlResult& s = *ctx.session.sql;
    // The NUL of this block separates the column line from the rows. The rows get no terminator
    // here; the end of the payload ends them, unlike in RowsBlock.
    r.payload = TextBlock(ColumnLine(s));
    const std::string rows = RowsText(s, 0, s.rows.size());
    r.payload.insert(r.payload.end(), rows.begin(), rows.end());
}

void SqlGetResultText(Context& ctx, const Request&, Reply& r) {
    if (!ctx.session.sql) return Refuse(r, ServerNotFound);
    const SqlResult& s = *ctx.session.sql;
    std::string text;
    if (!s.error.empty()) {
        text = "error: " + s.error + "\n";
    } else if (s.columns.empty()) {
        // No columns means the statement cannot return rows, so the number of changes is the
        // answer. A SELECT that finds nothing has columns and ends in "(0 rows)".
        text = "(" + Decimal(s.changes) + " changes)\n";
    } else {
        // The last line is what kResultSlack keeps free: with a count of seven digits, the long
        // form and its NUL take 31 of the 64 bytes.
        text = ColumnLine(s) + "\n" + RowsText(s, 0, s.rows.size()) + "(" +
               Decimal(static_cast<std::int64_t>(s.rows.size())) + " rows" + (s.truncated ? ", more not kept" : "") +
               ")\n";
    }
    r.payload = TextBlock(text);
}

// The next id from `next` on that `taken` does not use, counting from 1
// again after the largest; there is one, as a connection keeps only so many.
template <typename Map>
std::int32_t NextFreeId(const Map& taken, std::int32_t& next) {
    for (;;) {
        const std::int32_t id = next;
        // Ids run on and do not fill gaps, so a dropped number comes back only after the count has
        // gone round. A client that uses an old id thus gets ServerNotFound and not somebody's
        // newer entry.
        next = next == INT32_MAX ? 1 : next + 1;
        if (!taken.count(id)) return id;
    }
}

// Over the current SQL result: a first row, b rows a fetch.
void CursorCreate(Context& ctx, const Request& q, Reply& r) {
    Session& s = ctx.session;
    // A failed statement, or one without columns, does leave a current result, but there are no
    // rows for a cursor to stand on, so the answer is the same as with no result.
    if (!s.sql || !s.sql->error.empty() || s.sql->columns.empty()) return Refuse(r, ServerNotFound);
    if (q.header.param1 < 0) return Refuse(r, ServerMalformed);
    // Another cursor over a result some cursor keeps costs nothing more; one
    // over a new result keeps all of it after the next statement.
    std::set<const SqlResult*> kept{s.sql.get()};
    std::size_t bytes = s.sql->bytes;
    for (const auto& [id, cursor] : s.cursors) {
        // insert() tells whether the result is new to the set, so each one is counted once: three
        // cursors over one result of 10 MiB cost 10 MiB.
        if (kept.insert(cursor.result.get()).second) bytes += cursor.result->bytes;
    }
    if (s.cursors.size() >= kMaxCursors || bytes > kMaxCursorResultBytes) return Refuse(r, ServerTooLarge);
    const std::int32_t id = NextFreeId(s.cursors, s.nextCursor);
    // The cursor shares ownership of the result, so a later SqlOperation does not change what it
    // reads. The first row is not compared with the row count; a start past the end shows at the
    // next fetch as ServerEndOfData. A page size of 0 or less becomes 1.
    s.cursors[id] = Cursor{s.sql, static_cast<std::size_t>(q.header.param1),
                           q.header.param2 > 0 ? static_cast<std::size_t>(q.header.param2) : 1};
    r.dataLength = id;
}

void CursorDrop(Context& ctx, const Request& q, Reply& r) {
    Session& s = ctx.session;
    if (s.cursors.erase(q.header.param1) == 0) return Refuse(r, ServerNotFound);
    // Bookmarks name their cursor by id. Left behind, they would attach to an unrelated cursor
    // once that id is given again. erase() returns the following element, so the loop advances
    // once in both cases.
    for (auto it = s.bookmarks.begin(); it != s.bookmarks.end();) {
        it = it->second.cursor == q.header.param1 ? s.bookmarks.erase(it) : std::next(it);
    }
}

// b: 0 the next page, 1 the page before the position, 2 from the first row,
// 3 from row c (the dataLength word), 4 the number of rows as an i32.
// Rows as a text block: the library does not tell the caller this reply's
// length, so the rows end with a NUL byte.
void RowsBlock(const SqlResult& result, std::size_t from, std::size_t to, Reply& r) {
    const std::string text = RowsText(result, from, to);
    r.payload.assign(text.begin(), text.end());
    r.payload.push_back(0);
}

void CursorOperation(Context& ctx, const Request& q, Reply& r) {
    auto it = ctx.session.cursors.find(q.header.param1);
    if (it == ctx.session.cursors.end()) return Refuse(r, ServerNotFound);
    Cursor& c = it->second;
    const std::size_t rows = c.result->rows.size();
    // The position is the row the next fetch starts with. Codes 0, 2 and 3 only choose `from` and
    // share the code after the switch.
    std::size_t from = c.position;
    switch (q.header.param2) {
        case 0: break;
        case 1:
            if (c.position == 0) return Refuse(r, ServerEndOfData);
            // Sends the rows just before the position and moves to the first of them. With pages
            // of 10, position 25 gives rows 15 to 24 and becomes 15; position 4 gives rows 0 to 3.
            // Right after a full forward page, this sends the same page again.
            from = c.position > c.page ? c.position - c.page : 0;
            RowsBlock(*c.result, from, c.position, r);
            c.position = from;
            return;
        case 2: from = 0; break;
        case 3:
            // Checked before the cast, which would turn a negative row into a huge index.
            if (q.header.dataLength < 0) return Refuse(r, ServerMalformed);
            from = static_cast<std::size_t>(q.header.dataLength);
            break;
        case 4: PutI32(r.payload, static_cast<std::int32_t>(rows)); return;
        default: r.status = ServerMalformed; return;
    }
    if (from >= rows) {
        // `from` is not below `rows` here, so the position becomes `rows`, just past the last row,
        // and a step back then returns the last page. An empty result ends here on its first
        // fetch.
        c.position = std::min(from, rows);
        r.status = ServerEndOfData;
        return;
    }
    // The last page may be short: with 23 rows, pages of 10 and a start at 20, `to` is 23.
    const std::size_t to = std::min(rows, from + c.page);
    RowsBlock(*c.result, from, to, r);
    c.position = to;
}

void BookmarkCreate(Context& ctx, const Request& q, Reply& r) {
    Session& s = ctx.session;
    auto it = s.cursors.find(q.header.param1);
    if (it == s.cursors.end()) return Refuse(r, ServerNotFound);
    if (s.bookmarks.size() >= kMaxBookmarks) return Refuse(r, ServerTooLarge);
    const std::int32_t id = NextFreeId(s.bookmarks, s.nextBookmark);
    // Copies the position, so the bookmark stays put when the cursor moves on. The cursor itself
    // is kept by id.
    s.bookmarks[id] = Bookmark{q.header.param1, it->second.position};
    r.dataLength = id;
}

void BookmarkDrop(Context& ctx, const Request& q, Reply& r) {
    if (ctx.session.bookmarks.erase(q.header.param1) == 0) r.status = ServerNotFound;
}

// b: 0 moves the cursor back to the bookmark, 1 moves the bookmark to where
// the cursor stands.
void BookmarkOperation(Context& ctx, const Request& q, Reply& r) {
    Session& s = ctx.session;
    auto b = s.bookmarks.find(q.header.param1);
    if (b == s.bookmarks.end()) return Refuse(r, ServerNotFound);
    auto c = s.cursors.find(b->second.cursor);
    if (c == s.cursors.end()) return Refuse(r, ServerNotFound);
    // The cursor still holds the result it was made with, so a saved position means the same row
    // as before.
    if (q.header.param2 == 0) c->second.position = b->second.position;
    else if (q.header.param2 == 1) b->second.position = c->second.position;
    else r.status = ServerMalformed;
}

// --- Extension packages -------------------------------------------------------------------

using PackageFunction = std::int32_t (*)(Context&, const Bytes& input, Bytes& output);

// Works byte by byte under the process's C locale; in the default "C" locale only a to z change.
// The bytes are unsigned, which std::toupper needs, as it is undefined for negative values other
// than EOF.
std::int32_t TextUpper(Context&, const Bytes& in, Bytes& out) {
    out = in;
    for (auto& c : out) c = static_cast<std::uint8_t>(std::toupper(c));
    return 0;
}
std::int32_t TextLower(Context&, const Bytes& in, Bytes& out) {
    out = in;
    for (auto& c : out) c = static_cast<std::uint8_t>(std::tolower(c));
    return 0;
}
// Turns round bytes, not characters: "abc" gives "cba", and the bytes within a multi-byte UTF-8
// character are reversed too.
std::int32_t TextReverse(Context&, const Bytes& in, Bytes& out) {
    out.assign(in.rbegin(), in.rend());
    return 0;
}
std::int32_t TextLength(Context&, const Bytes& in, Bytes& out) {
    // The length counts bytes, so a multi-byte UTF-8 character adds more than 1.
    PutI32(out, static_cast<std::int32_t>(in.size()));
    return 0;
}

std::int32_t Crc32(Context&, const Bytes& in, Bytes& out) {
    // The same CRC-32 that zlib computes: "123456789" gives 0xcbf43926. Empty input gives 0, as
    // the start value is inverted at the end.
    std::uint32_t crc = 0xffffffffu;
    for (std::uint8_t c : in) {
        crc ^= c;
        // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial
        // is applied only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    PutI32(out, static_cast<std::int32_t>(~crc));
    return 0;
}

std::int32_t Sha256(Context&, const Bytes& in, Bytes& out) {
    // The reply holds the 32 raw bytes of the digest, not hex digits.
    out.resize(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(out.data(), in.data(), in.size());
    return 0;
}

// The latest log entries (input: i32 count, default 20, at most 100), one
// line each: time, level, code, account, source: message.
std::int32_t ServerLog(Context& ctx, const Bytes& in, Bytes& out) {
    std::int64_t count = 20;
    // Empty input keeps the default of 20; a length other than 0 or 4 is refused.
    if (in.size() == 4) count = GetI32(in.data());
    else if (!in.empty()) return ServerMalformed;
    if (count < 1 || count > 100) return ServerMalformed;
    // The inner query picks the newest entries by descending id and the outer one puts them back
    // in ascending order. With ids 1 to 50 and a count of 20, the lines run from 31 to 50.
    Stmt s = ctx.store.Prepare(
        "SELECT time, level, code, account, source, message FROM (SELECT * FROM zr_log ORDER BY id DESC LIMIT ?) "
        "ORDER BY id");
    s.Bind(1, count);
    std::string text;
    while (s.Step() == SQLITE_ROW) {
        text += Decimal(s.Int(0)) + " " + Decimal(s.Int(1)) + " " + Decimal(s.Int(2)) + " " + s.Text(3) + " " +
                s.Text(4) + ": " + s.Text(5) + "\n";
    }
    out = TextBlock(text);
    return 0;
}

// A relation group (input: i32 group): i32 kind, i32 member count and the
// members, i32 link count and the links (i32 role, 0 parent or 1 child, then
// the seven words).
std::int32_t ServerGroup(Context& ctx, const Bytes& in, Bytes& out) {
    if (in.size() != 4) return ServerMalformed;
    const std::int32_t group = GetI32(in.data());
    {
        Stmt s = ctx.store.Prepare("SELECT kind FROM zr_groups WHERE id=?");
        s.Bind(1, group);
        // An unknown group is refused before anything is written. A group without members and
        // links is valid and gives 12 bytes: its kind and two zero counts.
        if (s.Step() != SQLITE_ROW) return ServerNotFound;
        PutI32(out, static_cast<std::int32_t>(s.Int(0)));
    }
    std::vector<std::int32_t> members;
    {
        Stmt s = ctx.store.Prepare("SELECT member FROM zr_group_members WHERE grp=? ORDER BY member");
        s.Bind(1, group);
        while (s.Step() == SQLITE_ROW) members.push_back(static_cast<std::int32_t>(s.Int(0)));
    }
    PutI32(out, static_cast<std::int32_t>(members.size()));
    for (std::int32_t m : members) PutI32(out, m);
    // Links are gathered in their own buffer, because their count stands before them in the reply
    // and is known only after the last row.
    Bytes links;
    std::int32_t count = 0;
    {
        Stmt s = ctx.store.Prepare("SELECT role, words FROM zr_links WHERE grp=? ORDER BY id");
        s.Bind(1, group);
        while (s.Step() == SQLITE_ROW) {
            PutI32(links, static_cast<std::int32_t>(s.Int(0)));
            PutBytes(links, s.BlobData(1), s.Bytes(1));
            ++count;
        }
    }
    PutI32(out, count);
    out.insert(out.end(), links.begin(), links.end());
    return 0;
}

// One function a client can call. Both names are compared exactly, case included. A new function
// needs only a row in kPackages, as PackageExists and CallExtFnc both search that table.
struct PackageEntry {
    const char* package;
    const char* function;
    PackageFunction call;
};

const PackageEntry kPackages[] = {
    {"text", "upper", TextUpper},      {"text", "lower", TextLower},     {"text", "reverse", TextReverse},
    {"text", "length", TextLength},    {"checksum", "crc32", Crc32},     {"checksum", "sha256", Sha256},
    {"server", "log", ServerLog},      {"server", "group", ServerGroup},
};

bool PackageExists(const std::string& name) {
    return std::any_of(std::begin(kPackages), std::end(kPackages), [&](const PackageEntry& e) {
        return name == e.package;
    });
}

void OpenExtPackage(Context& ctx, const Request& q, Reply& r) {
    std::vector<std::string> t;
    if (!SplitTexts(q.payload, 1, t)) return Refuse(r, ServerMalformed);
    if (!PackageExists(t[0])) return Refuse(r, ServerNoPackage);
    // Belongs to the session, so a package is open for this connection alone. One CloseExtPackage
    // ends it, however often it was opened.
    ctx.session.packages.insert(t[0]);
}

void CloseExtPackage(Context& ctx, const Request& q, Reply& r) {
    std::vector<std::string> t;
    if (!SplitTexts(q.payload, 1, t)) return Refuse(r, ServerMalformed);
    // Only when nothing was erased is the table asked, to tell a known package that was not open
    // from an unknown one.
    if (ctx.session.packages.erase(t[0]) == 0) r.status = PackageExists(t[0]) ? ServerNotOpen : ServerNoPackage;
}

void CallExtFnc(Context& ctx, const Request& q, Reply& r) {
    const Bytes& p = q.payload.InMemoryBytes();
    // The payload is package, NUL, function, NUL and then the input, which may be empty or contain
    // NULs; SplitTexts would refuse that. If the first NUL is missing, end2 is p.end() as well, so
    // one test covers both.
    const auto end1 = std::find(p.begin(), p.end(), std::uint8_t{0});
    const auto end2 = end1 == p.end() ? p.end() : std::find(end1 + 1, p.end(), std::uint8_t{0});
    if (end2 == p.end()) return Refuse(r, ServerMalformed);
    const std::string package(p.begin(), end1);
    const std::string function(end1 + 1, end2);
    if (!PackageExists(package)) return Refuse(r, ServerNoPackage);
    if (!ctx.session.packages.count(package)) return Refuse(r, ServerNotOpen);
    const Bytes input(end2 + 1, p.end());
    for (const PackageEntry& e : kPackages) {
        if (package == e.package && function == e.function) {
            r.status = e.call(ctx, input, r.payload);
            // Output written before a function failed is dropped, so the functions need not clean
            // up after themselves.
            if (r.status != 0) r.payload.clear();
            return;
        }
    }
    // The package is open but has no function of this name, which gets the same status as an
    // unknown package.
    r.status = ServerNoPackage;
}

}  // namespace

void AdminHandlers(std::vector<Operation>& out) {
    // No operation here runs before a login; the admin right is a separate matter, tested by
    // RequireAdmin inside the handlers that need it. blobContent has to stay false for Restructure
    // and CallExtFnc, which read InMemoryBytes without asking IsSpooled.
    const Operation ops[] = {
        {Op(Opcode::ArchiveDb), ArchiveDb, false, false},
        {Op(Opcode::RestoreArchive), RestoreArchive, false, false},
        {Op(Opcode::CreateDatabase), CreateDatabase, false, false},
        {Op(Opcode::DropDatabase), DropDatabase, false, false},
        {Op(Opcode::CreateTablespace), CreateTablespace, false, false},
        {Op(Opcode::Reindex), Reindex, false, false},
        {Op(Opcode::RestoreTimestamps), RestoreTimestamps, false, false},
        {Op(Opcode::Restructure), Restructure, false, false},
        {Op(Opcode::WriteDbLog), WriteDbLog, false, false},
        {Op(Opcode::GetDbDescription), GetDbDescription, false, false},
        {Op(Opcode::GetCompanyDataFile), GetCompanyDataFile, false, false},
        {Op(Opcode::GetV3FileInfo), GetV3FileInfo, false, false},
        {Op(Opcode::GetAllBinaryDescriptor), GetAllBinaryDescriptor, false, false},
        {Op(Opcode::EngineStatistic), EngineStatistic, false, false},
        {Op(Opcode::GetServerParam), GetServerParam, false, false},
        {Op(Opcode::SetServerParam), SetServerParam, false, false},
        {Op(Opcode::SqlOperation), SqlOperation, false, false},
        {Op(Opcode::SqlGetResult), SqlGetResult, false, false},
        {Op(Opcode::SqlGetResultText), SqlGetResultText, false, false},
        {Op(Opcode::CursorCreate), CursorCreate, false, false},
        {Op(Opcode::CursorDrop), CursorDrop, false, false},
        {Op(Opcode::CursorOperation), CursorOperation, false, false},
        {Op(Opcode::BookmarkCreate), BookmarkCreate, false, false},
        {Op(Opcode::BookmarkDrop), BookmarkDrop, false, false},
        {Op(Opcode::BookmarkOperation), BookmarkOperation, false, false},
        {Op(Opcode::OpenExtPackage), OpenExtPackage, false, false},
        {Op(Opcode::CloseExtPackage), CloseExtPackage, false, false},
        {Op(Opcode::CallExtFnc), CallExtFnc, false, false},
    };
    out.insert(out.end(), std::begin(ops), std::end(ops));
}

}  // namespace zrs

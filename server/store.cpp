#include "store.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <strings.h>
#include <thread>

#include "common.h"
#include "log_vfs.h"
#include "sql_functions.h"
#include "zurireziz.h"

namespace zrs {
namespace {

// How long a writer waits for another one before giving up.
constexpr int kBusyTimeoutMs = 30000;
// How long one client statement may run.
constexpr auto kClientSqlBudget = std::chrono::seconds(5);
// The longest string or blob, and row, a client statement may make or read:
// its result could not carry more, and without a bound one short statement
// (randomblob(1e9)) makes the server take gigabytes.
constexpr int kClientValueLimit = 16 << 20;
// The most columns a client table, index or result has, and the longest
// LIKE or GLOB pattern (SQLite's defaults are 2,000 and 50,000).
constexpr int kClientColumnLimit = 500;
constexpr int kClientPatternLimit = 1000;
// How much SQLite's memory may grow while one client statement runs: the
// values of a row are made one by one before the row is handed over, so
// that a row of many large computed columns would otherwise take gigabytes.
constexpr sqlite3_int64 kClientStatementMemory = sqlite3_int64{256} << 20;
// How much a client statement's memory must have grown for the server to
// hand freed memory back to the system after it.
constexpr sqlite3_int64 kTrimAfter = sqlite3_int64{16} << 20;
// Virtual machine steps between two looks at the budget.
constexpr int kProgressSteps = 16;
// What SQLite as a whole may take besides the in-memory store.
constexpr sqlite3_int64 kHeapHeadroom = sqlite3_int64{1} << 30;
constexpr sqlite3_int64 kHeapPerWorker = sqlite3_int64{4} << 20;

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS zr_meta(name TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "INSERT OR IGNORE INTO zr_meta VALUES('schema', '1')",
    "CREATE TABLE IF NOT EXISTS zr_accounts(name TEXT PRIMARY KEY, hash TEXT NOT NULL, admin INTEGER NOT NULL,"
    " created INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS zr_databases(id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL,"
    " key_length INTEGER NOT NULL, description TEXT NOT NULL DEFAULT '', created INTEGER NOT NULL,"
    " changed INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS zr_records(id INTEGER PRIMARY KEY, db INTEGER NOT NULL, key BLOB NOT NULL,"
    " data BLOB NOT NULL, UNIQUE(db, key))",
    "CREATE TABLE IF NOT EXISTS zr_areas(id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL)",
    // state: 0 complete, 1 being written by a stream, 2 deleted while still being sent.
    "CREATE TABLE IF NOT EXISTS zr_blobs(id INTEGER PRIMARY KEY, area INTEGER NOT NULL, size INTEGER NOT NULL,"
    " state INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS zr_blobs_area ON zr_blobs(area)",
    "CREATE TABLE IF NOT EXISTS zr_chunks(id INTEGER PRIMARY KEY, blob INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " size INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(blob, seq))",
    "CREATE TABLE IF NOT EXISTS zr_data(area INTEGER NOT NULL, number INTEGER NOT NULL, tag INTEGER NOT NULL,"
    " data BLOB NOT NULL, PRIMARY KEY(area, number))",
    "CREATE TABLE IF NOT EXISTS zr_counters(kind INTEGER NOT NULL, name TEXT NOT NULL, value INTEGER NOT NULL,"
    " PRIMARY KEY(kind, name))",
    "CREATE TABLE IF NOT EXISTS zr_groups(id INTEGER PRIMARY KEY, kind INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS zr_group_members(grp INTEGER NOT NULL, member INTEGER NOT NULL,"
    " PRIMARY KEY(grp, member))",
    "CREATE TABLE IF NOT EXISTS zr_links(id INTEGER PRIMARY KEY, grp INTEGER NOT NULL, role INTEGER NOT NULL,"
    " words BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS zr_params(name TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS zr_log(id INTEGER PRIMARY KEY, time INTEGER NOT NULL, level INTEGER NOT NULL,"
    " code INTEGER NOT NULL, source TEXT NOT NULL, message TEXT NOT NULL, account TEXT NOT NULL)",
};

// The client statement running on this thread, if any, and why it was
// stopped.
enum class Stop { kNone, kTime, kMemory };
struct ClientRun {
    bool active = false;
    std::chrono::steady_clock::time_point deadline;
    sqlite3_int64 memoryAtStart = 0;
    sqlite3_int64 storeAtStart = 0;
    sqlite3_file* store = nullptr;  // the in-memory store's file, whose growth is not the statement's
    Stop stop = Stop::kNone;
    sqlite3_int64 peak = 0;  // the most SQLite's memory grew by while it ran
};
thread_local ClientRun client;

// SQLite's memory as CountSqliteMemory counts it: each block carries its
// size in front of it, the total is kept without a lock, and an allocation
// past the limit fails as SQLite's own hard limit would fail it.
std::atomic<std::int64_t> sqliteBytes{0};
std::atomic<std::int64_t> sqliteLimit{INT64_MAX};
bool counting = false;
constexpr std::size_t kSizeHeader = 16;  // keeps malloc's alignment

bool Take(std::int64_t bytes) {
    if (sqliteBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes <= sqliteLimit.load(std::memory_order_relaxed)) {
        return true;
    }
    sqliteBytes.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
}

int CountedSize(void* p) {
    if (!p) return 0;
    std::int64_t size;
    std::memcpy(&size, static_cast<std::uint8_t*>(p) - kSizeHeader, sizeof size);
    return static_cast<int>(size);
}

void* Counted(void* block, std::int64_t size) {
    std::memcpy(block, &size, sizeof size);
    return static_cast<std::uint8_t*>(block) + kSizeHeader;
}

int CountedRoundup(int n) { return (n + 7) & ~7; }

// Blocks are of the size CountedRoundup gives, as CountedSize reports them.
void* CountedMalloc(int n) {
    n = CountedRoundup(n);
    if (!Take(n)) return nullptr;
    void* block = std::malloc(kSizeHeader + static_cast<std::size_t>(n));
    if (!block) {
        sqliteBytes.fetch_sub(n, std::memory_order_relaxed);
        return nullptr;
    }
    return Counted(block, n);
}

void CountedFree(void* p) {
    if (!p) return;
    sqliteBytes.fetch_sub(CountedSize(p), std::memory_order_relaxed);
    std::free(static_cast<std::uint8_t*>(p) - kSizeHeader);
}

void* CountedRealloc(void* p, int n) {
    n = CountedRoundup(n);
    const std::int64_t growth = std::int64_t{n} - CountedSize(p);
    if (growth > 0 && !Take(growth)) return nullptr;
    void* block = std::realloc(static_cast<std::uint8_t*>(p) - kSizeHeader, kSizeHeader + static_cast<std::size_t>(n));
    if (!block) {
        if (growth > 0) sqliteBytes.fetch_sub(growth, std::memory_order_relaxed);
        return nullptr;
    }
    if (growth < 0) sqliteBytes.fetch_add(growth, std::memory_order_relaxed);
    return Counted(block, n);
}

int CountedInit(void*) { return SQLITE_OK; }
void CountedShutdown(void*) {}

// What SQLite holds now in this process.
std::int64_t SqliteMemoryUsed() { return counting ? sqliteBytes.load(std::memory_order_relaxed) : sqlite3_memory_used(); }
std::int64_t SqliteMemoryLimit() { return counting ? sqliteLimit.load() : sqlite3_hard_heap_limit64(-1); }

// When a connection other than the writer's last waited for the store.
std::atomic<std::int64_t> lastOtherWait{0};
constexpr auto kBusyRetry = std::chrono::milliseconds(1);
// How long after such a wait the writer still leaves it a gap.
constexpr auto kOtherWaitCounts = std::chrono::milliseconds(5);

std::int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// SQLite's busy handler: tries again every millisecond for up to
// kBusyTimeoutMs, and lets the writer know that someone else waits for the
// file store (where only a change waits: readers of the in-memory store
// wait for commits too).
int BusyWait(void* store, int tries) {
    const Store* s = static_cast<const Store*>(store);
    if (!s->Writing() && !s->InMemory()) lastOtherWait.store(SteadyNanoseconds(), std::memory_order_relaxed);
    if (tries >= kBusyTimeoutMs / kBusyRetry.count()) return 0;
    std::this_thread::sleep_for(kBusyRetry);
    return 1;
}

sqlite3_int64 StoreSize(sqlite3_file* f) {
    sqlite3_int64 size = 0;
    if (f && f->pMethods) f->pMethods->xFileSize(f, &size);
    return size;
}

int ClientProgress(void*) {
    if (ClientBudgetSpent()) return 1;
    const sqlite3_int64 grown =
        SqliteMemoryUsed() - client.memoryAtStart - (StoreSize(client.store) - client.storeAtStart);
    if (grown > client.peak) client.peak = grown;
    if (grown > kClientStatementMemory) {
        client.stop = Stop::kMemory;
        return 1;
    }
    return 0;
}

// Interrupts client statements at their deadline from a thread of its own:
// the progress handler runs between steps of a statement, and some single
// steps (counting a large table, sorting) take long but watch for an
// interrupt.
class Watchdog {
public:
    static Watchdog& Instance() {
        static Watchdog* w = new Watchdog;  // lives as long as the process: stores end on other threads
        return *w;
    }
    void Arm(sqlite3* db, std::chrono::steady_clock::time_point deadline) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            armed_[db] = deadline;
        }
        wake_.notify_one();
    }
    void Disarm(sqlite3* db) {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_.erase(db);
    }

private:
    Watchdog() { std::thread([this] { Run(); }).detach(); }
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (armed_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto next = armed_.begin();
            for (auto it = armed_.begin(); it != armed_.end(); ++it) {
                if (it->second < next->second) next = it;
            }
            if (std::chrono::steady_clock::now() < next->second) {
                // A copy: the entry may go while the thread waits.
                const auto deadline = next->second;
                wake_.wait_until(lock, deadline);
                continue;
            }
            // Under the mutex: a statement that has ended and disarmed is
            // never interrupted, nor is the one after it.
            sqlite3_interrupt(next->first);
            armed_.erase(next);
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<sqlite3*, std::chrono::steady_clock::time_point> armed_;
};

bool StartsWithNoCase(const char* s, const char* prefix) {
    return s && strncasecmp(s, prefix, std::strlen(prefix)) == 0;
}

// Pragmas client SQL may run: those that only describe its own tables.
bool HarmlessPragma(const char* name) {
    static const char* const kAllowed[] = {"table_info", "table_xinfo", "index_list", "index_info",
                                           "index_xinfo", "foreign_key_list"};
    for (const char* a : kAllowed) {
        if (name && strcasecmp(name, a) == 0) return true;
    }
    return false;
}

// Whether a text names anything reserved: an identifier has no escapes, so a
// reference to a zr_ table always spells "zr_" in some letter case.
bool MentionsReserved(const std::string& sql) {
    for (std::size_t i = 0; i + 3 <= sql.size(); ++i) {
        if (strncasecmp(sql.c_str() + i, "zr_", 3) == 0) return true;
    }
    return false;
}

// Functions client SQL may call: SQLite's own scalar, aggregate, window, date,
// math and JSON functions, and the internal ones ALTER TABLE runs. Left out
// are those that reach beyond a value: fts3_tokenizer (it hands out and takes
// a pointer), load_extension, sqlite_offset (where a row lies in the file),
// sqlite_log, and the full-text and R-tree helpers.
bool AllowedFunction(const char* name) {
    static const char* const kAllowed[] = {
        "->", "->>", "abs", "acos", "acosh", "asin", "asinh", "atan", "atan2", "atanh", "avg", "ceil", "ceiling",
        "changes", "char", "coalesce", "concat", "concat_ws", "cos", "cosh", "count", "cume_dist", "current_date",
        "current_time", "current_timestamp", "date", "datetime", "degrees", "dense_rank", "exp", "first_value",
        "floor", "format", "glob", "group_concat", "hex", "ifnull", "iif", "instr", "json", "json_array",
        "json_array_length", "json_each", "json_error_position", "json_extract", "json_group_array",
        "json_group_object", "json_insert", "json_object", "json_patch", "json_quote", "json_remove",
        "json_replace", "json_set", "json_tree", "json_type", "json_valid", "julianday", "lag",
        "last_insert_rowid", "last_value", "lead", "length", "like", "likelihood", "likely", "ln", "log", "log10",
        "log2", "lower", "ltrim", "max", "min", "mod", "nth_value", "ntile", "nullif", "octet_length",
        "percent_rank", "pi", "pow", "power", "printf", "quote", "radians", "random", "randomblob", "rank",
        "replace", "round", "row_number", "rtrim", "sign", "sin", "sinh", "soundex", "sqlite_compileoption_get",
        "sqlite_compileoption_used", "sqlite_source_id", "sqlite_version", "sqrt", "strftime", "string_agg",
        "substr", "substring", "sum", "tan", "tanh", "time", "timediff", "total", "total_changes", "trim", "trunc",
        "typeof", "unhex", "unicode", "unistr", "unixepoch", "unlikely", "upper", "zeroblob",
        // What ALTER TABLE runs on the schema; no statement can call them.
        "sqlite_drop_column", "sqlite_rename_column", "sqlite_rename_quotefix", "sqlite_rename_table",
        "sqlite_rename_test",
    };
    if (!name) return false;
    for (const char* a : kAllowed) {
        if (strcasecmp(name, a) == 0) return true;
    }
    return false;
}

// SQLite's own tables client SQL may name. Every other sqlite_ name is one
// of SQLite's built-in virtual tables (sqlite_stmt shows the statements the
// server's connection has prepared, sqlite_dbpage its pages), and dbstat
// shows the sizes of the server's tables.
bool SqliteTableAllowed(const char* name) {
    if (!name) return true;
    if (strcasecmp(name, "dbstat") == 0) return false;
    if (!StartsWithNoCase(name, "sqlite_")) return true;
    // ALTER TABLE reads and rewrites the schema tables of main and temp.
    for (const char* t : {"sqlite_master", "sqlite_schema", "sqlite_temp_master", "sqlite_temp_schema",
                          "sqlite_sequence", "sqlite_stat1", "sqlite_stat4"}) {
        if (strcasecmp(name, t) == 0) return true;
    }
    return false;
}

bool TempSchemaTable(const char* name) {
    return name && (strcasecmp(name, "sqlite_temp_master") == 0 || strcasecmp(name, "sqlite_temp_schema") == 0);
}

int ClientAuthorizer(void* sql, int action, const char* a1, const char* a2, const char* dbName, const char*) {
    switch (action) {
        case SQLITE_CREATE_VIEW:
        case SQLITE_CREATE_TRIGGER:
            // Their bodies are only checked when they are used; a view or
            // trigger over the server's tables is refused when it is made.
            if (MentionsReserved(*static_cast<const std::string*>(sql))) return SQLITE_DENY;
            break;
        case SQLITE_ALTER_TABLE:
            // a1 is the schema, a2 the table; the statement must not give it
            // (or a column) a reserved name either.
            if (!a1 || strcasecmp(a1, "main") != 0 || ReservedName(a2)) return SQLITE_DENY;
            if (MentionsReserved(*static_cast<const std::string*>(sql))) return SQLITE_DENY;
            return SQLITE_OK;
        case SQLITE_ATTACH:
        case SQLITE_DETACH:
        case SQLITE_TRANSACTION:
        case SQLITE_SAVEPOINT:
        case SQLITE_CREATE_VTABLE:
        case SQLITE_DROP_VTABLE:
        case SQLITE_CREATE_TEMP_INDEX:
        case SQLITE_CREATE_TEMP_TABLE:
        case SQLITE_CREATE_TEMP_TRIGGER:
        case SQLITE_CREATE_TEMP_VIEW:
        case SQLITE_DROP_TEMP_INDEX:
        case SQLITE_DROP_TEMP_TABLE:
        case SQLITE_DROP_TEMP_TRIGGER:
        case SQLITE_DROP_TEMP_VIEW:
            return SQLITE_DENY;
        case SQLITE_PRAGMA:
            if (!HarmlessPragma(a1) || ReservedName(a2)) return SQLITE_DENY;
            return SQLITE_OK;
        case SQLITE_FUNCTION:
            return AllowedFunction(a2) ? SQLITE_OK : SQLITE_DENY;
        default:
            break;
    }
    // Every other action names tables, indexes, triggers or views in a1 or a2.
    // The temp schema holds nothing of a client's; ALTER TABLE looks into its
    // schema table all the same.
    if (dbName && strcasecmp(dbName, "main") != 0 && !(strcasecmp(dbName, "temp") == 0 && TempSchemaTable(a1))) {
        return SQLITE_DENY;
    }
    if (ReservedName(a1) || ReservedName(a2)) return SQLITE_DENY;
    if (!SqliteTableAllowed(a1)) return SQLITE_DENY;
    return SQLITE_OK;
}

// Per IdKind: the highest number given, and its name in zr_meta.
const char* const kHighestIdSql[kIdKinds] = {
    "SELECT max(coalesce((SELECT CAST(value AS INTEGER) FROM zr_meta WHERE name='last.databases'), 0),"
    " coalesce((SELECT max(id) FROM zr_databases), 0))",
    "SELECT max(coalesce((SELECT CAST(value AS INTEGER) FROM zr_meta WHERE name='last.areas'), 0),"
    " coalesce((SELECT max(id) FROM zr_areas), 0))",
    "SELECT max(coalesce((SELECT CAST(value AS INTEGER) FROM zr_meta WHERE name='last.blobs'), 0),"
    " coalesce((SELECT max(id) FROM zr_blobs), 0))",
};
const char* const kHighestIdName[kIdKinds] = {"last.databases", "last.areas", "last.blobs"};

int HighestId(Store& store, int kind, std::int64_t& highest) {
    Stmt s = store.Prepare(kHighestIdSql[kind]);
    const int rc = s.Step();
    if (rc != SQLITE_ROW) return rc;
    highest = s.Int(0);
    return SQLITE_OK;
}

int KeepId(Store& store, int kind, std::int64_t id) {
    Stmt s = store.Prepare("INSERT OR REPLACE INTO zr_meta(name, value) VALUES(?, ?)");
    s.Bind(1, std::string(kHighestIdName[kind])).Bind(2, std::to_string(id));
    const int rc = s.Step();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

struct SchemaObject {
    std::string type, tableName, sql;
    bool sqlNull = false;
    bool virtualTable = false;  // a table without pages of its own
    bool operator==(const SchemaObject& o) const {
        return type == o.type && tableName == o.tableName && sql == o.sql && sqlNull == o.sqlNull &&
               virtualTable == o.virtualTable;
    }
};

int ReadSchema(sqlite3* db, std::map<std::string, SchemaObject>& out) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql, rootpage FROM sqlite_schema", -1, &s, nullptr);
    auto text = [&](int c) {
        const unsigned char* t = sqlite3_column_text(s, c);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    if (rc != SQLITE_OK) {
        sqlite3_finalize(s);
        return rc;
    }
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        out[text(1)] = SchemaObject{text(0), text(2), text(3), sqlite3_column_type(s, 3) == SQLITE_NULL,
                                    text(0) == "table" && sqlite3_column_int64(s, 4) == 0};
    }
    sqlite3_finalize(s);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The schema this server makes, from a database of its own.
const std::map<std::string, SchemaObject>& ServerSchema() {
    static const std::map<std::string, SchemaObject> schema = [] {
        std::map<std::string, SchemaObject> out;
        sqlite3* db = nullptr;
        bool ok = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
        for (const char* sql : kSchema) ok = ok && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
        ok = ok && ReadSchema(db, out) == SQLITE_OK;
        sqlite3_close(db);
        if (!ok) throw std::runtime_error("cannot make the server's schema");
        return out;
    }();
    return schema;
}

// Names SQLite gives its own tables and indexes, which client SQL can cause.
bool SqliteOwn(const std::string& type, const std::string& name) {
    if (type == "index") return name.rfind("sqlite_autoindex_", 0) == 0;
    return type == "table" && (name == "sqlite_sequence" || name == "sqlite_stat1" || name == "sqlite_stat4");
}

}  // namespace

int CheckArchiveSchema(sqlite3* db, std::string& why) {
    std::map<std::string, SchemaObject> archive;
    const int rc = ReadSchema(db, archive);
    if (rc != SQLITE_OK) {
        why = "its schema cannot be read";
        return rc;
    }
    const auto& own = ServerSchema();
    for (const auto& [name, object] : own) {
        auto it = archive.find(name);
        if (it == archive.end() || !(it->second == object)) {
            why = "the server's " + name + " is missing or differs";
            return SQLITE_CORRUPT;
        }
    }
    for (const auto& [name, object] : archive) {
        if (own.count(name)) continue;
        const bool known = object.type == "table" || object.type == "index" || object.type == "view" ||
                           object.type == "trigger";
        // What client SQL cannot make: objects on or naming the server's
        // tables (a trigger there runs with the server's rights), virtual
        // tables, SQLite's names for anything but its own.
        if (!known || ReservedName(name.c_str()) || ReservedName(object.tableName.c_str()) ||
            MentionsReserved(object.sql) || object.virtualTable ||
            (StartsWithNoCase(name.c_str(), "sqlite_") && !SqliteOwn(object.type, name))) {
            why = "it holds " + object.type + " " + name + ", which this server does not make";
            return SQLITE_CORRUPT;
        }
    }
    return SQLITE_OK;
}

int NextId(Store& store, IdKind kind, std::int64_t& id) {
    const int k = static_cast<int>(kind);
    std::int64_t highest = 0;
    const int rc = HighestId(store, k, highest);
    if (rc != SQLITE_OK) return rc;
    id = highest + 1;
    return KeepId(store, k, id);
}

int HighestIds(Store& store, std::int64_t (&highest)[kIdKinds]) {
    for (int k = 0; k < kIdKinds; ++k) {
        const int rc = HighestId(store, k, highest[k]);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

int KeepHighestIds(Store& store, const std::int64_t (&highest)[kIdKinds]) {
    for (int k = 0; k < kIdKinds; ++k) {
        std::int64_t now = 0;
        int rc = HighestId(store, k, now);
        if (rc == SQLITE_OK && highest[k] > now) rc = KeepId(store, k, highest[k]);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

// SQLite guards its own tables itself (defensive mode); client DDL has to
// write the schema table, so only the server's tables are reserved here.
bool ReservedName(const char* name) { return StartsWithNoCase(name, "zr_"); }

bool ClientBudgetSpent() {
    if (!client.active) return false;
    if (client.stop == Stop::kTime) return true;
    if (std::chrono::steady_clock::now() <= client.deadline) return false;
    client.stop = Stop::kTime;
    return true;
}

std::string ClientBudgetMessage() {
    return "interrupted: the statement ran past its time budget of " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kClientSqlBudget).count()) + " s";
}

std::string ClientSqlErrorText(int code, const char* sqliteText) {
    const std::string text = sqliteText ? sqliteText : "";
    if (client.stop == Stop::kTime) return ClientBudgetMessage();
    if (client.stop == Stop::kMemory) {
        return "interrupted: the statement needed more than its " +
               std::to_string(kClientStatementMemory >> 20) + " MiB of memory";
    }
    switch (code & 0xff) {
        case SQLITE_TOOBIG:
            return text + " (a value or row is at most " + std::to_string(kClientValueLimit >> 20) + " MiB)";
        case SQLITE_NOMEM:
            return text + " (the server's memory for SQL, " + std::to_string(SqliteMemoryLimit() >> 20) +
                   " MiB, is used up)";
        case SQLITE_INTERRUPT: return ClientBudgetMessage();
        default: return text;
    }
}

bool OthersWaitForTheStore() {
    return SteadyNanoseconds() - lastOtherWait.load(std::memory_order_relaxed) <
           std::chrono::duration_cast<std::chrono::nanoseconds>(kOtherWaitCounts).count();
}

void CountSqliteMemory() {
    static const sqlite3_mem_methods methods{CountedMalloc, CountedFree,  CountedRealloc,  CountedSize,
                                             CountedRoundup, CountedInit, CountedShutdown, nullptr};
    counting = sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK &&
               sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
}

void LimitSqliteMemory(std::int64_t inMemoryStore, int workers) {
    const std::int64_t limit = inMemoryStore + kHeapHeadroom + kHeapPerWorker * workers;
    if (counting) {
        sqliteLimit = limit;
    } else {
        sqlite3_hard_heap_limit64(limit);
    }
    Watchdog::Instance();  // started here, before the workers
}

std::int32_t StatusOf(int code) {
    switch (code & 0xff) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return 0;
        case SQLITE_CONSTRAINT: return ServerExists;
        case SQLITE_AUTH: return ServerDenied;
        case SQLITE_TOOBIG: return ServerTooLarge;
        default: return ServerStoreError;
    }
}

Stmt::~Stmt() {
    if (s_) {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
}

Stmt& Stmt::Bind(int i, std::int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
}

Stmt& Stmt::Bind(int i, const std::string& text) {
    sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Stmt& Stmt::BindBlob(int i, const void* data, std::size_t size) {
    static const std::uint8_t kEmpty = 0;
    sqlite3_bind_blob64(s_, i, size ? data : &kEmpty, size, SQLITE_STATIC);
    return *this;
}

Stmt& Stmt::BindNull(int i) {
    sqlite3_bind_null(s_, i);
    return *this;
}

int Stmt::Step() { return sqlite3_step(s_); }
std::int64_t Stmt::Int(int c) const { return sqlite3_column_int64(s_, c); }

std::string Stmt::Text(int c) const {
    const unsigned char* t = sqlite3_column_text(s_, c);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s_, c)))
             : std::string();
}

const std::uint8_t* Stmt::BlobData(int c) const { return static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, c)); }
std::size_t Stmt::Bytes(int c) const { return static_cast<std::size_t>(sqlite3_column_bytes(s_, c)); }
bool Stmt::IsNull(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }

std::vector<std::uint8_t> Stmt::Blob(int c) const {
    const std::uint8_t* p = BlobData(c);
    return p ? std::vector<std::uint8_t>(p, p + Bytes(c)) : std::vector<std::uint8_t>();
}

Store::Store(const StoreConfig& config) {
    inMemory_ = config.dataFile.empty();
    const std::string uri = inMemory_ ? "file:/" + config.memoryName + "?vfs=memdb" : config.dataFile;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                      (inMemory_ ? SQLITE_OPEN_URI : 0);
    // The file store is this process's alone (the server holds its lock
    // file): SQLite then keeps the write-ahead log's index in the heap and
    // its locks within the process, where every read and commit would
    // otherwise lock and unlock the shared index with system calls; and a
    // commit's writes to the log go out together (log_vfs.h).
    if (sqlite3_open_v2(uri.c_str(), &db_, flags, inMemory_ ? nullptr : LogGatheringVfs()) != SQLITE_OK) {
        const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("cannot open the store " + (inMemory_ ? std::string("in memory") : uri) + ": " + why);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_handler(db_, BusyWait, this);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    if (inMemory_ && config.memoryLimit > 0) {
        sqlite3_int64 limit = config.memoryLimit;
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_SIZE_LIMIT, &limit);
    }
    if (!inMemory_) Exec("PRAGMA synchronous=NORMAL");
    if (inMemory_) sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &memoryFile_);
    AddBoundedFunctions(db_);
}

Store::~Store() {
    Watchdog::Instance().Disarm(db_);
    for (auto& entry : cache_) sqlite3_finalize(entry.second);
    sqlite3_close(db_);
}

void Store::CreateSchema() {
    if (!inMemory_) {
        Stmt wal = Prepare("PRAGMA journal_mode=WAL");
        if (wal.Step() != SQLITE_ROW || wal.Text(0) != "wal") {
            throw std::runtime_error("the data file cannot be put in WAL mode: " + std::string(ErrorText()));
        }
    }
    for (const char* sql : kSchema) {
        if (Exec(sql) != SQLITE_OK) throw std::runtime_error(std::string("cannot create the schema: ") + ErrorText());
    }
    Stmt schema = Prepare("SELECT value FROM zr_meta WHERE name='schema'");
    if (schema.Step() != SQLITE_ROW || schema.Text(0) != "1") {
        throw std::runtime_error("the data file holds another schema version");
    }
    // Blobs whose writer went away before closing them, and blobs deleted
    // while they were still being sent, are gone for good now.
    Exec("DELETE FROM zr_chunks WHERE blob IN (SELECT id FROM zr_blobs WHERE state<>0)");
    Exec("DELETE FROM zr_blobs WHERE state<>0");
}

Stmt Store::Prepare(const char* sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return Stmt(it->second);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        throw std::logic_error(std::string("bad statement: ") + sql + ": " + sqlite3_errmsg(db_));
    }
    cache_.emplace(sql, s);
    return Stmt(s);
}

int Store::Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

int Store::Run(const char* sql) {
    const int rc = Prepare(sql).Step();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int Store::Begin() {
    if (!batch_) return Run("BEGIN IMMEDIATE");
    const int rc = Run("SAVEPOINT zr_request");
    if (rc == SQLITE_OK) ++savepoints_;
    return rc;
}

int Store::Commit() {
    if (!batch_) return Run("COMMIT");
    if (savepoints_ == 0 || sqlite3_get_autocommit(db_)) return SQLITE_ABORT;
    const int rc = Run("RELEASE zr_request");
    if (rc == SQLITE_OK) --savepoints_;
    return rc;
}

void Store::Rollback() {
    if (!batch_) {
        if (!sqlite3_get_autocommit(db_)) Run("ROLLBACK");
        return;
    }
    if (savepoints_ == 0) return;
    --savepoints_;
    requestTouches_.clear();
    if (!sqlite3_get_autocommit(db_)) {
        Run("ROLLBACK TO zr_request");
        Run("RELEASE zr_request");
    }
}

ReadTransaction::ReadTransaction(Store& store)
    : store_(store), own_(sqlite3_get_autocommit(store.Db()) && store.Run("BEGIN") == SQLITE_OK) {}

ReadTransaction::~ReadTransaction() {
    if (own_ && !sqlite3_get_autocommit(store_.Db())) store_.Run("COMMIT");
}

int Store::BeginBatch() {
    const int rc = Run("BEGIN IMMEDIATE");
    if (rc == SQLITE_OK) {
        batch_ = true;
        savepoints_ = 0;
    }
    return rc;
}

int Store::EndBatch(bool commit) {
    std::vector<std::int64_t> touched;
    touched.swap(batchTouches_);
    requestTouches_.clear();
    batch_ = false;
    savepoints_ = 0;
    if (sqlite3_get_autocommit(db_)) return commit ? SQLITE_ABORT : SQLITE_OK;
    if (!commit) return Run("ROLLBACK");
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    int rc = SQLITE_OK;
    for (std::int64_t db : touched) {
        if ((rc = Touch(db)) != SQLITE_OK) break;
    }
    if (rc == SQLITE_OK) rc = Run("COMMIT");
    if (rc != SQLITE_OK) Run("ROLLBACK");
    return rc;
}

void Store::EndRequest() {
    if (!batch_) {
        Rollback();
        return;
    }
    while (savepoints_ > 0) Rollback();
    batchTouches_.insert(batchTouches_.end(), requestTouches_.begin(), requestTouches_.end());
    requestTouches_.clear();
}

int Store::Touch(std::int64_t db) {
    if (batch_) {
        requestTouches_.push_back(db);
        return SQLITE_OK;
    }
    // Within the same second the row stays as it is: no page to write.
    Stmt s = Prepare("UPDATE zr_databases SET changed=?1 WHERE id=?2 AND changed<>?1");
    const int rc = s.Bind(1, NowSeconds()).Bind(2, db).Step();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

void Store::Checkpoint() {
    if (!inMemory_) sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

void Store::SetClientAuthorizer(const std::string* sql) {
    if (sql) {
        client = ClientRun{};
        client.active = true;
        client.deadline = std::chrono::steady_clock::now() + kClientSqlBudget;
        client.store = memoryFile_;
        client.storeAtStart = StoreSize(memoryFile_);
        client.memoryAtStart = SqliteMemoryUsed();
        sqlite3_set_authorizer(db_, ClientAuthorizer, const_cast<std::string*>(sql));
        sqlite3_progress_handler(db_, kProgressSteps, ClientProgress, nullptr);
        valueLimit_ = sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, kClientValueLimit);
        columnLimit_ = sqlite3_limit(db_, SQLITE_LIMIT_COLUMN, kClientColumnLimit);
        patternLimit_ = sqlite3_limit(db_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kClientPatternLimit);
        Watchdog::Instance().Arm(db_, client.deadline);
    } else {
        Watchdog::Instance().Disarm(db_);
        client.active = false;
        // A statement that took much memory for a while gives it back to
        // the system, rather than leave it with the allocator.
        if (client.peak > kTrimAfter) ::malloc_trim(0);
        sqlite3_set_authorizer(db_, nullptr, nullptr);
        sqlite3_progress_handler(db_, 0, nullptr, nullptr);
        // The server's own rows (a record and its key) may be longer.
        sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, valueLimit_);
        sqlite3_limit(db_, SQLITE_LIMIT_COLUMN, columnLimit_);
        sqlite3_limit(db_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, patternLimit_);
    }
}

}  // namespace zrs

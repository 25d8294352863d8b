#include "store.h"

#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <strings.h>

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

thread_local std::chrono::steady_clock::time_point clientDeadline;

int ClientProgress(void*) { return std::chrono::steady_clock::now() > clientDeadline ? 1 : 0; }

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

int ClientAuthorizer(void* sql, int action, const char* a1, const char* a2, const char* dbName, const char*) {
    switch (action) {
        case SQLITE_CREATE_VIEW:
        case SQLITE_CREATE_TRIGGER:
            // Their bodies are only checked when they are used; a view or
            // trigger over the server's tables is refused when it is made.
            if (MentionsReserved(*static_cast<const std::string*>(sql))) return SQLITE_DENY;
            break;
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
            return SQLITE_OK;
        default:
            break;
    }
    // Every other action names tables, indexes, triggers or views in a1 or a2.
    if (dbName && strcasecmp(dbName, "main") != 0) return SQLITE_DENY;
    if (ReservedName(a1) || ReservedName(a2)) return SQLITE_DENY;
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
    if (sqlite3_open_v2(uri.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("cannot open the store " + (inMemory_ ? std::string("in memory") : uri) + ": " + why);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    if (inMemory_ && config.memoryLimit > 0) {
        sqlite3_int64 limit = config.memoryLimit;
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_SIZE_LIMIT, &limit);
    }
    if (!inMemory_) Exec("PRAGMA synchronous=NORMAL");
}

Store::~Store() {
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

void Store::Rollback() {
    if (!sqlite3_get_autocommit(db_)) Exec("ROLLBACK");
}

void Store::Checkpoint() {
    if (!inMemory_) sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

void Store::SetClientAuthorizer(const std::string* sql) {
    if (sql) {
        clientDeadline = std::chrono::steady_clock::now() + kClientSqlBudget;
        sqlite3_set_authorizer(db_, ClientAuthorizer, const_cast<std::string*>(sql));
        sqlite3_progress_handler(db_, 10000, ClientProgress, nullptr);
        valueLimit_ = sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, kClientValueLimit);
    } else {
        sqlite3_set_authorizer(db_, nullptr, nullptr);
        sqlite3_progress_handler(db_, 0, nullptr, nullptr);
        // The server's own rows (a record and its key) may be longer.
        sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, valueLimit_);
    }
}

}  // namespace zrs

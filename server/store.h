// The server's store: one SQLite connection per worker thread, all on the same
// database (a shared in-memory database, or one file in WAL mode), with a
// cache of prepared statements.
//
// The server's own tables all begin with "zr_"; client SQL runs under an
// authorizer that keeps it away from them (see SetClientAuthorizer).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zrs {

// Where the data lives.
struct StoreConfig {
    std::string dataFile;             // empty: in memory
    std::string memoryName;           // the shared in-memory database's name
    std::int64_t memoryLimit = 0;     // bytes the in-memory database may grow to
};

// A prepared statement from the cache, reset and cleared when it goes out of
// scope so that the next user finds it fresh.
class Stmt {
public:
    explicit Stmt(sqlite3_stmt* s) : s_(s) {}
    ~Stmt();
    Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& Bind(int i, std::int64_t v);
    Stmt& Bind(int i, const std::string& text);
    // The bytes must outlive the statement's use.
    Stmt& BindBlob(int i, const void* data, std::size_t size);
    Stmt& BindNull(int i);

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step();
    std::int64_t Int(int column) const;
    std::string Text(int column) const;
    std::vector<std::uint8_t> Blob(int column) const;
    const std::uint8_t* BlobData(int column) const;
    std::size_t Bytes(int column) const;
    bool IsNull(int column) const;
    sqlite3_stmt* Raw() const { return s_; }

private:
    sqlite3_stmt* s_;
};

class Store {
public:
    // Opens a connection; throws std::runtime_error when it cannot.
    explicit Store(const StoreConfig& config);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Creates the server's tables where missing and clears what an earlier
    // run left half done (blobs still being written). Run once, before the
    // workers open their connections.
    void CreateSchema();

    Stmt Prepare(const char* sql);
    // Runs a cached statement without results; returns the SQLite result
    // code (SQLITE_OK when it is done).
    int Run(const char* sql);
    // Runs SQL without results; returns the SQLite result code.
    int Exec(const char* sql);
    sqlite3* Db() const { return db_; }
    std::int64_t LastRowId() const { return sqlite3_last_insert_rowid(db_); }
    int Changes() const { return sqlite3_changes(db_); }
    const char* ErrorText() const { return sqlite3_errmsg(db_); }

    // Write transactions: BEGIN IMMEDIATE, so that writers queue at the start
    // (busy handler) instead of failing half way. Inside a batch each is a
    // savepoint of the batch's transaction instead, undone alone.
    int Begin();
    int Commit();
    void Rollback();

    // A batch: one transaction around the changes of many requests, each in
    // savepoints of its own (the writer's, writer.h). EndBatch commits it
    // (or rolls it back) and answers how the commit went.
    int BeginBatch();
    int EndBatch(bool commit);
    // True when an error rolled back the batch's whole transaction.
    bool BatchLost() const { return batch_ && sqlite3_get_autocommit(db_); }
    // Rolls back whatever a request left open (within a batch, its
    // savepoints; outside, its transaction).
    void EndRequest();
    // Marks database `db` changed now, inside the caller's write
    // transaction. Within a batch the mark is set once for all its requests,
    // just before the commit, and only for the requests that kept their
    // changes.
    int Touch(std::int64_t db);

    // Folds the write-ahead log back into the file (file store only).
    void Checkpoint();

    // Client SQL: authorizer, time budget and value limit on for the
    // statement `sql` (which must outlive its run), or off again with null.
    void SetClientAuthorizer(const std::string* sql);

    bool InMemory() const { return inMemory_; }
    // The writer's connection (writer.h), which leaves others a gap when
    // they wait for the store (OthersWaitForTheStore).
    void ServeTheWriter() { writing_ = true; }
    bool Writing() const { return writing_; }

private:
    sqlite3* db_ = nullptr;
    bool inMemory_ = false;
    int valueLimit_ = -1;  // the length limit outside client statements (-1: as it is)
    bool batch_ = false;
    bool writing_ = false;
    int savepoints_ = 0;  // open within the batch
    std::vector<std::int64_t> requestTouches_;  // the current request's, within a batch
    std::vector<std::int64_t> batchTouches_;    // those of the batch's requests that ended well
    int columnLimit_ = -1;
    int patternLimit_ = -1;
    sqlite3_file* memoryFile_ = nullptr;  // the in-memory store's file
    std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

// One snapshot for the statements of a read that takes several: they share
// one read transaction, where each would otherwise begin its own (and, on
// the file store, find the pages of its predecessor dropped whenever a write
// was committed in between). Inside a transaction already, it does nothing.
class ReadTransaction {
public:
    explicit ReadTransaction(Store& store);
    ~ReadTransaction();
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    Store& store_;
    bool own_;
};

// The numbers the server hands out for databases, blob areas and blobs are
// never handed out again, even once the highest was deleted or the store
// was replaced by an archive: a client may still hold an old one.
enum class IdKind { Database = 0, Area = 1, Blob = 2 };
inline constexpr int kIdKinds = 3;
// The next number of that kind, inside the caller's write transaction: past
// every one the store gave (the highest is kept in zr_meta).
int NextId(Store& store, IdKind kind, std::int64_t& id);
// The highest numbers given so far, and (in a write transaction) keeping
// them as the floor of the numbers to come.
int HighestIds(Store& store, std::int64_t (&highest)[kIdKinds]);
int KeepHighestIds(Store& store, const std::int64_t (&highest)[kIdKinds]);

// Whether the database `db` (an archive) holds the server's own tables
// exactly as this server makes them, and besides them only what client SQL
// could have made: no trigger, view or index on the server's tables, nothing
// that names them, no virtual table. SQLITE_OK, or a code and the reason.
int CheckArchiveSchema(sqlite3* db, std::string& why);

// The server's status for a failed SQLite call: a full or broken store gives
// ServerStoreError, a constraint ServerExists, the authorizer ServerDenied.
std::int32_t StatusOf(int sqliteCode);

// The client statement running on this thread: whether its time budget is
// spent (false outside client statements), and the message that says so.
bool ClientBudgetSpent();
std::string ClientBudgetMessage();
// The message of a client statement that failed with `code`: SQLite's own,
// or for a statement stopped by one of the server's limits, one that names
// the limit.
std::string ClientSqlErrorText(int code, const char* sqliteText);

// Whether a connection other than the writer's waited for the store a
// moment ago: the writer then leaves a gap before its next batch, which
// would otherwise follow its last at once and keep that connection out.
bool OthersWaitForTheStore();

// Has SQLite's memory counted here, without the process-wide lock SQLite
// takes around every allocation to count it itself (on which the workers
// would queue); before SQLite's first use, or it changes nothing.
void CountSqliteMemory();
// Bounds all the memory SQLite takes in this process: the in-memory store's
// limit (0 for a file store) and room for every worker's statements.
void LimitSqliteMemory(std::int64_t inMemoryStore, int workers);

// True for a name that client SQL may not touch: the server's own tables,
// indexes and the like, all beginning with zr_ (in any letter case).
bool ReservedName(const char* name);

}  // namespace zrs

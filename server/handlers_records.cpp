// Databases and records: open and close, single-record changes and finds,
// walking with a position per database, counts, key lists and ranges, data
// blocks, counters and identifiers, relation groups, transactions and record
// locks.
//
// A database holds records: opaque byte strings in the order of their key,
// which is the record's first K bytes (K is the database's key length).
// Keys compare bytewise.
#include "records.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace zrs {
namespace {

using zr::wire::Opcode;

constexpr std::int32_t Op(Opcode o) { return static_cast<std::int32_t>(o); }

// The values also arrive from clients as the first byte of a batch entry. ParseBatch tests only
// the two ends of the range, so the values must stay consecutive.
enum : std::uint8_t { kNew = 1, kModify = 2, kDelete = 3 };

// The longest a transaction may grow before EndTransaction.
constexpr std::uint64_t kMaxTransactionBytes = kMaxPayload;

// Does no length check of its own: the caller must already know that the record has at least K
// bytes, from CheckChange or from the size test in PayloadKey.
Bytes KeyOf(const Db& db, const std::uint8_t* record) { return Bytes(record, record + db.keyLength); }

// Owner 0 means that nobody holds the lock. A lock held by the calling connection does not block
// its own changes.
std::int32_t HeldByOther(Context& ctx, std::int64_t db, const Bytes& key) {
    const std::int32_t owner = ctx.registry.LockOwner({db, key});
    return owner != 0 && owner != ctx.session.id ? ServerLocked : 0;
}

// A record read back: its key and bytes.
struct Found {
    Bytes key;
    Bytes data;
};

// Matches the whole key, so a key of another length finds nothing. `out` is filled only when the
// answer is 0.
std::int32_t ReadExact(Store& store, std::int64_t db, const Bytes& key, Found& out) {
    Stmt s = store.Prepare("SELECT data FROM zr_records WHERE db=? AND key=?");
    s.Bind(1, db).BindBlob(2, key.data(), key.size());
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return ServerNotFound;
    if (rc != SQLITE_ROW) return StatusOf(rc);
    out.key = key;
    out.data = s.Blob(0);
    return 0;
}

// The record `offset` places after (offset >= 0) or before (< 0) the key, or
// the first / last when there is no key: offset 0 upward means the first
// record greater than the key.
std::int32_t ReadNeighbour(Store& store, std::int64_t db, const Bytes* key, bool forward, std::int64_t skip,
                           Found& out) {
    const char* sql;
    // The comparisons are strict, so the key itself is not returned and need not exist any more: a
    // walk can go on from a deleted record. `skip` counts the records passed over first. With keys
    // 10, 20 and 30, going forward from 10, skip 0 gives 20 and skip 1 gives 30.
    if (key) {
        sql = forward ? "SELECT key, data FROM zr_records WHERE db=? AND key>? ORDER BY key LIMIT 1 OFFSET ?"
                      : "SELECT key, data FROM zr_records WHERE db=? AND key<? ORDER BY key DESC LIMIT 1 OFFSET ?";
    } else {
        sql = forward ? "SELECT key, data FROM zr_records WHERE db=? ORDER BY key LIMIT 1 OFFSET ?"
                      : "SELECT key, data FROM zr_records WHERE db=? ORDER BY key DESC LIMIT 1 OFFSET ?";
    }
    Stmt s = store.Prepare(sql);
    // The key's placeholder is there only when a key was given, so the skip lands on index 3 with
    // a key and on index 2 without one.
    int i = 1;
    s.Bind(i++, db);
    if (key) s.BindBlob(i++, key->data(), key->size());
    s.Bind(i, skip);
    const int rc = s.Step();
    // Running off either end is ServerEndOfData, which lets a caller tell it from the
    // ServerNotFound of an exact lookup.
    if (rc == SQLITE_DONE) return ServerEndOfData;
    if (rc != SQLITE_ROW) return StatusOf(rc);
    out.key = s.Blob(0);
    out.data = s.Blob(1);
    return 0;
}

// --- Databases ----------------------------------------------------------------------------

void OpenDatabase(Context& ctx, const Request& q, Reply& r) {
    std::vector<std::string> texts;
    if (!SplitTexts(q.payload, 1, texts) || !ValidName(texts[0])) return Refuse(r, ServerMalformed);
    Db db;
    std::int32_t status = DbByName(ctx.store, texts[0], db);
    // Bit 0 of param3 asks for a missing database to be created. Without it the client gets
    // ServerNotFound.
    if (status == ServerNotFound && (q.header.param3 & 1)) {
        status = CreateDb(ctx.store, texts[0], kDefaultKeyLength, std::string(), db);
        // Another connection may have created it a moment ago.
        if (status == ServerExists) status = DbByName(ctx.store, texts[0], db);
    }
    if (status != 0) return Refuse(r, status);
    // param1 is the client's own number for the database, and later requests name the database by
    // it. Opening another database under a number already in use replaces the earlier entry.
    ctx.session.databases[q.header.param1] = db.id;
}

// Forgets only the client's number. Positions are kept by database id, so the session's position
// in this database is not touched here.
void CloseDatabase(Context& ctx, const Request& q, Reply& r) {
    auto it = ctx.session.databases.find(q.header.param1);
    if (it == ctx.session.databases.end()) return Refuse(r, ServerNotOpen);
    ctx.session.databases.erase(it);
}

// --- Single records ------------------------------------------------------------------------

// Checks a change's record against the database as it is now.
std::int32_t CheckChange(const Db& db, const Bytes& record) {
    // A record may consist of its key alone: with K = 8, 7 bytes are refused and 8 pass. KeyOf
    // relies on this test.
    if (record.size() < static_cast<std::size_t>(db.keyLength)) return ServerMalformed;
    return 0;
}

// Holds a change for the connection's transaction.
std::int32_t Hold(Transaction& t, Change change) {
    // Tested before anything is added, so a refused change leaves the transaction as it was and
    // the client can still end it. Only the record's bytes are counted here, while AddBatch counts
    // its entries with their headers.
    if (t.bytes + change.record.size() > kMaxTransactionBytes) return ServerTooLarge;
    t.bytes += change.record.size();
    t.changes.push_back(std::move(change));
    return 0;
}

// Shared by new, modify and delete. With a transaction open the change is only queued; otherwise
// it is applied at once in a write transaction of its own.
void WriteRecord(Context& ctx, const Request& q, Reply& r, std::uint8_t op) {
    const Bytes& record = q.payload.InMemoryBytes();
    Db db;
    // Only the opened number and the record's length are tested here. A duplicate key, a missing
    // record or another connection's lock shows up when EndTransaction applies the change, so
    // status 0 here does not promise that the change will succeed.
    if (ctx.session.transaction) {
        // Checked now against the database as it is, applied at the end.
        if ((r.status = OpenedDb(ctx, q.header.param1, db)) != 0) return;
        if ((r.status = CheckChange(db, record)) != 0) return;
        // The change keeps the database's id, not the client's number, so closing or reusing the
        // number before the end does not redirect it.
        r.status = Hold(*ctx.session.transaction, Change{op, db.id, record});
        return;
    }
    // One look at the database, inside the transaction that changes it.
    r.status = InWriteTransaction(ctx.store, [&]() -> std::int32_t {
        // The key length is read in the same transaction as the write. Read earlier, it could be
        // changed by a DefineKey in between, and the record would be stored under a key of the
        // wrong length.
        std::int32_t status = OpenedDb(ctx, q.header.param1, db);
        if (status != 0) return status;
        if ((status = CheckChange(db, record)) != 0) return status;
        return ApplyChangeTo(ctx, db, op, record);
    });
    // A new or modified record becomes the current one. A delete leaves the position alone, and
    // walking on from it still works because ReadNeighbour does not need the record to exist.
    // Queued changes return earlier and do not move the position.
    if (r.status == 0 && op != kDelete) ctx.session.positions[db.id] = KeyOf(db, record.data());
}

void NewRec(Context& ctx, const Request& q, Reply& r) { WriteRecord(ctx, q, r, kNew); }
void ModRec(Context& ctx, const Request& q, Reply& r) { WriteRecord(ctx, q, r, kModify); }
void DelRec(Context& ctx, const Request& q, Reply& r) { WriteRecord(ctx, q, r, kDelete); }

// Copies a record back into the caller's buffer: it must fit the bytes the
// request sent.
void CopyBack(const Found& f, const Request& q, Reply& r) {
    // The size of the request's payload stands for the caller's buffer: a client that sent 100
    // bytes can get a record of up to 100 bytes, and one of 101 is refused whole, not cut.
    if (f.data.size() > q.payload.Size()) return Refuse(r, ServerTooLarge);
    r.payload = f.data;
}

// The database opened under p1 and the key in the first K bytes of the
// payload (ServerMalformed when the payload is shorter).
std::int32_t PayloadKey(Context& ctx, const Request& q, Db& db, Bytes& key) {
    // Bytes after the first K are allowed and do not affect the key, so a client can send a
    // full-size record buffer with only the key filled in.
    std::int32_t status = OpenedDb(ctx, q.header.param1, db);
    if (status != 0) return status;
    if (q.payload.Size() < static_cast<std::uint64_t>(db.keyLength)) return ServerMalformed;
    key = KeyOf(db, q.payload.Data());
    return 0;
}

// Finds by the key in the first K bytes of the payload; `how` is 0 for the
// exact key, 1 for the next greater key, -1 for the next smaller.
void FindBy(Context& ctx, const Request& q, Reply& r, int how, bool copyBack) {
    // Keeps the key length and the record from one state of the store, so a key cut with one
    // length is not searched for among keys of another.
    ReadTransaction snapshot(ctx.store);
    Db db;
    Bytes key;
    if ((r.status = PayloadKey(ctx, q, db, key)) != 0) return;
    Found f;
    // The neighbour forms always pass a key, so they never fall back to the first or last record,
    // and the key sought need not exist: with records 10 and 30, the next greater after 20 is 30.
    r.status = how == 0 ? ReadExact(ctx.store, db.id, key, f) : ReadNeighbour(ctx.store, db.id, &key, how > 0, 0, f);
    if (r.status != 0) return;
    if (copyBack) {
        CopyBack(f, q, r);
        if (r.status != 0) return;
    } else {
        r.payload = f.data;
    }
    // Reached only once the reply holds the record. A search that fails, or a record too big for
    // the caller's buffer, leaves the old position in place.
    ctx.session.positions[db.id] = f.key;
}

void FindRec(Context& ctx, const Request& q, Reply& r) { FindBy(ctx, q, r, 0, true); }
void FindRecNext(Context& ctx, const Request& q, Reply& r) { FindBy(ctx, q, r, 1, true); }
void FindRecPrev(Context& ctx, const Request& q, Reply& r) { FindBy(ctx, q, r, -1, true); }
void FindByKey(Context& ctx, const Request& q, Reply& r) { FindBy(ctx, q, r, 0, false); }

void FindRecEx(Context& ctx, const Request& q, Reply& r) {
    // FindBy opens its own ReadTransaction while this one is alive, so ReadTransaction has to
    // allow nesting. The outer one makes the length test and the search see the same key length.
    ReadTransaction snapshot(ctx.store);
    Db db;
    if ((r.status = OpenedDb(ctx, q.header.param1, db)) != 0) return;
    // Stricter than FindBy, which takes the first K bytes of a longer payload: here the payload
    // must be the key and nothing else.
    if (q.payload.Size() != static_cast<std::uint64_t>(db.keyLength)) return Refuse(r, ServerMalformed);
    FindBy(ctx, q, r, 0, false);
}

// --- Walking ---------------------------------------------------------------------------------

enum class Walk { First, Last, Next, Prev, Current };

// Common body of the walking operations. It picks a record relative to the session's position in
// this database, answers the whole record and makes it the new position.
void WalkTo(Context& ctx, const Request& q, Reply& r, Walk how, bool splitKey) {
    ReadTransaction snapshot(ctx.store);
    Db db;
    if ((r.status = OpenedDb(ctx, q.header.param1, db)) != 0) return;
    // The forms with splitKey differ from the plain ones only in this test: dataLength must lie
    // between 0 and K. The payload is the whole record either way.
    if (splitKey && (q.header.dataLength < 0 || q.header.dataLength > db.keyLength)) return Refuse(r, ServerMalformed);
    auto pos = ctx.session.positions.find(db.id);
    // Points into the session's map, so the entry must not be changed before the read is done; the
    // new position is stored last.
    const Bytes* key = pos == ctx.session.positions.end() ? nullptr : &pos->second;
    Found f;
    switch (how) {
        case Walk::First: r.status = ReadNeighbour(ctx.store, db.id, nullptr, true, 0, f); break;
        case Walk::Last: r.status = ReadNeighbour(ctx.store, db.id, nullptr, false, 0, f); break;
        // With no position yet the key is null, and ReadNeighbour then starts at the end: Next
        // gives the first record and Prev the last.
        case Walk::Next: r.status = ReadNeighbour(ctx.store, db.id, key, true, 0, f); break;
        case Walk::Prev: r.status = ReadNeighbour(ctx.store, db.id, key, false, 0, f); break;
        case Walk::Current:
            // A position whose record was deleted gives ServerNotFound, and having no position at
            // all gives ServerEndOfData.
            r.status = key ? ReadExact(ctx.store, db.id, *key, f) : ServerEndOfData;
            break;
    }
    if (r.status != 0) return;
    r.payload = std::move(f.data);
    // Only a successful step moves the position. With records A, B and C and the position on C,
    // Next answers ServerEndOfData and stays on C, so a following Prev gives B.
    ctx.session.positions[db.id] = std::move(f.key);
}

void FirstRec(Context& c, const Request& q, Reply& r) { WalkTo(c, q, r, Walk::First, false); }
void LastRec(Context& c, const Request& q, Reply& r) { WalkTo(c, q, r, Walk::Last, false); }
void NextRec(Context& c, const Request& q, Reply& r) { WalkTo(c, q, r, Walk::Next, false); }
void PrevRec(Context& c, const Request& q, Reply& r) { WalkTo(c, q, r, Walk::Prev, false); }
void ReadCurrentRec(Context& c, const Request& q, Reply& r) { WalkTo(c, q, r, Walk::Current, false); }
void FirstRecEx(Context& c, const Request& q, Reply& r) { WalkTo(c, q, r, Walk::First, true); }
void LastRecEx(Context& c, const Request& q, Reply& r) { WalkTo(c, q, r, Walk::Last, true); }
void NextRecEx(Context& c, const Request& q, Reply& r) { WalkTo(c, q, r, Walk::Next, true); }
void PrevRecEx(Context& c, const Request& q, Reply& r) { WalkTo(c, q, r, Walk::Prev, true); }

// Moves the position by a signed number of records and sends no record back; a client reads it
// afterwards with ReadCurrentRec.
void StepToRelative(Context& ctx, const Request& q, Reply& r) {
    Db db;
    if ((r.status = OpenedDb(ctx, q.header.param1, db)) != 0) return;
    auto pos = ctx.session.positions.find(db.id);
    const Bytes* key = pos == ctx.session.positions.end() ? nullptr : &pos->second;
    // Held in 64 bits so that negating the lowest 32-bit value below cannot overflow.
    const std::int64_t step = q.header.param2;
    Found f;
    // A step of 0 moves nothing and only tells whether the current record still exists.
    if (step == 0) {
        r.status = key ? ReadExact(ctx.store, db.id, *key, f) : ServerEndOfData;
        return;
    }
    // The neighbour itself counts as one step, so one less is skipped: step 3 skips 2 records and
    // lands on the third, step -1 skips none and lands on the one before. Without a position, 1
    // gives the first record and -1 the last. A step past the end is refused and leaves the
    // position unchanged.
    r.status = ReadNeighbour(ctx.store, db.id, key, step > 0, (step > 0 ? step : -step) - 1, f);
    if (r.status == 0) ctx.session.positions[db.id] = std::move(f.key);
}

// --- Counts and sizes ---------------------------------------------------------------------

// Answers a count in param3.
void ReplyCount(Stmt& s, Reply& r) {
    const int rc = s.Step();
    if (rc != SQLITE_ROW) {
        // A count query yields a row, so finishing without one is a failure. SQLITE_DONE has to be
        // replaced, since StatusOf turns it into 0, as the inserts here rely on, and the client
        // would take the missing count for a success.
        r.status = StatusOf(rc == SQLITE_DONE ? SQLITE_ERROR : rc);
        return;
    }
    // The reply word has 32 bits: a larger count is held at INT32_MAX instead of wrapping to a
    // wrong or negative number.
    r.param3 = static_cast<std::int32_t>(std::min<std::int64_t>(s.Int(0), INT32_MAX));
}

void GetCount(Context& ctx, const Request& q, Reply& r) {
    Db db;
    if ((r.status = OpenedDb(ctx, q.header.param1, db)) != 0) return;
    Stmt s = ctx.store.Prepare("SELECT count(*) FROM zr_records WHERE db=?");
    s.Bind(1, db.id);
    ReplyCount(s, r);
}

// Records whose key k has key1 <= k <= key2, compared bytewise.
void GetConditionedCount(Context& ctx, const Request& q, Reply& r) {
    Db db;
    if ((r.status = OpenedDb(ctx, q.header.param1, db)) != 0) return;
    // The payload is the two bounds side by side, of equal length, so an odd size cannot be split.
    // The bounds need not be K bytes long, but a shorter string sorts before the longer ones that
    // begin with it: with the bounds AA and AZ, the key AB00 is counted and AZ00 is not.
    if (q.payload.Size() % 2 != 0) return Refuse(r, ServerMalformed);
    const std::size_t n = q.payload.Size() / 2;
    Stmt s = ctx.store.Prepare("SELECT count(*) FROM zr_records WHERE db=? AND key>=? AND key<=?");
    s.Bind(1, db.id).BindBlob(2, q.payload.Data(), n).BindBlob(3, q.payload.Data() + n, n);
    ReplyCount(s, r);
}

void GetRecSize(Context& ctx, const Request& q, Reply& r) {
    Db db;
    if ((r.status = OpenedDb(ctx, q.header.param1, db)) != 0) return;
    auto pos = ctx.session.positions.find(db.id);
    // No position is ServerEndOfData, while a position whose record is gone is ServerNotFound
    // below. The position itself is not changed.
    if (pos == ctx.session.positions.end()) return Refuse(r, ServerEndOfData);
    Stmt s = ctx.store.Prepare("SELECT length(data) FROM zr_records WHERE db=? AND key=?");
    s.Bind(1, db.id).BindBlob(2, pos->second.data(), pos->second.size());
    const int rc = s.Step();
    if (rc != SQLITE_ROW) {
        r.status = rc == SQLITE_DONE ? ServerNotFound : StatusOf(rc);
        return;
    }
    r.param3 = static_cast<std::int32_t>(s.Int(0));
}

// --- Lists ----------------------------------------------------------------------------------

enum class Range { Prefix, Greater, Less, Between, All };

// The smallest byte string above every string that begins with `prefix`;
// empty when there is none (the prefix is all 0xff bytes).
Bytes PrefixEnd(Bytes prefix) {
    while (!prefix.empty() && prefix.back() == 0xff) prefix.pop_back();
    // The last byte left is below 0xff, so the increment cannot wrap. For the prefix 41 ff the ff
    // is dropped and 41 becomes 42: everything beginning with 41 ff lies below 42, and no shorter
    // carry is needed.
    if (!prefix.empty()) prefix.back()++;
    return prefix;
}

// A list of keys (or whole records with p3 bit 0), at most p2 entries when p2
// is above 0, in key order.
void ListRange(Context& ctx, const Request& q, Reply& r, Range range) {
    // Each range only chooses its bounds and its query; binding, the size limit and building the
    // reply are shared below. Neither the session's position nor its locks play a part.
    Db db;
    if ((r.status = OpenedDb(ctx, q.header.param1, db)) != 0) return;
    const Bytes& p = q.payload.InMemoryBytes();
    Bytes low, high;
    const char* sql = nullptr;
    switch (range) {
        case Range::Prefix:
            low = p;
            high = PrefixEnd(p);
            // An empty end means that no string lies above all those with this prefix, so the
            // query leaves out the upper bound. Comparing with an empty string instead would
            // exclude every key.
            sql = high.empty() ? "SELECT key, data FROM zr_records WHERE db=?1 AND key>=?2 ORDER BY key LIMIT ?4"
                               : "SELECT key, data FROM zr_records WHERE db=?1 AND key>=?2 AND key<?3 ORDER BY key "
                                 "LIMIT ?4";
            break;
        case Range::Greater:
            low = p;
            // The bound may be shorter than a key, and a key that begins with it counts as
            // greater: with the bound AB, the key AB01 is listed here and not by the Less range.
            sql = "SELECT key, data FROM zr_records WHERE db=?1 AND key>?2 ORDER BY key LIMIT ?4";
            break;
        case Range::Less:
            high = p;
            sql = "SELECT key, data FROM zr_records WHERE db=?1 AND key<?3 ORDER BY key LIMIT ?4";
            break;
        case Range::Between:
            // Both bounds share the payload in equal halves, and records equal to either bound are
            // included.
            if (p.size() % 2 != 0) return Refuse(r, ServerMalformed);
            low.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(p.size() / 2));
            high.assign(p.begin() + static_cast<std::ptrdiff_t>(p.size() / 2), p.end());
            sql = "SELECT key, data FROM zr_records WHERE db=?1 AND key>=?2 AND key<=?3 ORDER BY key LIMIT ?4";
            break;
        case Range::All:
            sql = "SELECT key, data FROM zr_records WHERE db=?1 ORDER BY key LIMIT ?4";
            break;
    }
    // The Range::All form lists keys even when p3 bit 0 is set; whole records of a complete
    // database come from GetAllRec.
    const bool whole = (q.header.param3 & 1) != 0 && range != Range::All;
    Stmt s = ctx.store.Prepare(sql);
    // The placeholders are numbered so that this one set of binds fits each query. A query that
    // lacks ?2 or ?3 still accepts those indexes, because it uses ?4 and SQLite counts parameters
    // up to the highest number. Plain question marks would shift the positions.
    s.Bind(1, db.id).BindBlob(2, low.data(), low.size()).BindBlob(3, high.data(), high.size());
    // SQLite takes a negative LIMIT as no limit, so a p2 of 0 or below lists everything in the
    // range.
    s.Bind(4, q.header.param2 > 0 ? q.header.param2 : -1);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
        const int column = whole ? 1 : 0;
        // The 4 is the length word in front of each entry. A list that does not fit is dropped
        // whole, so a client never takes a shortened list for a complete one; it can ask again
        // with a p2 limit.
        if (r.payload.size() + 4 + s.Bytes(column) > kMaxPayload) {
            r.status = ServerTooLarge;
            r.payload.clear();
            return;
        }
        PutEntry(r.payload, s.BlobData(column), s.Bytes(column));
    }
    // The loop also ends on a store error. The entries gathered so far are then discarded, so that
    // an error status does not travel with half a list.
    if (rc != SQLITE_DONE) {
        r.status = StatusOf(rc);
        r.payload.clear();
    }
}

void FindList(Context& c, const Request& q, Reply& r) { ListRange(c, q, r, Range::Prefix); }
void FindGreater(Context& c, const Request& q, Reply& r) { ListRange(c, q, r, Range::Greater); }
void FindLess(Context& c, const Request& q, Reply& r) { ListRange(c, q, r, Range::Less); }
void FindBetween(Context& c, const Request& q, Reply& r) { ListRange(c, q, r, Range::Between); }
void GetList(Context& c, const Request& q, Reply& r) { ListRange(c, q, r, Range::All); }

// Every record of the database, as a list; the request's dataLength word
// bounds the reply's size (0: the server's payload limit).
void GetAllRec(Context& ctx, const Request& q, Reply& r) {
    Db db;
    if ((r.status = OpenedDb(ctx, q.header.param1, db)) != 0) return;
    // A negative dataLength counts as 0, and a larger one than kMaxPayload is cut to it. With a
    // budget of 1000, two records of 496 bytes fit exactly, since each takes 500 with its length
    // word; one more byte and the reply is refused.
    const std::uint64_t budget =
        q.header.dataLength > 0 ? std::min<std::uint64_t>(static_cast<std::uint32_t>(q.header.dataLength), kMaxPayload)
                                : kMaxPayload;
    Stmt s = ctx.store.Prepare("SELECT data FROM zr_records WHERE db=? ORDER BY key");
    s.Bind(1, db.id);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
        if (r.payload.size() + 4 + s.Bytes(0) > budget) {
            r.status = ServerTooLarge;
            r.payload.clear();
            return;
        }
        PutEntry(r.payload, s.BlobData(0), s.Bytes(0));
    }
    if (rc != SQLITE_DONE) {
        r.status = StatusOf(rc);
        r.payload.clear();
    }
}

void DefineKey(Context& ctx, const Request& q, Reply& r) {
    Db db;
    if ((r.status = OpenedDb(ctx, q.header.param1, db)) != 0) return;
    if (q.header.param2 < 1 || q.header.param2 > kMaxKeyLength) return Refuse(r, ServerMalformed);
    // Passed on as a list of one, since ChangeKeyLengths handles several databases at once. It
    // deals with other connections' locks and with records too short for the new key, and a length
    // equal to the present one succeeds without doing anything.
    r.status = ChangeKeyLengths(ctx, {db}, q.header.param2);
}

// --- Changing a field ------------------------------------------------------------------------

// Adds p3 to the little-endian i32 at byte offset p2 of the record whose key
// the payload holds, and copies the record back.
void IncFld(Context& ctx, const Request& q, Reply& r) {
    Db db;
    Bytes key;
    if ((r.status = PayloadKey(ctx, q, db, key)) != 0) return;
    // Held in 64 bits, so adding 4 in the range test below cannot overflow.
    const std::int64_t offset = q.header.param2;
    Found f;
    r.status = InWriteTransaction(ctx.store, [&]() -> std::int32_t {
        std::int32_t status = ReadExact(ctx.store, db.id, key, f);
        if (status != 0) return status;
        // The field must lie wholly behind the key and inside the record. A change within the
        // first K bytes would make the stored data disagree with the key column. With K = 8 and a
        // record of 20 bytes, offsets 8 to 16 are accepted.
        if (offset < db.keyLength || offset + 4 > static_cast<std::int64_t>(f.data.size())) return ServerMalformed;
        // The caller's buffer is tested before the update. Found out only afterwards, the client
        // would get an error although the field had already been increased, and a retry would add
        // twice.
        if (f.data.size() > q.payload.Size()) return ServerTooLarge;
        if ((status = HeldByOther(ctx, db.id, key)) != 0) return status;
        // Added in 64 bits, so a sum outside the i32 range is seen and refused instead of
        // wrapping, and the stored value stays as it was.
        const std::int64_t value = std::int64_t{GetI32(f.data.data() + offset)} + q.header.param3;
        if (value < INT32_MIN || value > INT32_MAX) return ServerTooLarge;
        const std::int32_t v = static_cast<std::int32_t>(value);
        // Copied bytewise because the offset need not be a multiple of 4.
        std::memcpy(f.data.data() + offset, &v, 4);
        Stmt s = ctx.store.Prepare("UPDATE zr_records SET data=? WHERE db=? AND key=?");
        s.BindBlob(1, f.data.data(), f.data.size()).Bind(2, db.id).BindBlob(3, key.data(), key.size());
        const int rc = s.Step();
        if (rc != SQLITE_DONE) return StatusOf(rc);
        ctx.store.Touch(db.id);
        return 0;
    });
    if (r.status != 0) return;
    // The record is already in memory with its new value, so it is sent without a second read, and
    // it becomes the current record.
    r.payload = std::move(f.data);
    ctx.session.positions[db.id] = key;
}

// --- Data blocks -----------------------------------------------------------------------------

void WriteData(Context& ctx, const Request& q, Reply& r) {
    std::int64_t number = 0;
    r.status = InWriteTransaction(ctx.store, [&]() -> std::int32_t {
        // Numbers run separately within each area: coalesce makes the first one 1, and an area
        // holding 1, 2 and 5 gets 6 next. The query and the insert share one write transaction,
        // otherwise two connections could pick the same number.
        Stmt next = ctx.store.Prepare("SELECT coalesce(max(number), 0) + 1 FROM zr_data WHERE area=?");
        next.Bind(1, q.header.param1);
        if (next.Step() != SQLITE_ROW) return ServerStoreError;
        number = next.Int(0);
        // The number is answered in param3, so one that does not fit 32 bits is refused before
        // anything is stored.
        if (number > INT32_MAX) return ServerTooLarge;
        Stmt s = ctx.store.Prepare("INSERT INTO zr_data(area, number, tag, data) VALUES(?, ?, ?, ?)");
        s.Bind(1, q.header.param1).Bind(2, number).Bind(3, q.header.param2);
        s.BindBlob(4, q.payload.Data(), q.payload.Size());
        return StatusOf(s.Step());
    });
    if (r.status == 0) r.param3 = static_cast<std::int32_t>(number);
}

void FindData(Context& ctx, const Request& q, Reply& r) {
    Stmt s = ctx.store.Prepare("SELECT tag, data FROM zr_data WHERE area=? AND number=?");
    s.Bind(1, q.header.param1).Bind(2, q.header.param3);
    const int rc = s.Step();
    // The tag is compared only when a row was read, thanks to the order of the test. A block
    // stored with another tag is reported just like one that does not exist.
    if (rc != SQLITE_ROW || s.Int(0) != q.header.param2) {
        r.status = rc == SQLITE_ROW || rc == SQLITE_DONE ? ServerNotFound : StatusOf(rc);
        return;
    }
    std::size_t n = s.Bytes(1);
    // A positive dataLength cuts the block without an error: of 500 stored bytes, 200 asked for
    // gives the first 200 with status 0. Zero or a negative value gives the whole block.
    if (q.header.dataLength > 0) n = std::min<std::size_t>(n, static_cast<std::uint32_t>(q.header.dataLength));
    r.payload.assign(s.BlobData(1), s.BlobData(1) + n);
}

// --- Counters --------------------------------------------------------------------------------

enum : std::int64_t { kSystemField = 0, kIdentifier = 1 };

// Reads, adds and stores in one write transaction, so two connections cannot be given the same
// value. `kind` keeps system field 7, stored under the name 7, apart from an identifier that a
// client calls 7. `value` is written even when the result is refused, so callers use it only after
// status 0.
std::int32_t AddToCounter(Store& store, std::int64_t kind, const std::string& name, std::int64_t step,
                          std::int64_t& value) {
    return InWriteTransaction(store, [&]() -> std::int32_t {
        Stmt get = store.Prepare("SELECT value FROM zr_counters WHERE kind=? AND name=?");
        get.Bind(1, kind).Bind(2, name);
        const int rc = get.Step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return StatusOf(rc);
        // A counter that does not exist yet starts from 0, so a first step of 1 gives 1. A step of
        // 0 also stores the counter.
        value = (rc == SQLITE_ROW ? get.Int(0) : 0) + step;
        // Refused before the store is written, so a counter that has reached its limit keeps its
        // last value and does not start over.
        if (value < INT32_MIN || value > INT32_MAX) return ServerTooLarge;
        // Replacing the old row relies on the table keeping kind and name unique together;
        // otherwise a second row would be added.
        Stmt put = store.Prepare("INSERT OR REPLACE INTO zr_counters(kind, name, value) VALUES(?, ?, ?)");
        put.Bind(1, kind).Bind(2, name).Bind(3, value);
        return StatusOf(put.Step());
    });
}

// Adds p2 to system field p1 (0 reads it) and answers the new value in the
// dataLength word.
void IncSysFld(Context& ctx, const Request& q, Reply& r) {
    std::int64_t value = 0;
    r.status = AddToCounter(ctx.store, kSystemField, std::to_string(q.header.param1), q.header.param2, value);
    if (r.status == 0) r.dataLength = static_cast<std::int32_t>(value);
}

void GetNextId(Context& ctx, const Request& q, Reply& r) {
    std::vector<std::string> texts;
    // The name must be 1 to 30 bytes long. A name not seen before creates its counter, and the
    // first identifier answered is 1.
    if (!SplitTexts(q.payload, 1, texts) || texts[0].empty() || texts[0].size() > 30) return Refuse(r, ServerMalformed);
    std::int64_t value = 0;
    r.status = AddToCounter(ctx.store, kIdentifier, texts[0], 1, value);
    if (r.status == 0) r.param3 = static_cast<std::int32_t>(value);
}

// --- Relation groups -------------------------------------------------------------------------

bool GroupExists(Store& store, std::int64_t group) {
    Stmt s = store.Prepare("SELECT 1 FROM zr_groups WHERE id=?");
    s.Bind(1, group);
    return s.Step() == SQLITE_ROW;
}

void NewRelationGroup(Context& ctx, const Request& q, Reply& r) {
    // Ids are chosen by the client and must be positive: 0 is kept to mean that the session has no
    // group selected.
    if (q.header.param1 <= 0) return Refuse(r, ServerMalformed);
    r.status = InWriteTransaction(ctx.store, [&] {
        Stmt s = ctx.store.Prepare("INSERT INTO zr_groups(id, kind) VALUES(?, ?)");
        s.Bind(1, q.header.param1).Bind(2, q.header.param2);
        return StatusOf(s.Step());
    });
    // The new group becomes the selected one, so AddParent and AddChild can follow without a
    // SetRelationGroup.
    if (r.status == 0) ctx.session.relationGroup = q.header.param1;
}

// Makes group param2 a member of group param1. Neither the selected group of the session nor its
// open transaction is involved.
void AddRelationGroup(Context& ctx, const Request& q, Reply& r) {
    if (q.header.param1 == q.header.param2) return Refuse(r, ServerMalformed);
    r.status = InWriteTransaction(ctx.store, [&]() -> std::int32_t {
        // Both groups are looked up inside the transaction that inserts the pair, so neither can
        // disappear in between.
        if (!GroupExists(ctx.store, q.header.param1) || !GroupExists(ctx.store, q.header.param2)) {
            return ServerNotFound;
        }
        Stmt s = ctx.store.Prepare("INSERT INTO zr_group_members(grp, member) VALUES(?, ?)");
        s.Bind(1, q.header.param1).Bind(2, q.header.param2);
        return StatusOf(s.Step());
    });
}

// Stores a link of the session's selected group; the role is 0 for a parent and 1 for a child. The
// payload must have exactly the size of a LinkRequest and is stored byte for byte.
void AddLink(Context& ctx, const Request& q, Reply& r, std::int64_t role) {
    if (q.payload.Size() != sizeof(zr::wire::LinkRequest)) return Refuse(r, ServerMalformed);
    if (ctx.session.relationGroup == 0) return Refuse(r, ServerNotOpen);
    r.status = InWriteTransaction(ctx.store, [&]() -> std::int32_t {
        // The session remembers only the id, and the group may have gone since it was selected, so
        // it is looked up again before the insert.
        if (!GroupExists(ctx.store, ctx.session.relationGroup)) return ServerNotFound;
        Stmt s = ctx.store.Prepare("INSERT INTO zr_links(grp, role, words) VALUES(?, ?, ?)");
        s.Bind(1, ctx.session.relationGroup).Bind(2, role).BindBlob(3, q.payload.Data(), q.payload.Size());
        return StatusOf(s.Step());
    });
}

void AddParent(Context& c, const Request& q, Reply& r) { AddLink(c, q, r, 0); }
void AddChild(Context& c, const Request& q, Reply& r) { AddLink(c, q, r, 1); }

void SetRelationGroup(Context& ctx, const Request& q, Reply& r) {
    // 0 needs no lookup, as it clears the selection. An unknown id is refused and the earlier
    // selection stays.
    if (q.header.param1 != 0 && !GroupExists(ctx.store, q.header.param1)) return Refuse(r, ServerNotFound);
    ctx.session.relationGroup = q.header.param1;
}

// --- Transactions ---------------------------------------------------------------------------

// A batch of changes: list entries, each u8 operation (1 new, 2 modify,
// 3 delete), i32 database number, then the record.
std::int32_t ParseBatch(Context& ctx, const std::uint8_t* p, std::size_t size, std::vector<Change>& out) {
    std::size_t at = 0;
    while (at < size) {
        // Each remaining length is computed as size - at, which cannot go below zero because `at`
        // never passes size. Adding to `at` instead could overflow with a huge length.
        if (size - at < 4) return ServerMalformed;
        // A negative length turns into a very large unsigned number and fails the next test.
        const auto n = static_cast<std::uint32_t>(GetI32(p + at));
        at += 4;
        // The length does not count its own word, and 5 is the operation byte plus the database
        // number. A new record of 10 bytes has n = 15 and takes 19 bytes of the payload.
        if (n < 5 || n > size - at) return ServerMalformed;
        Change c;
        c.op = p[at];
        if (c.op < kNew || c.op > kDelete) return ServerMalformed;
        Db db;
        // The number is turned into the database's id now, while it is open; the queued change no
        // longer depends on it. A number that is not open refuses the whole batch.
        const std::int32_t status = OpenedDb(ctx, GetI32(p + at + 1), db);
        if (status != 0) return status;
        c.db = db.id;
        c.record.assign(p + at + 5, p + at + n);
        if (CheckChange(db, c.record) != 0) return ServerMalformed;
        out.push_back(std::move(c));
        at += n;
    }
    return 0;
}

// Takes the batch whole or not at all: everything is parsed into a local list first, so a bad last
// entry leaves the transaction without the earlier ones. The caller must have made sure that a
// transaction is open.
std::int32_t AddBatch(Context& ctx, const std::uint8_t* p, std::size_t size) {
    std::vector<Change> batch;
    const std::int32_t status = ParseBatch(ctx, p, size, batch);
    if (status != 0) return status;
    Transaction& t = *ctx.session.transaction;
    // Counts the raw size, headers included, so many tiny records are limited too. An empty batch
    // is valid and adds nothing.
    if (t.bytes + size > kMaxTransactionBytes) return ServerTooLarge;
    t.bytes += size;
    for (Change& c : batch) t.changes.push_back(std::move(c));
    return 0;
}

void BeginTransaction(Context& ctx, const Request& q, Reply& r) {
    // A connection has one transaction at a time, and a second begin leaves the first untouched.
    if (ctx.session.transaction) return Refuse(r, ServerExists);
    const Bytes& p = q.payload.InMemoryBytes();
    const auto end = std::find(p.begin(), p.end(), std::uint8_t{0});
    // The label ends at the first zero byte, and the first changes may follow it directly. A
    // payload without that byte cannot be divided and is refused.
    if (end == p.end()) return Refuse(r, ServerMalformed);
    // Created before the changes are read, because AddBatch writes into the session's transaction.
    ctx.session.transaction.emplace();
    ctx.session.transaction->label.assign(p.begin(), end);
    ctx.session.transaction->bytes = ctx.session.transaction->label.size();  // held as long as the changes
    // For the label ab, the zero byte is at 2 and the changes begin at 3. When nothing follows,
    // the remaining size is 0 and the transaction starts empty.
    const std::size_t at = static_cast<std::size_t>(end - p.begin()) + 1;
    r.status = AddBatch(ctx, p.data() + at, p.size() - at);
    // A bad first batch undoes the begin as well, so the client can send a corrected one without
    // ending anything.
    if (r.status != 0) ctx.session.transaction.reset();
}

void AddToTransaction(Context& ctx, const Request& q, Reply& r) {
    if (!ctx.session.transaction) return Refuse(r, ServerNoTransaction);
    // A refused batch does not end the transaction; the changes queued earlier stay and can still
    // be committed.
    r.status = AddBatch(ctx, q.payload.Data(), q.payload.Size());
}

// p1 0 commits every held change as one, p1 1 drops them. Either way the
// transaction is over; a failed commit changes nothing.
void EndTransaction(Context& ctx, const Request& q, Reply& r) {
    if (!ctx.session.transaction) return Refuse(r, ServerNoTransaction);
    // Tested before the transaction is taken out of the session, so a request with any other value
    // leaves it open.
    if (q.header.param1 != 0 && q.header.param1 != 1) return Refuse(r, ServerMalformed);
    // Taken out before the changes are applied, so the session is free for a new transaction
    // whatever the outcome. A client whose commit fails has to send its changes again.
    Transaction t = std::move(*ctx.session.transaction);
    ctx.session.transaction.reset();
    if (q.header.param1 == 1) return;
    // Its changes named a store that was replaced since.
    if (t.stale) return Refuse(r, ServerNotFound);
    r.status = InWriteTransaction(ctx.store, [&]() -> std::int32_t {
        // Applied in the order in which they were sent, each seeing the ones before it: a new
        // record can be modified later in the same transaction. The first failure ends the loop
        // and its status is the answer.
        for (const Change& c : t.changes) {
            const std::int32_t status = ApplyChange(ctx, c);
            if (status != 0) return status;
        }
        return 0;
    });
}

// The status word itself is the answer here: 1 when a transaction is open, 0 when not. The 1 does
// not report an error.
void IsFalse(Context& ctx, const Request&, Reply& r) { r.status = ctx.session.transaction ? 1 : 0; }

// --- Record locks ---------------------------------------------------------------------------

// The lock of the current record of database p1.
std::int32_t CurrentLockKey(Context& ctx, const Request& q, Registry::LockKey& key) {
    Db db;
    const std::int32_t status = OpenedDb(ctx, q.header.param1, db);
    if (status != 0) return status;
    auto pos = ctx.session.positions.find(db.id);
    // Locking goes through the position, so a client has to find or write a record first. The key
    // is copied, so a later move does not change which record the lock names.
    if (pos == ctx.session.positions.end()) return ServerEndOfData;
    key = {db.id, pos->second};
    return 0;
}

void LockRecord(Context& ctx, const Request& q, Reply& r) {
    Registry::LockKey key;
    if ((r.status = CurrentLockKey(ctx, q, key)) != 0) return;
    Found f;
    // Only an existing record can be locked here. UnlockRecord does without this test, so a lock
    // can still be released after its record was deleted.
    if ((r.status = ReadExact(ctx.store, key.first, key.second, f)) != 0) return;
    r.status = ctx.registry.Lock(ctx.session.id, {key});
}

void UnlockRecord(Context& ctx, const Request& q, Reply& r) {
    Registry::LockKey key;
    if ((r.status = CurrentLockKey(ctx, q, key)) != 0) return;
    r.status = ctx.registry.Unlock(ctx.session.id, key);
}

void WhoMadeLock(Context& ctx, const Request& q, Reply& r) {
    Registry::LockKey key;
    if ((r.status = CurrentLockKey(ctx, q, key)) != 0) return;
    const std::int32_t owner = ctx.registry.LockOwner(key);
    if (owner == 0) return Refuse(r, ServerNotFound);
    // The reply is the struct's raw bytes, so the layout of StatusRecord is part of what clients
    // read.
    const StatusRecord record = ctx.registry.RecordOf(owner);
    PutBytes(r.payload, &record, sizeof record);
}

// A list of entries, each i32 database number then the key.
void LockRecords(Context& ctx, const Request& q, Reply& r) {
    const std::uint8_t* p = q.payload.Data();
    const std::size_t size = q.payload.Size();
    // All entries are parsed before the registry is asked, so a malformed entry at the end leaves
    // no lock from the earlier ones.
    std::vector<Registry::LockKey> keys;
    for (std::size_t at = 0; at < size;) {
        if (size - at < 4) return Refuse(r, ServerMalformed);
        const auto n = static_cast<std::uint32_t>(GetI32(p + at));
        at += 4;
        if (n < 4 || n > size - at) return Refuse(r, ServerMalformed);
        Db db;
        if ((r.status = OpenedDb(ctx, GetI32(p + at), db)) != 0) return;
        // The key must have exactly K bytes: with K = 8, n is 12. A key of another length could
        // never equal the one that a change looks up, so its lock would protect nothing.
        if (n - 4 != static_cast<std::uint32_t>(db.keyLength)) return Refuse(r, ServerMalformed);
        keys.emplace_back(db.id, Bytes(p + at + 4, p + at + n));
        at += n;
    }
    // Whether the records exist is not tested here, unlike in LockRecord.
    r.status = ctx.registry.Lock(ctx.session.id, keys);
}

// Releases every lock of the connection; the request's payload is not looked at, so a client
// cannot use it to pick some of them.
void UnlockRecords(Context& ctx, const Request&, Reply&) { ctx.registry.UnlockAll(ctx.session.id); }

// Every lock: entries of i32 holder's connection id, the database name with
// its terminator, then the key; ServerTooLarge past the payload limit.
void GetRecLocks(Context& ctx, const Request&, Reply& r) {
    Db db;  // the locks come in the order of their database
    std::int64_t missing = 0;
    // Only as many as the reply can carry are copied: each entry takes its
    // key, three words and a name of at least one character.
    bool more = false;
    // The 4 + 4 + 2 is the least an entry takes besides its key: the length word, the owner, and a
    // one-letter name with its terminator. If even that many bytes do not fit, the full reply
    // could not either, and no names need to be looked up.
    const auto locks = ctx.registry.Locks(kMaxPayload, 4 + 4 + 2, more);
    if (more) return Refuse(r, ServerTooLarge);
    for (const auto& [key, owner] : locks) {
        // `db` remembers the last database found and `missing` the last one not found, so a run of
        // locks in one database costs a single lookup.
        if (key.first == missing) continue;
        if (key.first != db.id && DbById(ctx.store, key.first, db) != 0) {
            missing = key.first;  // dropped a moment ago
            continue;
        }
        // The length word does not count itself, hence the extra 4 in the test below. For a
        // database called abc and a key of 8 bytes the size is 4 + 3 + 1 + 8 = 16, and the entry
        // takes 20 bytes.
        const std::size_t size = 4 + db.name.size() + 1 + key.second.size();
        if (r.payload.size() + 4 + size > kMaxPayload) {
            r.status = ServerTooLarge;
            r.payload.clear();
            return;
        }
        PutI32(r.payload, static_cast<std::int32_t>(size));
        PutI32(r.payload, owner);
        PutText(r.payload, db.name);
        PutBytes(r.payload, key.second.data(), key.second.size());
    }
}

}  // namespace

// --- Shared with the other areas -------------------------------------------------------------

std::int32_t DbById(Store& store, std::int64_t id, Db& out) {
    Stmt s = store.Prepare("SELECT key_length, name FROM zr_databases WHERE id=?");
    s.Bind(1, id);
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return ServerNotFound;
    if (rc != SQLITE_ROW) return StatusOf(rc);
    // Filled only after a row was read. GetRecLocks depends on this: a failed lookup leaves its
    // remembered database as it was.
    out.id = id;
    out.keyLength = static_cast<int>(s.Int(0));
    out.name = s.Text(1);
    return 0;
}

std::int32_t DbByName(Store& store, const std::string& name, Db& out) {
    Stmt s = store.Prepare("SELECT id, key_length FROM zr_databases WHERE name=?");
    s.Bind(1, name);
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return ServerNotFound;
    if (rc != SQLITE_ROW) return StatusOf(rc);
    out.id = s.Int(0);
    out.keyLength = static_cast<int>(s.Int(1));
    out.name = name;
    return 0;
}

// Turns the client's number into an id through the session, then reads the database anew on each
// call. So a key length changed by another connection is seen at once. A number never opened gives
// ServerNotOpen, one whose database has since been dropped gives ServerNotFound.
std::int32_t OpenedDb(Context& ctx, std::int32_t number, Db& out) {
    auto it = ctx.session.databases.find(number);
    if (it == ctx.session.databases.end()) return ServerNotOpen;
    return DbById(ctx.store, it->second, out);
}

// Does not check the name; OpenDatabase does so with ValidName before it calls. A name already
// taken comes back as ServerExists, on which OpenDatabase falls back to looking it up.
std::int32_t CreateDb(Store& store, const std::string& name, int keyLength, const std::string& description, Db& out) {
    std::int64_t id = 0;
    const std::int32_t status = InWriteTransaction(store, [&]() -> std::int32_t {
        // The id is drawn in the same transaction as the insert that uses it.
        const int rc = NextId(store, IdKind::Database, id);
        if (rc != SQLITE_OK) return StatusOf(rc);
        Stmt s = store.Prepare(
            "INSERT INTO zr_databases(id, name, key_length, description, created, changed) VALUES(?, ?, ?, ?, ?, ?)");
        const std::int64_t now = NowSeconds();
        s.Bind(1, id).Bind(2, name).Bind(3, keyLength).Bind(4, description).Bind(5, now).Bind(6, now);
        return StatusOf(s.Step());
    });
    if (status != 0) return status;
    // `out` is filled only after the transaction has succeeded, so it never describes a database
    // that was not stored.
    out.id = id;
    out.keyLength = keyLength;
    out.name = name;
    return 0;
}

// Rewrites keys and key length in separate statements and opens no transaction itself. It has to
// run inside a write transaction, as in ChangeKeyLengths; otherwise a failure in between would
// leave keys of one length under a database that states another.
std::int32_t SetKeyLength(Store& store, std::int64_t db, int keyLength) {
    {
        // A record shorter than the new K has no full key: going from 4 to 8, a record of 6 bytes
        // stops the change. The check comes first, so nothing has been rewritten at that point,
        // and the block ends the query before the update starts.
        Stmt shorter = store.Prepare("SELECT 1 FROM zr_records WHERE db=? AND length(data)<? LIMIT 1");
        shorter.Bind(1, db).Bind(2, keyLength);
        const int rc = shorter.Step();
        if (rc == SQLITE_ROW) return ServerMalformed;
        if (rc != SQLITE_DONE) return StatusOf(rc);
    }
    // Every key of a database is exactly K bytes long, so no new key can
    // meet an old one half way through the update: only two records that
    // really share a new key make it fail (ServerExists).
    Stmt set = store.Prepare("UPDATE zr_records SET key=substr(data, 1, ?) WHERE db=?");
    // Shortening can make keys meet: records beginning AB1 and AB2 have different keys with K = 3
    // but share AB with K = 2, and the update fails.
    set.Bind(1, keyLength).Bind(2, db);
    const int rc = set.Step();
    if (rc != SQLITE_DONE) return StatusOf(rc);
    Stmt length = store.Prepare("UPDATE zr_databases SET key_length=?, changed=? WHERE id=?");
    length.Bind(1, keyLength).Bind(2, NowSeconds()).Bind(3, db);
    return StatusOf(length.Step());
}

std::int32_t ChangeKeyLengths(Context& ctx, const std::vector<Db>& dbs, int keyLength) {
    std::vector<std::int64_t> changed;
    for (const Db& db : dbs) {
        // Databases that already have this length are left out, so their locks and the caller's
        // positions in them survive.
        if (db.keyLength != keyLength) changed.push_back(db.id);
    }
    if (changed.empty()) return 0;
    // Another connection's locks name records by their old keys: none may be
    // held, nor granted until the new keys are in and the caller's old locks
    // gone.
    std::vector<std::int64_t> frozen;
    std::int32_t status = 0;
    for (std::int64_t db : changed) {
        if (!ctx.registry.Freeze(db, ctx.session.id)) {
            status = ServerLocked;
            break;
        }
        // Records what was really frozen, so that after a refusal half way the loop at the end
        // thaws these and no others.
        frozen.push_back(db);
    }
    if (status == 0) {
        status = InWriteTransaction(ctx.store, [&]() -> std::int32_t {
            // All databases change in one transaction: if the third fails, the first two keep
            // their old keys as well.
            for (std::int64_t db : changed) {
                const std::int32_t s = SetKeyLength(ctx.store, db, keyLength);
                if (s != 0) return s;
            }
            return 0;
        });
    }
    for (std::int64_t db : frozen) {
        // Only after a success do the caller's locks and positions go, since they name records by
        // keys that no longer exist. After a failure the old keys still stand, and both stay
        // valid. Thawing comes last in either case, so no new lock can be granted before the old
        // ones are dropped.
        if (status == 0) {
            ctx.registry.DropLocksOf(db);
            ctx.session.positions.erase(db);
        }
        ctx.registry.Thaw(db);
    }
    return status;
}

std::int32_t ApplyChange(Context& ctx, const Change& c) {
    Db db;
    std::int32_t status = DbById(ctx.store, c.db, db);
    if (status != 0) return status;
    // Tested again although the change passed when it was queued: the key length may have grown
    // since, and KeyOf would read past the end of a record that is now too short.
    if ((status = CheckChange(db, c.record)) != 0) return status;
    return ApplyChangeTo(ctx, db, c.op, c.record);
}

// Does the actual write for single changes and for transactions. The caller must have an open
// write transaction and a record that passed CheckChange for this `db`.
std::int32_t ApplyChangeTo(Context& ctx, const Db& db, std::uint8_t op, const Bytes& record) {
    std::int32_t status;
    const Bytes key = KeyOf(db, record.data());
    // Only modify and delete look at the lock. For a new record the test is skipped and `status`
    // stays unset, which is harmless because that path does not read it.
    if (op != kNew && (status = HeldByOther(ctx, db.id, key)) != 0) return status;
    int rc;
    if (op == kNew) {
        Stmt s = ctx.store.Prepare("INSERT INTO zr_records(db, key, data) VALUES(?, ?, ?)");
        s.Bind(1, db.id).BindBlob(2, key.data(), key.size()).BindBlob(3, record.data(), record.size());
        rc = s.Step();
        if (rc != SQLITE_DONE) return StatusOf(rc);
    } else {
        // A delete uses just the first K bytes of the record, so a client may send the key alone
        // or the whole record.
        Stmt s = op == kModify ? ctx.store.Prepare("UPDATE zr_records SET data=?3 WHERE db=?1 AND key=?2")
                                 : ctx.store.Prepare("DELETE FROM zr_records WHERE db=?1 AND key=?2");
        s.Bind(1, db.id).BindBlob(2, key.data(), key.size());
        // The DELETE has no third parameter, so the record is bound only for the update.
        if (op == kModify) s.BindBlob(3, record.data(), record.size());
        rc = s.Step();
        if (rc != SQLITE_DONE) return StatusOf(rc);
        // An UPDATE or DELETE that matches nothing still ends in SQLITE_DONE. Only the number of
        // changed rows shows that the record was missing.
        if (ctx.store.Changes() == 0) return ServerNotFound;
    }
    ctx.store.Touch(db.id);
    return 0;
}

// Ties each opcode to its handler. The handlers are local to this file, so an operation can be
// reached from outside only through its row in this table.
void RecordHandlers(std::vector<Operation>& out) {
    const Operation ops[] = {
        {Op(Opcode::OpenDbExA), OpenDatabase, false, false},
        {Op(Opcode::CloseDb), CloseDatabase, false, false},
        {Op(Opcode::NewRec), NewRec, false, false},
        {Op(Opcode::DelRec), DelRec, false, false},
        {Op(Opcode::ModRec), ModRec, false, false},
        {Op(Opcode::FindRec), FindRec, false, false},
        {Op(Opcode::FindRecNext), FindRecNext, false, false},
        {Op(Opcode::FindRecPrev), FindRecPrev, false, false},
        {Op(Opcode::FirstRec), FirstRec, false, false},
        {Op(Opcode::LastRec), LastRec, false, false},
        {Op(Opcode::NextRec), NextRec, false, false},
        {Op(Opcode::PrevRec), PrevRec, false, false},
        {Op(Opcode::ReadCurrentRec), ReadCurrentRec, false, false},
        {Op(Opcode::StepToRelative), StepToRelative, false, false},
        {Op(Opcode::FindRecEx), FindRecEx, false, false},
        {Op(Opcode::FirstRecEx), FirstRecEx, false, false},
        {Op(Opcode::LastRecEx), LastRecEx, false, false},
        {Op(Opcode::NextRecEx), NextRecEx, false, false},
        {Op(Opcode::PrevRecEx), PrevRecEx, false, false},
        {Op(Opcode::GetAllRec), GetAllRec, false, false},
        {Op(Opcode::FindByKey), FindByKey, false, false},
        {Op(Opcode::GetCount), GetCount, false, false},
        {Op(Opcode::GetConditionedCount), GetConditionedCount, false, false},
        {Op(Opcode::GetRecSize), GetRecSize, false, false},
        {Op(Opcode::FindList), FindList, false, false},
        {Op(Opcode::FindGreater), FindGreater, false, false},
        {Op(Opcode::FindLess), FindLess, false, false},
        {Op(Opcode::FindBetween), FindBetween, false, false},
        {Op(Opcode::GetList), GetList, false, false},
        {Op(Opcode::DefineKey), DefineKey, false, false},
        {Op(Opcode::FindData), FindData, false, false},
        {Op(Opcode::WriteData), WriteData, false, false},
        {Op(Opcode::IncSysFld), IncSysFld, false, false},
        {Op(Opcode::IncFld), IncFld, false, false},
        {Op(Opcode::GetNextId), GetNextId, false, false},
        {Op(Opcode::NewRelationGroup), NewRelationGroup, false, false},
        {Op(Opcode::AddRelationGroup), AddRelationGroup, false, false},
        {Op(Opcode::AddParent), AddParent, false, false},
        {Op(Opcode::AddChild), AddChild, false, false},
        {Op(Opcode::SetRelationGroup), SetRelationGroup, false, false},
        {Op(Opcode::BeginTransaction), BeginTransaction, false, false},
        {Op(Opcode::AddToTransaction), AddToTransaction, false, false},
        {Op(Opcode::EndTransaction), EndTransaction, false, false},
        {Op(Opcode::isFalse), IsFalse, false, false},
        {Op(Opcode::LockRecord), LockRecord, false, false},
        {Op(Opcode::UnlockRecord), UnlockRecord, false, false},
        {Op(Opcode::WhoMadeLock), WhoMadeLock, false, false},
        {Op(Opcode::LockRecords), LockRecords, false, false},
        {Op(Opcode::UnlockRecords), UnlockRecords, false, false},
        {Op(Opcode::GetRecLocks), GetRecLocks, false, false},
    };
    // Appended, so the operations that other areas have already put into the list stay in place.
    out.insert(out.end(), std::begin(ops), std::end(ops));
}

}  // namespace zrs

// Blobs and blob streams. A blob is a byte string of any length (up to the
// message limit when sent whole, unbounded through a stream) in a named blob
// area; its number is unique across all areas. Content is kept in pieces of
// kChunkSize rows, so that no blob is ever held whole in memory: large
// request payloads come from a spool file, large replies are read piece by
// piece while they are sent.
#include <sqlite3.h>

#include <algorithm>
#include <climits>

#include "handlers.h"

namespace zrs {
namespace {

using zr::wire::Opcode;

constexpr std::int32_t Op(Opcode o) { return static_cast<std::int32_t>(o); }

// The area number every connection has without opening it.
constexpr std::int32_t kDefaultAreaNumber = 13;
const char* const kDefaultAreaName = "default";

enum : std::int64_t { kComplete = 0, kWriting = 1, kDeleted = 2 };

struct BlobRow {
    std::int64_t area = 0;
    std::int64_t size = 0;
    std::int64_t state = 0;
};

std::int32_t ReadBlobRow(Store& store, std::int64_t blob, BlobRow& out) {
    Stmt s = store.Prepare("SELECT area, size, state FROM zr_blobs WHERE id=?");
    s.Bind(1, blob);
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return ServerNotFound;
    if (rc != SQLITE_ROW) return StatusOf(rc);
    out = {s.Int(0), s.Int(1), s.Int(2)};
    return 0;
}

}  // namespace

std::int32_t NewArea(Store& store, const std::string& name, std::int64_t& id) {
    return InWriteTransaction(store, [&]() -> std::int32_t {
        const int rc = NextId(store, IdKind::Area, id);
        if (rc != SQLITE_OK) return StatusOf(rc);
        Stmt s = store.Prepare("INSERT INTO zr_areas(id, name) VALUES(?, ?)");
        s.Bind(1, id).Bind(2, name);
        return StatusOf(s.Step());
    });
}

namespace {

std::int32_t AreaByName(Store& store, const std::string& name, bool create, std::int64_t& id) {
    {
        Stmt s = store.Prepare("SELECT id FROM zr_areas WHERE name=?");
        s.Bind(1, name);
        const int rc = s.Step();
        if (rc == SQLITE_ROW) {
            id = s.Int(0);
            return 0;
        }
        if (rc != SQLITE_DONE) return StatusOf(rc);
    }
    if (!create) return ServerNotFound;
    const std::int32_t status = NewArea(store, name, id);
    // Another connection may have made it a moment ago.
    return status == ServerExists ? AreaByName(store, name, false, id) : status;
}

std::int32_t OpenedArea(Context& ctx, std::int32_t number, std::int64_t& id) {
    auto it = ctx.session.areas.find(number);
    if (it != ctx.session.areas.end()) {
        id = it->second;
        return 0;
    }
    if (number != kDefaultAreaNumber) return ServerNotOpen;
    const std::int32_t status = AreaByName(ctx.store, kDefaultAreaName, true, id);
    if (status == 0) ctx.session.areas[number] = id;
    return status;
}

// A complete blob of the area opened under `number`.
std::int32_t VisibleBlob(Context& ctx, std::int32_t number, std::int64_t blob, BlobRow& row) {
    std::int64_t area;
    std::int32_t status = OpenedArea(ctx, number, area);
    if (status != 0) return status;
    if ((status = ReadBlobRow(ctx.store, blob, row)) != 0) return status;
    return row.area == area && row.state == kComplete ? 0 : ServerNotFound;
}

std::int32_t DeleteBlobRows(Store& store, std::int64_t blob) {
    return InWriteTransaction(store, [&]() -> std::int32_t {
        Stmt chunks = store.Prepare("DELETE FROM zr_chunks WHERE blob=?");
        chunks.Bind(1, blob);
        int rc = chunks.Step();
        if (rc != SQLITE_DONE) return StatusOf(rc);
        Stmt row = store.Prepare("DELETE FROM zr_blobs WHERE id=?");
        row.Bind(1, blob);
        return StatusOf(row.Step());
    });
}

// Deletes a blob now, or once the last reader has it sent. It is marked
// first, then its readers are looked for: a reader pins a blob before it
// looks at it, so one that comes after the mark finds it gone, and one that
// came before holds a pin and the rows stay until it lets go.
std::int32_t DeleteBlob(Context& ctx, std::int64_t blob) {
    Stmt s = ctx.store.Prepare("UPDATE zr_blobs SET state=? WHERE id=?");
    s.Bind(1, kDeleted).Bind(2, blob);
    const std::int32_t status = StatusOf(s.Step());
    if (status != 0) return status;
    return ctx.registry.MarkDeleted(blob) ? DeleteBlobRows(ctx.store, blob) : 0;
}

// Where a reader stands in a blob's pieces.
struct ChunkCursor {
    std::int64_t seq = 0;
    std::uint64_t offset = 0;
};

// Appends up to `max` bytes from the cursor on; false when the store fails.
bool ReadChunks(Store& store, std::int64_t blob, ChunkCursor& cursor, Bytes& into, std::size_t max) {
    while (max > 0) {
        std::int64_t row, size;
        {
            Stmt s = store.Prepare("SELECT id, size FROM zr_chunks WHERE blob=? AND seq=?");
            s.Bind(1, blob).Bind(2, cursor.seq);
            const int rc = s.Step();
            if (rc == SQLITE_DONE) return true;
            if (rc != SQLITE_ROW) return false;
            row = s.Int(0);
            size = s.Int(1);
        }
        const std::uint64_t available = static_cast<std::uint64_t>(size) - cursor.offset;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(available, max));
        if (n > 0) {
            sqlite3_blob* handle = nullptr;
            if (sqlite3_blob_open(store.Db(), "main", "zr_chunks", "data", row, 0, &handle) != SQLITE_OK) {
                sqlite3_blob_close(handle);
                return false;
            }
            const std::size_t at = into.size();
            into.resize(at + n);
            const int rc = sqlite3_blob_read(handle, into.data() + at, static_cast<int>(n),
                                             static_cast<int>(cursor.offset));
            sqlite3_blob_close(handle);
            if (rc != SQLITE_OK) return false;
        }
        cursor.offset += n;
        max -= n;
        if (cursor.offset >= static_cast<std::uint64_t>(size)) {
            cursor.seq++;
            cursor.offset = 0;
        }
    }
    return true;
}

// Appends bytes as pieces after the blob's last one, inside the caller's
// write transaction.
std::int32_t AppendChunks(Store& store, std::int64_t blob, const Payload& payload) {
    std::int64_t seq;
    {
        Stmt last = store.Prepare("SELECT coalesce(max(seq), -1) + 1 FROM zr_chunks WHERE blob=?");
        last.Bind(1, blob);
        if (last.Step() != SQLITE_ROW) return ServerStoreError;
        seq = last.Int(0);
    }
    Bytes piece;
    for (std::uint64_t at = 0; at < payload.Size(); at += kChunkSize, ++seq) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, payload.Size() - at));
        const std::uint8_t* data;
        if (payload.IsSpooled()) {
            piece.resize(n);
            if (!payload.ReadAt(at, piece.data(), n)) return ServerStoreError;
            data = piece.data();
        } else {
            data = payload.Data() + at;
        }
        Stmt s = store.Prepare("INSERT INTO zr_chunks(blob, seq, size, data) VALUES(?, ?, ?, ?)");
        s.Bind(1, blob).Bind(2, seq).Bind(3, static_cast<std::int64_t>(n)).BindBlob(4, data, n);
        const int rc = s.Step();
        if (rc != SQLITE_DONE) return StatusOf(rc);
    }
    Stmt size = store.Prepare("UPDATE zr_blobs SET size=size+? WHERE id=?");
    size.Bind(1, static_cast<std::int64_t>(payload.Size())).Bind(2, blob);
    return StatusOf(size.Step());
}

// A large blob on its way out, read piece by piece as the socket takes it.
class BlobSource : public BodySource {
public:
    BlobSource(Store& store, Registry& registry, std::int64_t blob, std::uint64_t size)
        : store_(store), registry_(registry), blob_(blob), size_(size), generation_(registry.Generation()) {}
    ~BlobSource() override {
        Registry::StoreUse use(registry_);
        if (registry_.Unpin(blob_)) DeleteBlobRows(store_, blob_);
    }
    std::uint64_t Size() const override { return size_; }
    bool Next(Bytes& into, std::size_t max) override {
        Registry::StoreUse use(registry_);
        // The store it was found in was replaced: the rest is not there.
        if (registry_.Generation() != generation_) return false;
        const std::size_t before = into.size();
        const std::uint64_t left = size_ - sent_;
        if (!ReadChunks(store_, blob_, cursor_, into, static_cast<std::size_t>(std::min<std::uint64_t>(left, max)))) {
            return false;
        }
        sent_ += into.size() - before;
        // Fewer bytes than announced means the blob changed under us.
        return into.size() > before || left == 0;
    }

private:
    Store& store_;
    Registry& registry_;
    std::int64_t blob_;
    std::uint64_t size_;
    std::uint64_t sent_ = 0;
    const std::uint64_t generation_;
    ChunkCursor cursor_;
};

// --- Blobs --------------------------------------------------------------------------------

// A new, empty blob in the caller's write transaction; its number must fit
// the reply's i32 word.
std::int32_t InsertBlob(Store& store, std::int64_t area, std::int64_t state, std::int64_t& blob) {
    int rc = NextId(store, IdKind::Blob, blob);
    if (rc != SQLITE_OK) return StatusOf(rc);
    if (blob > INT32_MAX) return ServerTooLarge;
    Stmt s = store.Prepare("INSERT INTO zr_blobs(id, area, size, state) VALUES(?, ?, 0, ?)");
    s.Bind(1, blob).Bind(2, area).Bind(3, state);
    return StatusOf(s.Step());
}

void NewBlobEx(Context& ctx, const Request& q, Reply& r) {
    std::int64_t area;
    if ((r.status = OpenedArea(ctx, q.header.param1, area)) != 0) return;
    std::int64_t blob = 0;
    r.status = InWriteTransaction(ctx.store, [&]() -> std::int32_t {
        const std::int32_t status = InsertBlob(ctx.store, area, kComplete, blob);
        return status != 0 ? status : AppendChunks(ctx.store, blob, q.payload);
    });
    if (r.status == 0) r.param3 = static_cast<std::int32_t>(blob);
}

void FindBlobEx(Context& ctx, const Request& q, Reply& r) {
    const std::int64_t blob = q.header.param3;
    // Pinned before it is looked at, so that a delete from elsewhere waits
    // for the reply to be sent.
    ctx.registry.Pin(blob);
    BlobRow row;
    r.status = VisibleBlob(ctx, q.header.param1, blob, row);
    const auto size = static_cast<std::uint64_t>(row.size);
    if (r.status == 0 && size + zr::wire::kHeaderSize > kMaxMessage) r.status = ServerTooLarge;
    if (r.status != 0 || size <= kSpoolThreshold) {
        if (r.status == 0) {
            ChunkCursor cursor;
            if (!ReadChunks(ctx.store, blob, cursor, r.payload, static_cast<std::size_t>(size)) ||
                r.payload.size() != size) {
                r.status = ServerStoreError;
                r.payload.clear();
            }
        }
        if (ctx.registry.Unpin(blob)) DeleteBlobRows(ctx.store, blob);
        return;
    }
    r.body = std::make_unique<BlobSource>(ctx.store, ctx.registry, blob, size);
}

void DelBlobEx(Context& ctx, const Request& q, Reply& r) {
    BlobRow row;
    if ((r.status = VisibleBlob(ctx, q.header.param1, q.header.param3, row)) != 0) return;
    r.status = DeleteBlob(ctx, q.header.param3);
}

void OpenBlob(Context& ctx, const Request& q, Reply& r) {
    std::vector<std::string> texts;
    if (!SplitTexts(q.payload, 1, texts) || !ValidName(texts[0])) return Refuse(r, ServerMalformed);
    std::int64_t area;
    if ((r.status = AreaByName(ctx.store, texts[0], true, area)) != 0) return;
    ctx.session.areas[q.header.param1] = area;
}

// --- Streams ------------------------------------------------------------------------------

// p2 0 starts a new blob in area p1, written piece by piece; another p2 opens
// blob p2 of area p1 for reading. The reply's param2 is the stream's number
// (the blob's), 0 on failure.
void CreateBlobStream(Context& ctx, const Request& q, Reply& r) {
    r.param2 = 0;
    std::int64_t area;
    if ((r.status = OpenedArea(ctx, q.header.param1, area)) != 0) return;
    if (q.header.param2 == 0) {
        std::int64_t blob = 0;
        r.status = InWriteTransaction(ctx.store, [&] { return InsertBlob(ctx.store, area, kWriting, blob); });
        if (r.status != 0) return;
        ctx.session.streams[blob] = Stream{blob, true};
        r.param2 = static_cast<std::int32_t>(blob);
        return;
    }
    const std::int64_t blob = q.header.param2;
    if (ctx.session.streams.count(blob)) return Refuse(r, ServerExists);
    ctx.registry.Pin(blob);
    BlobRow row;
    if ((r.status = VisibleBlob(ctx, q.header.param1, blob, row)) != 0) {
        if (ctx.registry.Unpin(blob)) DeleteBlobRows(ctx.store, blob);
        return;
    }
    ctx.session.streams[blob] = Stream{blob, false};
    r.param2 = q.header.param2;
}

Stream* OpenStream(Context& ctx, std::int32_t number, bool writing) {
    auto it = ctx.session.streams.find(number);
    return it == ctx.session.streams.end() || it->second.writing != writing ? nullptr : &it->second;
}

void WriteBlobStream(Context& ctx, const Request& q, Reply& r) {
    Stream* s = OpenStream(ctx, q.header.param1, true);
    if (!s) return Refuse(r, ServerNotOpen);
    r.status = InWriteTransaction(ctx.store, [&] { return AppendChunks(ctx.store, s->blob, q.payload); });
}

void ReadBlobStream(Context& ctx, const Request& q, Reply& r) {
    Stream* s = OpenStream(ctx, q.header.param1, false);
    if (!s) return Refuse(r, ServerNotOpen);
    BlobRow row;
    if ((r.status = ReadBlobRow(ctx.store, s->blob, row)) != 0) return;
    if (s->position >= static_cast<std::uint64_t>(row.size)) return Refuse(r, ServerEndOfData);
    ChunkCursor cursor{s->chunk, s->chunkOffset};
    if (!ReadChunks(ctx.store, s->blob, cursor, r.payload, kStreamPiece)) {
        r.status = ServerStoreError;
        r.payload.clear();
        return;
    }
    s->chunk = cursor.seq;
    s->chunkOffset = cursor.offset;
    s->position += r.payload.size();
}

void EndStream(Context& ctx, const Stream& s, bool destroy) {
    if (s.writing) {
        if (destroy) {
            DeleteBlob(ctx, s.blob);
            return;
        }
        Stmt done = ctx.store.Prepare("UPDATE zr_blobs SET state=? WHERE id=? AND state=?");
        done.Bind(1, kComplete).Bind(2, s.blob).Bind(3, kWriting).Step();
        return;
    }
    if (destroy) DeleteBlob(ctx, s.blob);
    if (ctx.registry.Unpin(s.blob)) DeleteBlobRows(ctx.store, s.blob);
}

// Ends stream p1: closing makes a written blob complete, destroying deletes
// the blob (written or read).
void FinishStream(Context& ctx, const Request& q, Reply& r, bool destroy) {
    auto it = ctx.session.streams.find(q.header.param1);
    if (it == ctx.session.streams.end()) return Refuse(r, ServerNotOpen);
    const Stream s = it->second;
    ctx.session.streams.erase(it);
    EndStream(ctx, s, destroy);
}

void CloseBlobStream(Context& ctx, const Request& q, Reply& r) { FinishStream(ctx, q, r, false); }
void DestroyBlobStream(Context& ctx, const Request& q, Reply& r) { FinishStream(ctx, q, r, true); }

// Cuts blob p1 to p2 bytes: a complete blob, or one this connection is
// writing. A blob being sent or read elsewhere is ServerLocked.
void TruncateFile(Context& ctx, const Request& q, Reply& r) {
    const std::int64_t blob = q.header.param1;
    BlobRow row;
    if ((r.status = ReadBlobRow(ctx.store, blob, row)) != 0) return;
    const Stream* own = OpenStream(ctx, q.header.param1, true);
    if (row.state == kDeleted || (row.state == kWriting && !own)) return Refuse(r, ServerNotFound);
    if (q.header.param2 < 0 || q.header.param2 > row.size) return Refuse(r, ServerMalformed);
    if (ctx.registry.Pinned(blob)) return Refuse(r, ServerLocked);
    const std::uint64_t keep = static_cast<std::uint64_t>(q.header.param2);
    r.status = InWriteTransaction(ctx.store, [&]() -> std::int32_t {
        std::uint64_t at = 0;
        Stmt s = ctx.store.Prepare("SELECT id, size FROM zr_chunks WHERE blob=? ORDER BY seq");
        s.Bind(1, blob);
        std::vector<std::pair<std::int64_t, std::uint64_t>> cut;  // chunk row, bytes to keep
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW) {
            const auto size = static_cast<std::uint64_t>(s.Int(1));
            if (at + size > keep) cut.emplace_back(s.Int(0), keep > at ? keep - at : 0);
            at += size;
        }
        if (rc != SQLITE_DONE) return StatusOf(rc);
        for (const auto& [chunk, bytes] : cut) {
            Stmt c = bytes == 0 ? ctx.store.Prepare("DELETE FROM zr_chunks WHERE id=?1")
                                : ctx.store.Prepare("UPDATE zr_chunks SET data=substr(data, 1, ?2), size=?2 WHERE id=?1");
            c.Bind(1, chunk);
            if (bytes != 0) c.Bind(2, static_cast<std::int64_t>(bytes));
            if ((rc = c.Step()) != SQLITE_DONE) return StatusOf(rc);
        }
        Stmt size = ctx.store.Prepare("UPDATE zr_blobs SET size=? WHERE id=?");
        size.Bind(1, q.header.param2).Bind(2, blob);
        return StatusOf(size.Step());
    });
}

}  // namespace

// Streams still open when the connection goes: a blob being written is
// dropped, a blob being read is let go.
void EndStreams(Context& ctx) {
    for (const auto& [number, s] : ctx.session.streams) EndStream(ctx, s, s.writing);
    ctx.session.streams.clear();
}

// Streams of a store that was replaced: a blob being written there is not
// the new store's to delete; a blob being read is let go.
void ForgetStreams(Context& ctx) {
    for (const auto& [number, s] : ctx.session.streams) {
        if (!s.writing && ctx.registry.Unpin(s.blob)) DeleteBlobRows(ctx.store, s.blob);
    }
    ctx.session.streams.clear();
}

void BlobHandlers(std::vector<Operation>& out) {
    const Operation ops[] = {
        {Op(Opcode::NewBlobEx), NewBlobEx, false, true},
        {Op(Opcode::FindBlobEx), FindBlobEx, false, false},
        {Op(Opcode::DelBlobEx), DelBlobEx, false, false},
        {Op(Opcode::OpenBlob), OpenBlob, false, false},
        {Op(Opcode::TruncateFile), TruncateFile, false, false},
        {Op(Opcode::CreateBlobStream), CreateBlobStream, false, false},
        {Op(Opcode::WriteBlobStream), WriteBlobStream, false, true},
        {Op(Opcode::ReadBlobStream), ReadBlobStream, false, false},
        {Op(Opcode::CloseBlobStream), CloseBlobStream, false, false},
        {Op(Opcode::DestroyBlobStream), DestroyBlobStream, false, false},
    };
    out.insert(out.end(), std::begin(ops), std::end(ops));
}

}  // namespace zrs

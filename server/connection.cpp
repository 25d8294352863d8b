/*
 * Cuts one client's byte stream into requests, runs them one at a time and queues the replies for
 * a carrier that moves the bytes. Receive and Pump both go through Feed, which gathers a header
 * and then its payload, kept in memory, spooled to a file or dropped; the completed request goes
 * on to Dispatch. Replies pass through Emit into out_, which the carrier empties by alternating
 * NextOutput and Sent. Blocked links the two directions: a long output queue or offloaded work
 * stops intake, and unread bytes wait in pending_ until the carrier calls Pump.
 */
#include "connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "wire/decode.h"

namespace zrs {
namespace {

using zr::wire::kHeaderSize;
using zr::wire::MessageHeader;

// A connection stops taking requests while this much reply data waits.
constexpr std::size_t kOutputHigh = std::size_t{4} << 20;
// Counts replies, so that many tiny ones also stop intake while their bytes are far below
// kOutputHigh. Blocked tests with >, so 64 queued replies still let a request in and 65 do not.
constexpr std::size_t kOutputItemsHigh = 64;
// The most a request's buffer is grown by ahead of its bytes, and the pieces
// of a large reply.
constexpr std::size_t kReserveAhead = std::size_t{256} << 10;
constexpr std::size_t kSendPiece = std::size_t{256} << 10;

// An unlinked file for a large payload on its way in.
int OpenSpool() {
    const char* dir = std::getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    // O_TMPFILE makes a file that has no name from the start. Where that fails, a named file is
    // made and unlinked at once; either way the space is freed when the descriptor closes.
    int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string path = std::string(dir) + "/zurireziz-spool-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
    return fd;
}

// Carries on after short writes and interrupted calls. After false, part of the data may already
// be in the file.
bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

Connection::Connection(Carrier& carrier, Store& store, Registry& registry, const Config& config, int worker,
                       const std::uint8_t* address)
    : carrier_(carrier), store_(store), registry_(registry), config_(config) {
    std::memcpy(session_.address, address, sizeof session_.address);
    session_.id = registry_.Register(worker, session_.address);
    // Remembered so that a later difference from the registry's generation shows that the store
    // was replaced under this session.
    session_.generation = registry_.Generation();
}

Connection::~Connection() { End(); }

bool Connection::Blocked() const {
    return ended_ || waiting_ || closeWhenSent_ || outBytes_ > kOutputHigh || out_.size() > kOutputItemsHigh;
}

// A request cut off partway does not count as waiting: its bytes are already in head_ or the
// payload, and with the input over it can never complete.
bool Connection::Finished() const { return inputDone_ && !waiting_ && out_.empty() && !HasWaitingBytes(); }

void Connection::Receive(const std::uint8_t* data, std::size_t size) {
    const std::size_t used = Feed(data, size);
    // Waiting bytes are older than new ones, so the caller pumps before it receives more. While
    // the connection is blocked Feed takes nothing, and all the new bytes join the end of pending_
    // in order.
    if (!ended_ && used < size) pending_.insert(pending_.end(), data + used, data + size);
}

void Connection::Pump() {
    while (!Blocked() && HasWaitingBytes()) {
        // Nothing below Feed comes back here, so the bytes stay put while
        // Feed reads them.
        pendingAt_ += Feed(pending_.data() + pendingAt_, pending_.size() - pendingAt_);
    }
    // The buffer is emptied only once it is used up; until then pendingAt_ marks the start. If
    // Feed takes 60 of 100 bytes and then blocks, the next Pump starts at 60.
    if (!HasWaitingBytes()) {
        pending_.clear();
        pendingAt_ = 0;
    }
}

// Returns how many bytes it took, which is less than size when a request blocks the connection
// midway. Header and payload may arrive in pieces of any size, as headGot_ and got_ keep the
// position between calls.
std::size_t Connection::Feed(const std::uint8_t* data, std::size_t size) {
    std::size_t used = 0;
    while (used < size && !Blocked()) {
        if (!inBody_) {
            const std::size_t take = std::min(size - used, kHeaderSize - headGot_);
            std::memcpy(head_ + headGot_, data + used, take);
            headGot_ += take;
            used += take;
            if (headGot_ == kHeaderSize) StartRequest();
            continue;
        }
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size - used, need_ - got_));
        const std::uint8_t* p = data + used;
        // A payload in body_ can be traced from there, so only spooled or dropped ones need this
        // copy of their beginning.
        if (headCopy_.size() < zr::wire::kDumpLimit && (discard_ || spool_ >= 0)) {
            headCopy_.insert(headCopy_.end(), p, p + std::min(take, zr::wire::kDumpLimit - headCopy_.size()));
        }
        if (discard_) {
            // dropped
        } else if (spool_ >= 0) {
            if (!WriteAll(spool_, p, take)) {
                ::close(spool_);
                spool_ = -1;
                // The rest of the payload must still be read, or its bytes would be taken for the
                // next header. The client gets the error once the payload has ended.
                discard_ = true;
                discardStatus_ = ServerStoreError;
            }
        } else {
            body_.insert(body_.end(), p, p + take);
        }
        got_ += take;
        used += take;
        if (got_ == need_) CompleteRequest();
    }
    return used;
}

void Connection::StartRequest() {
    std::memcpy(&header_, head_, kHeaderSize);
    headGot_ = 0;
    const MessageHeader& h = header_;
    if (h.length < kHeaderSize) {
        // Without a usable length the stream cannot be framed: this is not a
        // client speaking the protocol.
        Trace(h, nullptr, 0, false);
        carrier_.Close();
        return;
    }
    if (h.length > kMaxMessage) {
        Trace(h, nullptr, 0, false);
        Reply reply = Reply::Status(ServerTooLarge);
        reply.closeAfter = true;
        Emit(h, reply);
        return;
    }
    need_ = h.length - kHeaderSize;
    got_ = 0;
    body_.clear();
    headCopy_.clear();
    discard_ = false;
    // A refused request is not answered here: discard_ lets its payload run past first, which
    // keeps the stream framed. The null test on op_ comes first because the later cases read
    // through it.
    op_ = FindOperation(h.opcode);
    const bool loggedIn = session_.loggedIn;
    std::uint64_t limit = op_ && op_->blobContent ? kMaxMessage : kMaxPayload;
    // Overrides the larger blob limit too, so a guest cannot announce a big upload.
    if (!loggedIn) limit = kMaxPayloadBeforeLogin;
    if (!op_) {
        discard_ = true;
        discardStatus_ = ServerUnknownOpcode;
    } else if (!loggedIn && !op_->beforeLogin) {
        discard_ = true;
        discardStatus_ = ServerNotLoggedIn;
    } else if (need_ > limit) {
        discard_ = true;
        discardStatus_ = ServerTooLarge;
    } else if (op_->blobContent && need_ > kSpoolThreshold) {
        spool_ = OpenSpool();
        if (spool_ < 0) {
            discard_ = true;
            discardStatus_ = ServerStoreError;
        }
    } else {
        // Grown as the bytes arrive: an announced length costs nothing until
        // the client really sends it.
        body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(need_, kReserveAhead)));
    }
    inBody_ = true;
    // Feed completes a request only after taking payload bytes, so one without a payload has to be
    // completed here.
    if (need_ == 0) CompleteRequest();
}

void Connection::CompleteRequest() {
    inBody_ = false;
    Request request;
    request.header = header_;
    if (discard_) {
        Trace(header_, headCopy_.data(), headCopy_.size(), false);
        Reply reply = Reply::Status(discardStatus_);
        Emit(header_, reply);
        return;
    }
    if (spool_ >= 0) {
        request.payload = Payload::Spooled(spool_, need_);
        // The descriptor now goes with the payload; clearing it keeps End from closing it as well.
        spool_ = -1;
    } else {
        request.payload = Payload::InMemory(std::move(body_));
        body_ = Bytes();
    }
    Dispatch(std::move(request));
}

void Connection::Dispatch(Request request) {
    if (config_.trace) {
        const std::uint8_t* head = request.payload.Data();
        std::size_t size = static_cast<std::size_t>(request.payload.Size());
        if (request.payload.IsSpooled()) {
            head = headCopy_.data();
            size = headCopy_.size();
        }
        Trace(request.header, head, size, false);
    }
    registry_.requests++;
    session_.requests++;
    Context ctx(session_, store_, registry_, config_);
    // Restoring an archive replaces the store under every connection: it
    // waits for the requests under way and holds the others off.
    const bool replaces = request.header.opcode == static_cast<std::int32_t>(zr::wire::Opcode::RestoreArchive) &&
                          session_.admin;
    Registry::StoreUse use(registry_, replaces);
    // Compared only once the store use is held, since a restore may have finished while this
    // request waited for it.
    if (session_.generation != registry_.Generation()) ForgetStore(ctx);
    Reply reply;
    try {
        op_->handler(ctx, request, reply);
    } catch (const std::exception&) {
        reply = Reply::Status(ServerStoreError);
    }
    // No handler leaves a transaction open behind it.
    store_.Rollback();
    if (reply.offload) {
        // Set before the work is handed over, because Resume ignores a result when waiting_ is
        // false. It also blocks intake, so replies keep the order of their requests.
        waiting_ = true;
        waitingFor_ = request.header;
        finish_ = std::move(reply.finish);
        carrier_.Offload(std::move(reply.offload));
        return;
    }
    Emit(request.header, reply);
}

void Connection::Resume(std::int32_t result) {
    // A result that arrives after End is dropped here.
    if (ended_ || !waiting_) return;
    Reply reply;
    Context ctx(session_, store_, registry_, config_);
    Registry::StoreUse use(registry_);
    if (session_.generation != registry_.Generation()) ForgetStore(ctx);
    auto finish = std::move(finish_);
    try {
        finish(ctx, result, reply);
    } catch (const std::exception&) {
        reply = Reply::Status(ServerStoreError);
    }
    // Cleared before Emit, whose Send may lead the carrier to ask Finished, which is false while
    // waiting_ holds. Requests that queued up meanwhile need a Pump from the carrier.
    waiting_ = false;
    Emit(waitingFor_, reply);
}

void Connection::Emit(const MessageHeader& request, Reply& reply) {
    if (ended_) return;
    const std::uint64_t bodySize = reply.body ? reply.body->Size() : 0;
    const std::uint64_t total = reply.payload.size() + bodySize;
    MessageHeader h{};
    h.length = static_cast<std::uint32_t>(kHeaderSize + total);
    h.opcode = request.opcode;
    h.status = reply.status;
    std::memcpy(h.clientAddress, session_.address, sizeof h.clientAddress);
    h.connectionId = session_.id;
    h.clientId = request.clientId;
    h.param1 = reply.param1;
    h.param2 = reply.param2;
    h.param3 = reply.param3;
    h.dataLength = reply.dataLength ? *reply.dataLength : static_cast<std::int32_t>(total);

    OutItem item;
    item.bytes.reserve(kHeaderSize + reply.payload.size() + (reply.body ? kSendPiece : 0));
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&h);
    item.bytes.assign(raw, raw + kHeaderSize);
    item.bytes.insert(item.bytes.end(), reply.payload.begin(), reply.payload.end());
    if (reply.body) {
        // The first piece goes out with the header, so that the client's
        // first receive brings the whole header.
        if (!reply.body->Next(item.bytes, kSendPiece)) {
            carrier_.Close();
            return;
        }
        // Whatever the first piece did not cover is left for NextOutput. With a 600 KiB body and a
        // full first piece of 256 KiB, 344 KiB remain, then 88 KiB after the next full piece.
        item.bodyLeft = bodySize - (item.bytes.size() - kHeaderSize - reply.payload.size());
        item.body = std::move(reply.body);
    }
    if (config_.trace) {
        const std::size_t shown = std::min(item.bytes.size() - kHeaderSize, zr::wire::kDumpLimit);
        Trace(h, item.bytes.data() + kHeaderSize, shown, true);
    }
    // Counts only bytes in memory; the unread rest of a body is added piece by piece in
    // NextOutput.
    outBytes_ += item.bytes.size();
    out_.push_back(std::move(item));
    if (reply.closeAfter) closeWhenSent_ = true;
    // Comes last because the carrier may end the connection from inside Send, which clears out_.
    carrier_.Send();
}

// The pointer leads into the front item's buffer and holds only until the next call, which may
// refill or remove that item. A fully sent item is removed here and not in Sent, so HasOutput and
// Done change only after one more call.
bool Connection::NextOutput(const std::uint8_t*& data, std::size_t& size) {
    while (!ended_ && !out_.empty()) {
        OutItem& item = out_.front();
        if (item.at < item.bytes.size()) {
            data = item.bytes.data() + item.at;
            size = item.bytes.size() - item.at;
            return true;
        }
        if (item.body && item.bodyLeft > 0) {
            item.bytes.clear();
            item.at = 0;
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(item.bodyLeft, kSendPiece));
            // An empty piece counts as failure too: the header has already promised the full
            // length.
            if (!item.body->Next(item.bytes, want) || item.bytes.empty()) return false;
            item.bodyLeft -= item.bytes.size();
            outBytes_ += item.bytes.size();
            continue;
        }
        out_.pop_front();
    }
    data = nullptr;
    size = 0;
    return true;
}

// Needs a preceding NextOutput that gave bytes, and n no larger than its size. It must not follow
// End, which leaves no front item.
void Connection::Sent(std::size_t n) {
    out_.front().at += n;
    outBytes_ -= n;
}

void Connection::End() {
    if (ended_) return;
    // Set first, so that a second call, such as the destructor's, returns at once and Emit queues
    // nothing more.
    ended_ = true;
    Registry::StoreUse use(registry_);
    if (spool_ >= 0) ::close(spool_);
    spool_ = -1;
    out_.clear();  // before the store work below: a blob being sent lets go of its pin here
    outBytes_ = 0;
    Context ctx(session_, store_, registry_, config_);
    try {
        if (session_.generation != registry_.Generation()) ForgetStore(ctx);
        // Exceptions stop here so that the connection still leaves the client list, and none
        // escapes through the destructor.
        EndSession(ctx);
    } catch (const std::exception&) {
    }
    registry_.Unregister(session_.id);
}

void Connection::Trace(const MessageHeader& h, const std::uint8_t* payload, std::size_t size, bool isReply) {
    if (!config_.trace) return;
    carrier_.Trace("[connection " + std::to_string(session_.id) + "] " +
                   zr::wire::DescribeMessage(h, payload, size, isReply));
}

}  // namespace zrs

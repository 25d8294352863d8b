/*
 * Carries requests and replies over one socket. A Message starts as a copy of headerTemplate_,
 * gets its words and payload, and goes through Exchange: SendMessage writes it, and ReceiveMessage
 * reads one reply and places the payload as PayloadUse says. The result forms turn that into a
 * status, a header word, a new block or bytes in the caller's buffer. A payload that is dropped or
 * cut is still read to its end, because the next reply's header must come first in the stream.
 * Open sets up the socket and buffers, then runs the handshake through the same Exchange.
 */
#include "transport/connection.h"

#include <algorithm>
#include <cstring>

#include "base/memory.h"
#include "base/result.h"
#include "trace/trace.h"
#include "transport/address.h"

namespace zr {

namespace {

// Process-wide, never reset: numbers the connections of the process.
std::int32_t clientInstanceCounter = 289;

platform::SocketCalls& Calls() { return platform::Sockets(); }

}  // namespace

// System error 104 becomes -10104. Call it right after the failing call, before another one
// changes the last error.
std::int32_t SocketError() { return -platform::LastSocketError() - 10000; }

Connection* Connection::Create() noexcept {
    Connection* connection = New<Connection>();
    // The events member tells of a failed allocation only after construction, so the object is
    // destroyed here and the caller gets null, as when New fails.
    if (connection && connection->events.OutOfMemory()) {
        Destroy(connection);
        return nullptr;
    }
    return connection;
}

void Connection::Destroy(Connection* connection) noexcept { Delete(connection); }

Connection::Connection() noexcept {
    headerTemplate_.length = kHeaderSize;
    headerTemplate_.opcode = -1;
    // The counter is shifted up 16 bits and the process id added: counter 289 and process 1234
    // give 18941138. The arithmetic is unsigned because a large counter would overflow a signed
    // product.
    headerTemplate_.clientId = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(clientInstanceCounter) * 65536u + platform::ProcessId());
    ++clientInstanceCounter;
}

Connection::~Connection() { CloseSocket(); }

// Serves the destructor and a failed Open, so it has to cope with a socket that was never opened.
// The pointer and sizes are reset along with the socket, and Open can then start from nothing.
void Connection::CloseSocket() {
    if (Connected()) {
        Calls().close(socket_);
        socket_ = platform::kInvalidSocket;
    }
    Release(recvBuffer_);
    recvBuffer_ = nullptr;
    recvBufferSize_ = sendBufferSize_ = 0;
}

// Copies the template as it is now, so a message made before the handshake lacks the connection id
// that Open stores.
Message Connection::NewMessage(std::int32_t opcode) const {
    Message message(headerTemplate_);
    message.header.opcode = opcode;
    return message;
}

Message Connection::NewMessage(Opcode opcode, Words words) const {
    Message message = NewMessage(static_cast<std::int32_t>(opcode));
    message.header.param1 = words.param1;
    message.header.param2 = words.param2;
    message.header.param3 = words.param3;
    return message;
}

// --- The exchange ------------------------------------------------------------------

std::int32_t Connection::Exchange(Message& request, Reply& reply, PayloadUse use, std::uint32_t keepLimit) {
    if (!Connected()) return ResultNotConnected;
    // A fault noted while the request was built ends the call before a byte is sent, so the stream
    // stays in step.
    if (request.Fault()) return request.Fault();
    if (std::int32_t result = SendMessage(request)) return result;
    // Has to come before ReleasePayload, while the pieces still describe the payload.
    if (trace::Messages()) trace::Request(request.header, request.Pieces(), request.PieceCount());
    request.ReleasePayload();
    const std::int32_t received = ReceiveMessage(reply, use, keepLimit);
    if (trace::Messages() && received == ResultOk) {
        // What the call kept of the payload: a dropped one shows its header alone.
        const std::uint8_t* kept = reply.payload ? reply.payload : static_cast<const std::uint8_t*>(reply.block);
        // For a dropped payload payloadSize still tells what came over the wire, so without a
        // pointer the size is taken as 0.
        std::size_t size = reply.payload ? reply.payloadSize : 0;
        // The zero byte behind an unsized block is not counted.
        if (!reply.payload && reply.block && reply.DataLengthFits()) size = static_cast<std::size_t>(reply.header.dataLength);
        trace::Reply(reply.header, kept, size);
    }
    return received;
}

// Header and payload go out as one byte stream, straight from where they lie,
// in calls of at most sendBufferSize bytes: the first carries the header and
// as much payload as fits, every later one the next bytes not yet taken.
std::int32_t Connection::SendMessage(const Message& message) {
    constexpr int kMaxRuns = 9;
    platform::Piece runs[kMaxRuns];
    int runCount = 0;
    runs[runCount++] = {&message.header, kHeaderSize};
    std::size_t total = kHeaderSize;
    for (int i = 0; i < message.PieceCount(); ++i) {
        runs[runCount++] = message.Pieces()[i];
        total += message.Pieces()[i].size;
    }

    std::size_t sent = 0;
    int first = 0;             // the run holding the next byte to send
    std::size_t skip = 0;      // bytes of that run already sent
    while (sent < total) {
        const std::size_t chunk = std::min<std::size_t>(total - sent, sendBufferSize_);
        platform::Piece slice[kMaxRuns];
        int sliceCount = 0;
        std::size_t filled = 0;
        for (int i = first; i < runCount && filled < chunk; ++i) {
            // Only the first run can be partly sent; later ones start at their beginning.
            const std::size_t offset = i == first ? skip : 0;
            const std::size_t take = std::min(runs[i].size - offset, chunk - filled);
            slice[sliceCount++] = {static_cast<const std::uint8_t*>(runs[i].data) + offset, take};
            filled += take;
        }
        const long taken = Calls().send(socket_, slice, sliceCount);
        if (taken < 0) return SocketError();
        // Nothing was taken though bytes remain; going on could loop without progress.
        if (taken == 0) return ResultNotConnected;
        sent += static_cast<std::size_t>(taken);
        // Moves first and skip past what was taken, which may be less than the chunk. With 10
        // bytes left in this run and 30 in the next, 25 taken bytes finish this one and leave skip
        // at 15.
        for (std::size_t advance = static_cast<std::size_t>(taken); advance > 0 && first < runCount;) {
            const std::size_t rest = runs[first].size - skip;
            if (advance < rest) {
                skip += advance;
                break;
            }
            advance -= rest;
            ++first;
            skip = 0;
        }
    }
    return ResultOk;
}

// Receives exactly count bytes of a payload whose header has arrived.
std::int32_t Connection::ReceiveInto(std::uint8_t* destination, std::uint32_t count) {
    while (count > 0) {
        // One call may bring fewer bytes than asked for, so the loop asks again for the remainder.
        const long got = Calls().receive(socket_, destination, count);
        if (got < 0) return SocketError();
        if (got == 0) return ResultPeerClosed;
        destination += got;
        count -= static_cast<std::uint32_t>(got);
    }
    return ResultOk;
}

// Reads and drops count payload bytes, so the next reply starts in step. The
// first keepFront bytes of the receive buffer hold what the reply keeps there.
std::int32_t Connection::Drain(std::uint32_t count, std::uint32_t keepFront) {
    std::uint8_t spare[4096];
    std::uint8_t* scratch = recvBuffer_ + keepFront;
    std::uint32_t room = recvBufferSize_ - keepFront;
    // A small remainder would mean many short reads. With a buffer of 8192 and 6000 bytes to keep,
    // 2192 are free, so the 4096 on the stack are used.
    if (room < sizeof spare) {
        scratch = spare;
        room = sizeof spare;
    }
    // A count of 0 receives nothing; a call then would wait for bytes that are not part of this
    // reply.
    while (count > 0) {
        const std::uint32_t piece = std::min(count, room);
        if (std::int32_t result = ReceiveInto(scratch, piece)) return result;
        count -= piece;
    }
    return ResultOk;
}

// The first receive of a reply takes as much as the receive buffer holds, so
// a reply that fits arrives in one call; a header that comes in pieces is
// gathered. *received tells how many bytes the buffer holds.
std::int32_t Connection::ReceiveHeader(std::uint32_t* received) {
    long got = Calls().receive(socket_, recvBuffer_, recvBufferSize_);
    if (got == 0) got = Calls().receive(socket_, recvBuffer_, recvBufferSize_);
    if (got < 0) return SocketError();
    // Where the peer closes decides the code: ResultNotConnected before a reply starts,
    // ResultBadLength within the header, ResultPeerClosed within the payload.
    if (got == 0) return ResultNotConnected;
    *received = static_cast<std::uint32_t>(got);
    while (*received < kHeaderSize) {
        got = Calls().receive(socket_, recvBuffer_ + *received, recvBufferSize_ - *received);
        if (got < 0) return SocketError();
        if (got == 0) return ResultBadLength;  // closed within the header
        *received += static_cast<std::uint32_t>(got);
    }
    return ResultOk;
}

// One reply. After the header the payload goes where the result form wants
// it: dropped, kept (in the receive buffer when it fits), or straight into
// the caller's new block.
std::int32_t Connection::ReceiveMessage(Reply& reply, PayloadUse use, std::uint32_t keepLimit) {
    std::uint32_t received = 0;
    if (std::int32_t result = ReceiveHeader(&received)) return result;
    std::memcpy(&reply.header, recvBuffer_, kHeaderSize);
    // length counts the header too; a smaller value would take the subtraction below under zero.
    if (reply.header.length < kHeaderSize) return ResultBadLength;

    const std::uint32_t size = reply.header.length - kHeaderSize;
    // Payload bytes that came along with the header. If 100 of 300 have arrived, early is 100 and
    // 200 are still to be read from the socket.
    const std::uint32_t early = std::min(received - kHeaderSize, size);  // the rest is stray
    const std::uint8_t* earlyBytes = recvBuffer_ + kHeaderSize;
    reply.payloadSize = size;

    const bool toBlock = use == PayloadUse::Block || use == PayloadUse::UnsizedBlock ||
                         (use == PayloadUse::BlockUnlessEmpty && reply.header.dataLength != 0);
    // A refused request gets no block: its payload is dropped further down, and the caller finds
    // the status in the header.
    if (toBlock && reply.header.status == ResultOk) {
        if (!reply.DataLengthFits()) {
            // Read to the end before reporting the bad length, so the next exchange starts at a
            // header. A socket error on the way is reported instead.
            const std::int32_t drained = Drain(size - early);
            return drained ? drained : ResultBadLength;
        }
        const auto wanted = static_cast<std::uint32_t>(reply.header.dataLength);
        // An unsized block reaches the caller without a count, so a zero byte marks its end. It
        // also keeps the allocation above zero bytes for an empty record.
        const std::size_t terminator = use == PayloadUse::UnsizedBlock ? 1 : 0;
        auto* block = static_cast<std::uint8_t*>(Allocate(std::size_t{wanted} + terminator));
        if (!block) return Drain(size - early);  // the caller learns of it from the null block
        if (terminator) block[wanted] = 0;
        // Handed to the reply before a receive can fail, so an early return does not lose the
        // block.
        reply.block = block;
        const std::uint32_t copied = std::min(early, wanted);
        std::memcpy(block, earlyBytes, copied);
        if (std::int32_t result = ReceiveInto(block + copied, wanted - copied)) return result;
        // The larger of the two has been read by now. With size 300 and wanted 200, an early of
        // 120 leaves 100 to drain and an early of 250 leaves 50.
        return Drain(size - std::max(early, wanted));
    }

    if (use != PayloadUse::Keep) return Drain(size - early);

    // Only what the operation can use is kept; the rest is read to its end.
    const std::uint32_t kept = std::min(size, keepLimit);
    // From here on payloadSize means the bytes in hand, not those on the wire.
    reply.payloadSize = kept;
    if (kept <= recvBufferSize_ - kHeaderSize) {
        // Points into the receive buffer, so it is good only until the next receive on this
        // connection. The drains below pass kHeaderSize + kept so that they do not write over it.
        reply.payload = earlyBytes;
        if (early >= kept) return Drain(size - early, kHeaderSize + kept);
        if (std::int32_t result = ReceiveInto(recvBuffer_ + kHeaderSize + early, kept - early)) return result;
        return Drain(size - kept, kHeaderSize + kept);
    }
    auto* payload = static_cast<std::uint8_t*>(Allocate(kept));
    if (!payload) {
        const std::int32_t drained = Drain(size - early);
        return drained ? drained : ResultNoMemory;
    }
    reply.ownedPayload_ = payload;
    reply.payload = payload;
    // early is below kept here: the buffer holds at most recvBufferSize_ - kHeaderSize payload
    // bytes, and kept is larger than that. So the copy fits, and there is always more to receive.
    std::memcpy(payload, earlyBytes, early);
    if (std::int32_t result = ReceiveInto(payload + early, kept - early)) return result;
    return Drain(size - kept);
}

// --- Result forms ------------------------------------------------------------------

std::int32_t Connection::Status(Message& request) {
    Reply reply;
    const std::int32_t result = Exchange(request, reply, PayloadUse::Discard);
    // A transport failure wins; the header's status counts only once a reply has arrived.
    return result ? result : reply.header.status;
}

std::int32_t Connection::HeaderWord(Message& request, std::int32_t MessageHeader::*word, std::int32_t* out) {
    request.RequireOut(out);
    Reply reply;
    if (std::int32_t result = Exchange(request, reply, PayloadUse::Discard)) return result;
    // *out is written only on success; a refusal leaves it alone.
    if (reply.header.status == ResultOk) *out = reply.header.*word;
    return reply.header.status;
}

std::int32_t Connection::NewBlock(Message& request, std::uint32_t* byteCount, void** block) {
    return NewBlock(request, byteCount, block, PayloadUse::Block);
}

std::int32_t Connection::NewBlock(Message& request, void** block) {
    // Takes the length that the shared form asks for; this caller is not told it.
    std::uint32_t unreported = 0;
    return NewBlock(request, &unreported, block, PayloadUse::UnsizedBlock);
}

std::int32_t Connection::NewBlock(Message& request, std::uint32_t* byteCount, void** block, PayloadUse use) {
    request.RequireOut(byteCount);
    request.RequireOut(block);
    Reply reply;
    if (std::int32_t result = Exchange(request, reply, use)) return result;
    return TakeReplyPayload(reply, byteCount, block, true);
}

std::int32_t Connection::CallerBuffer(Message& request, void* buffer, std::uint32_t capacity) {
    Reply reply;
    // capacity is the keep limit, so a longer payload is read to its end but kept only up to the
    // buffer's size.
    if (std::int32_t result = Exchange(request, reply, PayloadUse::Keep, capacity)) return result;
    std::uint32_t length = 0;
    return TakeReplyPayload(reply, &length, &buffer, false);
}

std::int32_t Connection::Split(Message& request, Reply& reply) {
    return Exchange(request, reply, PayloadUse::Keep);
}

std::int32_t StatusOfWords(Connection& connection, Opcode opcode, Words words) {
    return connection.Status(connection.NewMessage(opcode, words));
}

std::int32_t StatusOfBytes(Connection& connection, Opcode opcode, Words words, std::int32_t size, const void* data) {
    Message request = connection.NewMessage(opcode, words);
    request.AttachPayload(data, size);
    return connection.Status(request);
}

std::int32_t StatusOfTexts(Connection& connection, Opcode opcode, Words words, Texts texts) {
    Message request = connection.NewMessage(opcode, words);
    for (const char* text : texts) request.AttachText(text);
    return connection.Status(request);
}

std::int32_t WordOfWords(Connection& connection, Opcode opcode, Words words, std::int32_t MessageHeader::*word,
                         std::int32_t* out) {
    Message request = connection.NewMessage(opcode, words);
    return connection.HeaderWord(request, word, out);
}

std::int32_t BlockOfWords(Connection& connection, Opcode opcode, Words words, std::uint32_t* byteCount, void** block) {
    Message request = connection.NewMessage(opcode, words);
    return connection.NewBlock(request, byteCount, block);
}

std::int32_t UnsizedBlockOfWords(Connection& connection, Opcode opcode, Words words, void** block) {
    Message request = connection.NewMessage(opcode, words);
    return connection.NewBlock(request, block);
}

std::int32_t TakeReplyPayload(Reply& reply, std::uint32_t* lengthOut, void** dataOut, bool allocate) {
    // Tested first, because a refused reply has no block and would otherwise look like a failed
    // allocation.
    if (reply.header.status != ResultOk) return reply.header.status;
    if (!reply.DataLengthFits()) return ResultBadLength;
    const auto length = static_cast<std::uint32_t>(reply.header.dataLength);
    *lengthOut = length;
    if (allocate) {
        *dataOut = reply.block;
        // The caller owns the block from here; clearing the pointer keeps the reply from holding
        // it too.
        reply.block = nullptr;
        return *dataOut ? ResultOk : ResultNoMemory;
    }
    if (!*dataOut) return ResultNoMemory;
    std::memcpy(*dataOut, reply.payload, length);
    return ResultOk;
}

// --- Connecting --------------------------------------------------------------------

std::int32_t Connection::SendGoodbye() {
    Message goodbye = NewMessage(Opcode::Goodbye);
    return Status(goodbye);
}

// Expects no open socket, since socket_ and recvBuffer_ are overwritten. On failure it leaves
// behind what it has set up, and Open clears that away.
std::int32_t Connection::SetUpSocket(const platform::Endpoint& server) {
    platform::SocketCalls& calls = Calls();
    socket_ = calls.open(server.family);
    if (!Connected()) return SocketError();
    std::int32_t receiveSize = 0;
    std::int32_t sendSize = 0;
    if (!calls.setOption(socket_, platform::SocketOption::ReuseAddress, 1) ||
        !calls.setOption(socket_, platform::SocketOption::KeepAlive, 1) ||
        !calls.getOption(socket_, platform::SocketOption::ReceiveBuffer, &receiveSize) ||
        !calls.getOption(socket_, platform::SocketOption::SendBuffer, &sendSize)) {
        return SocketError();
    }
    // A buffer must at least hold a header, or no reply could be framed.
    recvBufferSize_ = std::max<std::uint32_t>(static_cast<std::uint32_t>(receiveSize), kHeaderSize);
    // Also the limit for one call in SendMessage, where a zero would leave nothing to send.
    sendBufferSize_ = std::max<std::uint32_t>(static_cast<std::uint32_t>(sendSize), kHeaderSize);
    recvBuffer_ = static_cast<std::uint8_t*>(Allocate(recvBufferSize_));
    if (!recvBuffer_) return ResultNoMemory;
    if (!calls.connect(socket_, server)) return SocketError();
    // Requests go out in several calls when large; without this each would
    // wait for the peer's delayed acknowledgement. Only speed depends on it.
    calls.setOption(socket_, platform::SocketOption::NoDelay, 1);
    return ResultOk;
}

std::int32_t Connection::Open(const char* addressText) {
    platform::Endpoint server = {};
    {
        Address address;
        if (std::int32_t result = SplitAddress(addressText, &address)) return result;
        // A port given once stays: after "host:4000", a later "host" on the same connection goes
        // to 4000 as well.
        if (address.hasPort) port_ = address.port;
        server.port = port_;
        server.family = platform::Family::Unspecified;
        if (!ResolveAddress(address.host, &server.family, &server.address)) return SocketError();
    }

    std::int32_t result = SetUpSocket(server);
    if (result == ResultOk) {
        Message handshake = NewMessage(Opcode::Handshake);
        platform::Family family = server.family;
        // Looked up in the server's family, so both addresses are of one kind. The result is not
        // checked: a failed lookup sends 16 zero bytes.
        ResolveAddress("LOCALHOST", &family, &handshake.header.clientAddress);
        Reply reply;
        result = Exchange(handshake, reply, PayloadUse::Discard);
        if (result == ResultOk) {
            // Stored in the template, so messages built from now on carry the address and
            // connection id that the server sent.
            std::memcpy(headerTemplate_.clientAddress, reply.header.clientAddress,
                        sizeof headerTemplate_.clientAddress);
            headerTemplate_.connectionId = reply.header.connectionId;
            return ResultOk;
        }
    }
    // Without a stored handshake the connection is not usable: start over
    // from nothing on the next attempt.
    CloseSocket();
    return result;
}

}  // namespace zr

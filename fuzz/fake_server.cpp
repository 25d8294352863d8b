/*
 * Puts an in-memory peer behind the library's socket calls, so that a fuzz target's bytes arrive
 * as if received from a network. Install sets the call table; Start then resets the state for one
 * input, and a target sets its prelude after that, since Start clears it. Receive hands out the
 * prelude replies first, each held back until enough sends were counted, and then the raw input.
 * The calls share one static server without locking and ignore the socket handle.
 */
#include "fake_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "wire/wire.h"

namespace zrfuzz {

namespace {

using namespace zr::platform;

FakeServer server;

constexpr SocketHandle kSocket = 7;
constexpr std::int32_t kConnectionReset = 10054;
constexpr std::int32_t kHostNotFound = 11001;

// Every byte the library hands over must be readable.
volatile std::uint8_t readSum = 0;

SocketHandle Open(Family) { return kSocket; }

bool SetOption(SocketHandle, SocketOption, std::int32_t) { return true; }

bool GetOption(SocketHandle, SocketOption option, std::int32_t* value) {
    *value = option == SocketOption::ReceiveBuffer ? server.receiveBuffer
             : option == SocketOption::SendBuffer  ? server.sendBuffer
                                                   : 0;
    return true;
}

bool Connect(SocketHandle, const Endpoint& endpoint) {
    server.connects.push_back(endpoint);
    return true;
}

long Send(SocketHandle, const Piece* pieces, int count) {
    std::size_t total = 0;
    std::uint8_t sum = 0;
    for (int i = 0; i < count; ++i) {
        const auto* bytes = static_cast<const std::uint8_t*>(pieces[i].data);
        for (std::size_t j = 0; j < pieces[i].size; ++j) sum = static_cast<std::uint8_t>(sum + bytes[j]);
        total += pieces[i].size;
    }
    // Storing to a volatile keeps the compiler from dropping the loop that reads the bytes.
    readSum = static_cast<std::uint8_t>(readSum + sum);
    ++server.requests;
    // A cap of 0 means no limit. With a cap of 10, a send of 48 bytes reports 10, so the caller
    // meets a short send.
    return static_cast<long>(server.sendCap ? std::min(total, server.sendCap) : total);
}

long Receive(SocketHandle, void* buffer, std::size_t size) {
    // The room offered must be the library's own to its last byte; its start
    // is filled too, as a receive would.
    auto* room = static_cast<std::uint8_t*>(buffer);
    if (size > 0) room[size - 1] = 0xCD;
    std::memset(room, 0xCD, std::min<std::size_t>(size, 4096));
    if (server.receiveCap) size = std::min(size, server.receiveCap);
    // Reply 0 waits for the first send, reply 1 for the second. A receive that comes earlier falls
    // through to the input.
    if (server.preludeReply < server.prelude.size() && server.preludeReply < server.requests) {
        const std::vector<std::uint8_t>& reply = server.prelude[server.preludeReply];
        // A reply can take several receives: 100 bytes under a receiveCap of 40 go out as 40, 40
        // and 20, and only then does the next reply become current.
        const std::size_t n = std::min(size, reply.size() - server.preludeAt);
        std::memcpy(buffer, reply.data() + server.preludeAt, n);
        server.preludeAt += n;
        if (server.preludeAt == reply.size()) {
            ++server.preludeReply;
            server.preludeAt = 0;
        }
        return static_cast<long>(n);
    }
    // The end of the input is either an orderly close (0) or a reset. An input started as null
    // with size 0 ends here, before its pointer is used.
    if (server.inputAt == server.inputSize) {
        if (!server.failAtEnd) return 0;
        SetLastSocketError(kConnectionReset);
        return -1;
    }
    const std::size_t n = std::min(size, server.inputSize - server.inputAt);
    std::memcpy(buffer, server.input + server.inputAt, n);
    server.inputAt += n;
    return static_cast<long>(n);
}

void Close(SocketHandle) {}

bool Resolve(const char* name, Family* family, std::uint8_t (*address)[16], bool) {
    return ResolveWithoutLookup(name, family, address);
}

}  // namespace

void FakeServer::Start(const std::uint8_t* bytes, std::size_t size) {
    prelude.clear();
    preludeReply = preludeAt = requests = 0;
    input = bytes;
    inputSize = size;
    inputAt = 0;
    receiveBuffer = 131072;
    sendBuffer = 16384;
    receiveCap = sendCap = 0;
    failAtEnd = false;
    connects.clear();
}

FakeServer& Server() { return server; }

void Install() { Sockets() = SocketCalls{Open, SetOption, GetOption, Connect, Send, Receive, Close, Resolve}; }

bool ResolveWithoutLookup(const char* name, Family* family, std::uint8_t (*address)[16]) {
    std::uint8_t v4[4], v6[16];
    // The family is both request and answer: a specific one rules out the other kind of numeric
    // address, and success overwrites it with the kind found.
    const bool isV4 = *family != Family::IPv6 && inet_pton(AF_INET, name, v4) == 1;
    const bool isV6 = !isV4 && *family != Family::IPv4 && inet_pton(AF_INET6, name, v6) == 1;
    if (isV4) {
        std::memcpy(*address, v4, sizeof v4);
        *family = Family::IPv4;
        return true;
    }
    if (isV6) {
        std::memcpy(*address, v6, sizeof v6);
        *family = Family::IPv6;
        return true;
    }
    const std::size_t length = std::strlen(name);
    const char kInvalid[] = ".invalid";
    // sizeof counts the NUL, so the suffix is 8 characters; "a.invalid" is compared from its
    // second character.
    const bool invalid =
        length >= sizeof kInvalid - 1 && std::strcmp(name + length - (sizeof kInvalid - 1), kInvalid) == 0;
    if (invalid || *family == Family::IPv6 || *name == '\0') {
        SetLastSocketError(kHostNotFound);
        return false;
    }
    const std::uint8_t other[4] = {10, 1, 2, 3};
    std::memcpy(*address, other, sizeof other);
    *family = Family::IPv4;
    return true;
}

std::vector<std::uint8_t> GoodHandshake() {
    zr::wire::MessageHeader handshake = {};
    // The length covers the header alone, so the reply announces no body.
    handshake.length = zr::wire::kHeaderSize;
    handshake.opcode = static_cast<std::int32_t>(zr::wire::Opcode::Handshake);
    handshake.clientAddress[0] = 192;
    handshake.connectionId = 7001;
    std::vector<std::uint8_t> bytes(zr::wire::kHeaderSize);
    std::memcpy(bytes.data(), &handshake, sizeof handshake);
    return bytes;
}

}  // namespace zrfuzz

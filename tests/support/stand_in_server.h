// A stand-in for the database server, for tests of the client library.
//
// It listens on 127.0.0.1, records every request it receives and answers each
// one, either with a scripted reply or with the server's usual default:
//   105 handshake      status 0, the configured client address and
//                      connection id (base + index of the connection)
//   83  version query  status 0, payload i32 0, major, minor, build, revision
//   18  goodbye        the configured status; the connection stays open
//   any other opcode   status 0, no payload
// Replies copy the request's header words unless stated otherwise, with
// `length` set to 56 + payload size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wire/wire.h"

namespace zrtest {

using Bytes = std::vector<std::uint8_t>;

// The 56-byte message header, in wire order. The wire form is little-endian.
using Header = zr::wire::MessageHeader;

// Reads the first 56 bytes of `message`; throws std::invalid_argument if it is
// shorter.
Header DecodeHeader(const Bytes& message);

// The wire form of `h` followed by `payload`. `h.length` is written as given.
Bytes Encode(const Header& h, const Bytes& payload);

// One scripted answer. Header words not listed here (opcode, clientAddress,
// reserved, connectionId, clientId) are copied from the request.
struct ScriptedReply {
    std::int32_t status = 0, param1 = 0, param2 = 0, param3 = 0;
    Bytes payload;
    std::optional<std::int32_t> dataLength;  // default: payload.size()
    std::optional<std::uint32_t> length;     // default: 56 + payload.size()
    std::optional<Bytes> raw;                // send exactly these bytes instead
    // Offsets at which the reply is split; the pieces go out about 20 ms
    // apart so that the client sees separate receives.
    std::vector<std::size_t> cuts;
    std::optional<std::size_t> closeAfterBytes;  // send only this much, then close
    bool closeAfter = false;                     // close once the reply is sent
    bool noReply = false;                        // send nothing, close at once
};

// One whole request (header and payload) as received on a connection, which
// is numbered 0, 1, ... in order of acceptance.
struct Recorded {
    int connection;
    Bytes bytes;
};

class StandInServer {
public:
    StandInServer();
    // Closes the listener and every connection and joins all threads, even
    // while a client is blocked on the server.
    ~StandInServer();
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    std::uint16_t Port() const;
    std::string Address() const;  // "127.0.0.1:<port>"

    void SetVersion(std::int32_t major, std::int32_t minor, std::int32_t build,
                    std::int32_t revision);
    void SetClientAddress(const std::uint8_t (&bytes)[16]);
    void SetConnectionIdBase(std::int32_t base);
    void SetGoodbyeStatus(std::int32_t status);

    // Queues `reply` for the next request with `opcode`. Replies queued for
    // the same opcode are used once each, in order, before the default.
    void Script(std::int32_t opcode, ScriptedReply reply);
    // Forgets every reply still queued.
    void ClearScripts();

    // Called with the bytes of each reply as they go out (up to
    // closeAfterBytes), on the connection's thread.
    using ReplyWatcher = std::function<void(int connection, const Bytes& sent)>;
    void WatchReplies(ReplyWatcher watcher);

    // Every request so far on all connections, in order of arrival. A request
    // is recorded before its reply is sent.
    std::vector<Recorded> Requests() const;
    std::vector<Bytes> RequestsWithOpcode(std::int32_t opcode) const;
    // True once at least `count` requests are recorded; false on timeout.
    bool WaitForRequests(std::size_t count, int timeoutMs = 5000) const;
    void Clear();  // forgets the recorded requests

    int Connections() const;  // connections accepted so far

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::uint32_t TestProcessId();

}  // namespace zrtest

// The per-handle connection to the server and the one request/reply path that
// every operation runs on.
#pragma once

#include <cstdint>

#include "transport/event_queue.h"
#include "platform/platform.h"
#include "transport/message.h"

namespace zr {

inline constexpr std::uint16_t kDefaultPort = 39421;

class Connection {
public:
    // A new connection without a socket. Null when memory is not available.
    static Connection* Create() noexcept;
    static void Destroy(Connection* connection) noexcept;

    Connection() noexcept;
    virtual ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Connected() const { return socket_ != platform::kInvalidSocket; }
    std::int32_t ConnectionId() const { return headerTemplate_.connectionId; }
    const MessageHeader& HeaderTemplate() const { return headerTemplate_; }

    // A request built from the header template.
    Message NewMessage(std::int32_t opcode) const;
    Message NewMessage(Opcode opcode) const { return NewMessage(static_cast<std::int32_t>(opcode)); }

    // The result forms. Each runs one exchange: the connected test, the
    // request's own checks, the send, the receive; then:
    // the reply's status;
    std::int32_t Status(Message& request);
    // the status, and with status 0 one reply header word through *out;
    std::int32_t HeaderWord(Message& request, std::int32_t MessageHeader::*word, std::int32_t* out);
    // with status 0, the dataLength bytes of the payload in a new block for
    // the caller (*block, with *byteCount = dataLength);
    std::int32_t NewBlock(Message& request, std::uint32_t* byteCount, void** block);
    // with status 0, the dataLength bytes of the payload copied into the
    // caller's buffer, which must hold them;
    std::int32_t CallerBuffer(Message& request, void* buffer);
    // the reply kept whole for the operation to read (status not examined).
    std::int32_t Split(Message& request, Reply& reply);

    // Connects to the address text and runs the handshake. Any failure before
    // the handshake reply is stored leaves the connection without a socket.
    std::int32_t Open(const char* addressText);
    std::int32_t SendGoodbye();

    std::int32_t loginStatus = 10014;
    std::uint8_t eventsRequested = 0;
    EventQueue events;

private:
    enum class PayloadUse { Discard, Keep, Block };

    std::int32_t Exchange(Message& request, Reply& reply, PayloadUse use);
    std::int32_t SendMessage(const Message& message);
    std::int32_t ReceiveHeader(std::uint32_t* received);
    std::int32_t ReceiveMessage(Reply& reply, PayloadUse use);
    std::int32_t ReceiveInto(std::uint8_t* destination, std::uint32_t count);
    std::int32_t Drain(std::uint32_t count);
    std::int32_t SetUpSocket(const platform::Endpoint& server);
    void CloseSocket();

    platform::SocketHandle socket_ = platform::kInvalidSocket;
    MessageHeader headerTemplate_ = {};
    std::uint32_t recvBufferSize_ = 0;
    std::uint32_t sendBufferSize_ = 0;
    std::uint8_t* recvBuffer_ = nullptr;
    std::uint16_t port_ = kDefaultPort;
};

// Hands a reply payload to the caller: with allocate, the block received for
// it (*dataOut, may be null on failure); else copied into the buffer *dataOut
// names. Writes nothing unless the status is 0 and dataLength fits.
std::int32_t TakeReplyPayload(Reply& reply, std::uint32_t* lengthOut, void** dataOut, bool allocate);

// -(last Windows Sockets error + 10000).
std::int32_t SocketError();

}  // namespace zr

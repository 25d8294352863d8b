// The per-handle connection to the server and the one request/reply path that
// every operation runs on.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "transport/event_queue.h"
#include "platform/platform.h"
#include "transport/message.h"

namespace zr {

inline constexpr std::uint16_t kDefaultPort = 39421;

// The three parameter words of a request; a word not given stays 0, as in the
// header template.
struct Words {
    std::int32_t param1 = 0;
    std::int32_t param2 = 0;
    std::int32_t param3 = 0;
};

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

    // A request built from the header template, with its parameter words.
    Message NewMessage(std::int32_t opcode) const;
    Message NewMessage(Opcode opcode, Words words = {}) const;

    // Where the payload of a reply goes once its header has arrived.
    enum class PayloadUse {
        Discard,           // read and dropped
        Keep,              // kept in the Reply for the operation to read
        Block,             // with status 0, straight into a new block for the caller
        BlockUnlessEmpty,  // the same, but an empty payload gets no block
        UnsizedBlock,      // Block, with a zero byte after the payload (below)
    };

    // The one exchange: the connected test, the request's own checks, the
    // send, the receive. The reply's status is not examined. Keep keeps at
    // most keepLimit payload bytes and reads the rest to its end.
    std::int32_t Exchange(Message& request, Reply& reply, PayloadUse use, std::uint32_t keepLimit = ~0u);

    // The result forms, each one exchange; then:
    // the reply's status;
    std::int32_t Status(Message& request);
    std::int32_t Status(Message&& request) { return Status(request); }
    // the status, and with status 0 one reply header word through *out;
    std::int32_t HeaderWord(Message& request, std::int32_t MessageHeader::*word, std::int32_t* out);
    // with status 0, the dataLength bytes of the payload in a new block for
    // the caller (*block, with *byteCount = dataLength; *block is null when
    // the block cannot be had);
    std::int32_t NewBlock(Message& request, std::uint32_t* byteCount, void** block);
    // the same, with the block's length not reported: a zero byte follows
    // the payload, so that a caller who reads the block as a text finds its
    // end within the block even when the server sent none;
    std::int32_t NewBlock(Message& request, void** block);
    // with status 0, the dataLength bytes of the payload copied into the
    // caller's buffer of capacity bytes; a longer reply is refused and the
    // buffer left as it was;
    std::int32_t CallerBuffer(Message& request, void* buffer, std::uint32_t capacity);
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
    std::int32_t NewBlock(Message& request, std::uint32_t* byteCount, void** block, PayloadUse use);
    std::int32_t SendMessage(const Message& message);
    std::int32_t ReceiveHeader(std::uint32_t* received);
    std::int32_t ReceiveMessage(Reply& reply, PayloadUse use, std::uint32_t keepLimit);
    std::int32_t ReceiveInto(std::uint8_t* destination, std::uint32_t count);
    std::int32_t Drain(std::uint32_t count, std::uint32_t keepFront = 0);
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

// The texts of a request, in order.
using Texts = std::initializer_list<const char*>;

// Requests answered with a status alone: of parameter words; of words and the
// caller's bytes; of words and texts, each sent with its terminator.
std::int32_t StatusOfWords(Connection& connection, Opcode opcode, Words words);
std::int32_t StatusOfBytes(Connection& connection, Opcode opcode, Words words, std::int32_t size, const void* data);
std::int32_t StatusOfTexts(Connection& connection, Opcode opcode, Words words, Texts texts);
// Requests of parameter words alone answered with one header word, or with a
// block with or without its length.
std::int32_t WordOfWords(Connection& connection, Opcode opcode, Words words, std::int32_t MessageHeader::*word,
                         std::int32_t* out);
std::int32_t BlockOfWords(Connection& connection, Opcode opcode, Words words, std::uint32_t* byteCount, void** block);
std::int32_t UnsizedBlockOfWords(Connection& connection, Opcode opcode, Words words, void** block);

// -(last Windows Sockets error + 10000).
std::int32_t SocketError();

}  // namespace zr

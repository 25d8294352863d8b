// Captures of the wire: the messages of a byte stream, and pcapng files that
// hold connections as TCP conversations, written by the proxy and read back by
// the command-line client and the development server.
//
// A capture file is one pcapng section with one Ethernet interface. Every
// connection is a TCP conversation between synthetic IPv4 addresses (a client
// address and port of its own, the server at 198.51.100.1:39421) with a
// handshake, sequence and acknowledgement numbers that follow the bytes, and
// FIN (or RST) at its end; time stamps are microseconds since 1970.
//
// Plain C++17 without system headers: every platform builds it. Neither the
// writer nor the reader takes a lock; a writer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "wire/wire.h"

namespace zr::wire {

// The side of a connection that sent some bytes.
enum class Side { Client = 0, Server = 1 };

// One message as it went by: its header (zeros past the bytes that came), the
// bytes kept of it (all of them, or a head when the splitter keeps fewer), how
// many bytes of it arrived, and when its first and last bytes came.
struct Message {
    MessageHeader header{};
    std::vector<std::uint8_t> bytes;
    std::uint64_t size = 0;
    std::uint64_t firstUs = 0;
    std::uint64_t lastUs = 0;
    bool complete = false;

    // The size its header announces: the length word, or the header alone when
    // the word is below the header size (such a header is malformed).
    std::uint64_t Announced() const;
    bool Malformed() const { return size >= kHeaderSize && header.length < kHeaderSize; }
    const std::uint8_t* Payload() const { return bytes.size() > kHeaderSize ? bytes.data() + kHeaderSize : nullptr; }
    std::size_t PayloadKept() const { return bytes.size() > kHeaderSize ? bytes.size() - kHeaderSize : 0; }
};

// Cuts one direction of a connection into messages as its bytes come.
class MessageSplitter {
public:
    // keep: payload bytes kept of each message beyond its header.
    explicit MessageSplitter(std::size_t keep = SIZE_MAX) : keep_(keep) {}

    // Calls done for every message the bytes complete, in order.
    void Feed(const std::uint8_t* data, std::size_t size, std::uint64_t timeUs,
              const std::function<void(Message&&)>& done);
    // Bytes of a message begun and not finished.
    bool Pending() const { return current_.size > 0; }
    const Message& Partial() const { return current_; }
    // The partial message, handed out as it stands.
    Message TakePartial();

private:
    std::size_t keep_;
    Message current_;
};

// Masks the login passwords in one direction of a connection (the client's)
// as its bytes go by: each byte of the password text of a string login and of
// the login3 field of a block login becomes '*', its length and terminator
// kept. The bytes are changed in place; they may come in pieces of any size.
class SecretMasker {
public:
    void Mask(std::uint8_t* data, std::size_t size);

private:
    std::uint8_t header_[kHeaderSize] = {};
    std::size_t have_ = 0;       // header bytes of the current message
    std::uint64_t payload_ = 0;  // payload bytes still to come
    std::uint64_t at_ = 0;       // payload bytes seen
    int zeros_ = 0;              // terminators seen in a string login
    bool fieldEnded_ = false;    // the block login's password ended
};

// Writes a capture file.
class CaptureWriter {
public:
    CaptureWriter() = default;
    CaptureWriter(const CaptureWriter&) = delete;
    CaptureWriter& operator=(const CaptureWriter&) = delete;
    ~CaptureWriter();

    // Creates (or replaces) the file and writes its section and interface.
    bool Open(const std::string& path, bool keepSecrets, std::string& error);
    bool IsOpen() const { return file_ != nullptr; }
    // The server's port in the conversations begun from now on (39421).
    void SetServerPort(std::uint16_t port) { serverPort_ = port; }

    // A new conversation with its handshake; returns its id.
    std::uint32_t Begin(std::uint64_t timeUs);
    // Bytes one side sent, as one or more segments (a segment holds at most
    // kMaxSegment bytes). The client's are masked unless secrets are kept.
    void Data(std::uint32_t id, Side side, const std::uint8_t* data, std::size_t size, std::uint64_t timeUs);
    // The end of a conversation: `first` closes, the other side follows; or a
    // reset from `first`.
    void End(std::uint32_t id, std::uint64_t timeUs, Side first = Side::Client, bool reset = false);
    // Ends the conversations still open, flushes and closes the file.
    bool Close(std::string& error);
    void Flush();

    static constexpr std::size_t kMaxSegment = 65000;
    static constexpr std::uint16_t kServerPort = 39421;

private:
    struct Flow {
        std::uint32_t address[2];
        std::uint16_t port[2];
        std::uint32_t next[2];      // each side's next sequence number
        std::uint32_t unacked[2];   // bytes of a side the other has not acknowledged
        SecretMasker masker;
    };
    void Segment(Flow& flow, Side from, std::uint8_t flags, const std::uint8_t* data, std::size_t size,
                 std::uint64_t timeUs);
    void Block(std::uint32_t type, const std::vector<std::uint8_t>& body);

    std::FILE* file_ = nullptr;
    bool keepSecrets_ = false;
    std::uint16_t serverPort_ = kServerPort;
    bool failed_ = false;
    std::uint32_t nextId_ = 0;
    std::uint16_t ipId_ = 1;
    std::map<std::uint32_t, Flow> open_;
    std::vector<std::uint8_t> scratch_;
};

// One request and its reply. A request without a reply (the connection ended
// first) or a reply without a request has the other one empty (size 0).
struct Exchange {
    Message request;
    Message reply;
};

// A connection as a capture holds it.
struct Conversation {
    std::uint32_t index = 0;  // order of its first packet, from 0
    std::string client;       // address:port
    std::string server;
    std::uint64_t firstUs = 0;
    std::uint64_t lastUs = 0;
    std::uint64_t bytes[2] = {0, 0};  // payload bytes per side
    bool reset = false;               // ended by a reset
    bool gap = false;                 // bytes missing from a side's stream
    std::vector<Exchange> exchanges;
};

struct Capture {
    std::vector<Conversation> conversations;
    // The login passwords are masked: the capture was written without
    // keeping secrets (its section comment says so). A capture of another
    // program counts as holding them as they went.
    bool passwordsMasked = false;
};

// The section comments that tell a capture's passwords masked or kept.
inline constexpr const char* kSecretsMasked = "zurireziz capture: login passwords masked";
inline constexpr const char* kSecretsKept = "zurireziz capture: login passwords kept";

// Where a login request's password lies in its payload (the third text of a
// string login, the login3 field of a block login, up to its terminator):
// false for any other message.
bool FindPassword(const MessageHeader& header, const std::uint8_t* payload, std::size_t size, std::size_t& at,
                  std::size_t& length);

// Writes the conversations of `capture` to a new file at `path`, each
// exchange as its request and its reply at their time stamps; the passwords
// are masked unless `keepSecrets`.
bool WriteCapture(const std::string& path, const Capture& capture, bool keepSecrets, std::string& error);

// Reads a pcapng (or classic pcap) file of Ethernet, raw IPv4 or Linux
// cooked frames: every TCP conversation in the order it began, each side's
// bytes in sequence order, cut into messages and paired into exchanges. A file
// that is not a capture, or is cut short, gives false and the reason.
bool ReadCapture(const std::string& path, Capture& capture, std::string& error);
bool ReadCaptureBytes(const std::uint8_t* data, std::size_t size, Capture& capture, std::string& error);

// Whether the bytes begin like a capture file (pcapng or pcap).
bool LooksLikeCapture(const std::uint8_t* data, std::size_t size);

}  // namespace zr::wire

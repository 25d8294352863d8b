// One client connection as the protocol sees it: the bytes of its requests
// come in, are framed and answered in order, and its replies wait in an
// output queue until whatever carries the bytes takes them. The connection
// knows nothing of sockets, epoll or threads: the worker carries its bytes
// over a socket (worker.h), and the fuzz target feeds them from memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <functional>
#include <memory>
#include <string>

#include "common.h"
#include "handlers.h"
#include "registry.h"
#include "session.h"
#include "store.h"
#include "writer.h"

namespace zrs {

// One reply on its way out: bytes in hand, and for a large blob the source of
// the rest.
struct OutItem {
    Bytes bytes;
    std::size_t at = 0;
    std::unique_ptr<BodySource> body;
    std::uint64_t bodyLeft = 0;
};

class Connection {
public:
    // What a connection needs of the one that carries its bytes.
    class Carrier {
    public:
        virtual ~Carrier() = default;
        // Replies were queued: take as many of their bytes as the peer takes
        // now (NextOutput, Sent).
        virtual void Send() = 0;
        // The connection must end now: its stream cannot be framed any
        // further, or a reply under way cannot be completed truthfully.
        virtual void Close() = 0;
        // Runs `work` away from the connection's thread (a password check);
        // its result comes back through Resume. `first` marks the
        // connection's first check, which goes ahead of those of
        // connections that failed one already.
        virtual void Offload(std::function<std::int32_t()> work, bool first) = 0;
        // One block of the trace (only with Config::trace).
        virtual void Trace(const std::string& block) = 0;
        // Runs `work` (a request that changes the store) on the store
        // connection that makes the changes: at once (true), or later
        // (false; then Resume says when it is done: 0, or the status of a
        // failure that undid its changes). Until then the work has the
        // connection's session.
        virtual bool Write(WriteKind kind, const std::function<void(Store&)>& work) = 0;
    };

    // Registers the connection in the client list, served by worker `worker`;
    // `address` is the peer's as replies carry it (16 bytes).
    Connection(Carrier& carrier, Store& store, Registry& registry, const Config& config, int worker,
               const std::uint8_t* address);
    ~Connection();  // ends it if that has not happened
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::int32_t Id() const { return session_.id; }
    // False for a connection the client list had no room for: it is ended
    // at once, before it reads anything.
    bool Admitted() const { return session_.id != 0; }
    // Since when the connection has not been logged in; nullopt while it is.
    std::optional<std::chrono::steady_clock::time_point> GuestSince() const {
        if (session_.loggedIn) return std::nullopt;
        return guestSince_;
    }

    // Bytes from the peer: framed and answered as far as the connection takes
    // requests now; the rest waits for Pump.
    void Receive(const std::uint8_t* data, std::size_t size);
    // Goes on with bytes that waited, as far as the connection takes them.
    void Pump();
    // The peer sent all it will; what came is still answered.
    void EndOfInput() { inputDone_ = true; }
    // The result of work handed to Carrier::Offload or Carrier::Write.
    void Resume(std::int32_t result);
    // A request is with the writer: the connection must outlive it, even
    // once ended (Resume then gives up what it held).
    bool Writing() const { return writing_; }

    // No further request is taken while this holds; bytes already read wait.
    bool Blocked() const;
    // A password check is in flight.
    bool Waiting() const { return waiting_; }
    bool InputDone() const { return inputDone_; }
    bool HasWaitingBytes() const { return pendingAt_ < pending_.size(); }
    bool HasOutput() const { return !out_.empty(); }
    // Nothing more will come in and everything that came is answered.
    bool Finished() const;
    // A reply that ends the connection has gone out.
    bool Done() const { return closeWhenSent_ && out_.empty(); }

    // The next reply bytes to send: size 0 when none wait. False when a large
    // reply's content cannot be read any further: the connection must close.
    bool NextOutput(const std::uint8_t*& data, std::size_t& size);
    // `n` of the bytes NextOutput gave were sent.
    void Sent(std::size_t n);

    // Gives up everything the connection holds (a spool file, the replies
    // waiting, its session's locks, streams and transaction) and leaves the
    // client list. Once ended, a connection takes nothing more.
    void End();
    bool Ended() const { return ended_; }

private:
    std::size_t Feed(const std::uint8_t* data, std::size_t size);
    void StartRequest();
    void CompleteRequest();
    void Dispatch(Request request);
    void Write(WriteKind kind, Request request);
    void FinishWrite(std::int32_t failure);
    void Release();
    void Emit(const zr::wire::MessageHeader& request, Reply& reply);
    void Trace(const zr::wire::MessageHeader& h, const std::uint8_t* payload, std::size_t size, bool isReply);
    // Brings the registry's figure of what all connections hold up to date
    // with this one's.
    void CountHeld();

    Carrier& carrier_;
    Store& store_;
    Registry& registry_;
    const Config& config_;
    Session session_;
    bool ended_ = false;

    // The request coming in.
    std::uint8_t head_[zr::wire::kHeaderSize];
    std::size_t headGot_ = 0;
    bool inBody_ = false;
    zr::wire::MessageHeader header_{};
    const Operation* op_ = nullptr;
    std::uint64_t need_ = 0, got_ = 0;
    Bytes body_;
    int spool_ = -1;
    bool discard_ = false;
    std::int32_t discardStatus_ = 0;
    Bytes headCopy_;  // the first bytes of a spooled or dropped payload, for the trace

    // Bytes read while the connection could not take them yet.
    Bytes pending_;
    std::size_t pendingAt_ = 0;

    // A password check in flight and what to do with its result.
    bool waiting_ = false;
    zr::wire::MessageHeader waitingFor_{};
    std::function<void(Context&, std::int32_t, Reply&)> finish_;

    // A request with the writer, and the reply it makes there.
    bool writing_ = false;
    Request writeRequest_;
    Reply writeReply_;

    std::deque<OutItem> out_;
    std::size_t outBytes_ = 0;
    bool inputDone_ = false;  // no more requests are read
    std::chrono::steady_clock::time_point guestSince_ = std::chrono::steady_clock::now();
    bool wasLoggedIn_ = false;
    std::int64_t held_ = 0;  // what the registry counts for this connection
    bool closeWhenSent_ = false;
};

}  // namespace zrs

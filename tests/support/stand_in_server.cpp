/*
 * Runs a loopback server that reads the library's requests, records them and answers with scripted
 * or default replies. An acceptor thread gives each connection a thread of its own, which loops
 * through reading a whole message, recording it, building the reply and delivering it. The test's
 * thread sets replies and reads the record through the public methods, sharing the state under one
 * mutex that is not held during socket waits. Stop wakes the blocked threads and joins them before
 * it closes the sockets they wait on.
 */
#include "stand_in_server.h"

#include "test_net.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace zrtest {
namespace {

// The offsets used by DecodeRaw and Encode end at 52 + 4 = 56, so Header must keep that size for
// the payload to follow directly.
constexpr std::size_t kHeaderSize = sizeof(Header);

constexpr std::int32_t kHandshake = static_cast<std::int32_t>(zr::wire::Opcode::Handshake);
constexpr std::int32_t kVersionQuery = static_cast<std::int32_t>(zr::wire::Opcode::Version);
constexpr std::int32_t kGoodbye = static_cast<std::int32_t>(zr::wire::Opcode::Goodbye);

// Long enough that the pieces of a cut reply tend to reach the client in separate receives.
constexpr auto kPiecePause = std::chrono::milliseconds(20);

// Writes the low byte first whatever the machine's own order: 56 becomes 38 00 00 00.
void PutU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

void PutI32(std::uint8_t* p, std::int32_t v) { PutU32(p, static_cast<std::uint32_t>(v)); }

// Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
std::uint32_t GetU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

std::int32_t GetI32(const std::uint8_t* p) { return static_cast<std::int32_t>(GetU32(p)); }

// Checks no size: the caller must supply at least kHeaderSize bytes.
Header DecodeRaw(const std::uint8_t* p) {
    Header h{};
    h.length = GetU32(p + 0);
    h.opcode = GetI32(p + 4);
    h.status = GetI32(p + 8);
    std::memcpy(h.clientAddress, p + 12, 16);
    std::memcpy(h.reserved, p + 28, 4);
    h.connectionId = GetI32(p + 32);
    h.clientId = GetI32(p + 36);
    h.param1 = GetI32(p + 40);
    h.param2 = GetI32(p + 44);
    h.param3 = GetI32(p + 48);
    h.dataLength = GetI32(p + 52);
    return h;
}

// A reply ready to go out, with how to deliver it.
struct Outgoing {
    Bytes bytes;
    // Offsets into bytes at which to split, not the lengths of the pieces.
    std::vector<std::size_t> cuts;
    // When set, even to 0, delivery stops after this many bytes and the connection ends.
    std::optional<std::size_t> closeAfterBytes;
    bool closeAfter = false;
    bool noReply = false;
};

}  // namespace

Header DecodeHeader(const Bytes& message) {
    if (message.size() < kHeaderSize) {
        throw std::invalid_argument("message shorter than a header");
    }
    return DecodeRaw(message.data());
}

// Writes the length fields as given instead of working them out from the payload, so a test can
// encode a message whose header contradicts its size.
Bytes Encode(const Header& h, const Bytes& payload) {
    Bytes out(kHeaderSize + payload.size());
    std::uint8_t* p = out.data();
    PutU32(p + 0, h.length);
    PutI32(p + 4, h.opcode);
    PutI32(p + 8, h.status);
    std::memcpy(p + 12, h.clientAddress, 16);
    std::memcpy(p + 28, h.reserved, 4);
    PutI32(p + 32, h.connectionId);
    PutI32(p + 36, h.clientId);
    PutI32(p + 40, h.param1);
    PutI32(p + 44, h.param2);
    PutI32(p + 48, h.param3);
    PutI32(p + 52, h.dataLength);
    if (!payload.empty()) std::memcpy(p + kHeaderSize, payload.data(), payload.size());
    return out;
}

std::uint32_t TestProcessId() { return net::ProcessId(); }

// Lives on the heap behind a unique_ptr, so the pointers to it that the threads hold stay good for
// as long as they run.
struct StandInServer::State {
    struct Connection {
        int index = 0;
        net::Socket socket = net::kNoSocket;  // kNoSocket once closed
        std::thread thread;
    };

    net::Socket listener = net::kNoSocket;
    std::uint16_t port = 0;
    // Closing wakeSignal makes wakeWatch readable, which every socket wait
    // also watches: that is how blocked threads learn the server is stopping.
    net::Socket wakeSignal = net::kNoSocket;
    net::Socket wakeWatch = net::kNoSocket;
    std::thread acceptor;

    // Held when the settings, scripts, record and connection sockets below are changed while
    // threads are running.
    mutable std::mutex mutex;
    // Signalled when a request is recorded and when the server stops.
    mutable std::condition_variable changed;
    bool stopping = false;

    std::int32_t version[4] = {6, 6, 6, 430};
    std::uint8_t clientAddress[16] = {0xC0, 0xA8, 0x01, 0x02};
    std::int32_t connectionIdBase = 7001;
    std::int32_t goodbyeStatus = 0;
    // One queue per opcode, used from the front and shared by all connections.
    std::map<std::int32_t, std::deque<ScriptedReply>> scripts;
    ReplyWatcher watcher;
    std::vector<Recorded> requests;
    // Both the count and the next connection's index. Entries stay in the list after closing, so
    // an index is not used twice.
    int accepted = 0;
    std::list<Connection> connections;  // a list keeps each entry at a fixed address

    void AcceptLoop();
    void Serve(Connection& connection);
    void ServeRequests(Connection& connection, net::Socket s);
    void Record(int connection, Bytes bytes);
    Outgoing ReplyTo(const Header& request, int connection);
    bool Deliver(net::Socket s, const Outgoing& reply, int connection);
    bool Pause();
    void CloseConnection(Connection& connection);
    void Stop();
};

void StandInServer::State::AcceptLoop() {
    try {
        while (net::WaitAcceptable(listener, wakeWatch)) {
            net::Socket s = net::Accept(listener);
            if (s == net::kNoSocket) {
                // Gone before we took it, or out of handles: let the system catch up.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            // Stop sets the flag under this same mutex, so a connection accepted while the server
            // stops is closed here and not added to the list.
            if (stopping) {
                net::Close(s);
                return;
            }
            net::SetNonBlocking(s);
            // Replies cut into pieces must leave as separate segments.
            net::SetNoDelay(s);
            Connection& connection = connections.emplace_back();
            connection.index = accepted++;
            connection.socket = s;
            try {
                // Started with the mutex held: Serve locks it first, and so cannot go on until the
                // thread member is assigned.
                connection.thread = std::thread([this, &connection] { Serve(connection); });
            } catch (...) {
                net::Close(s);
                // The entry stays with its index but without a thread; Stop passes over it because
                // it is not joinable.
                connection.socket = net::kNoSocket;
            }
        }
    } catch (...) {
        // The acceptor just ends; connections already running carry on.
    }
}

// The copied socket stays valid throughout, since this thread is the one that closes it. The catch
// matters because an exception leaving a thread's function would end the whole process.
void StandInServer::State::Serve(Connection& connection) {
    net::Socket s;
    {
        std::lock_guard<std::mutex> lock(mutex);
        s = connection.socket;
    }
    try {
        ServeRequests(connection, s);
    } catch (...) {
        // Allocation failures and the like end this connection only.
    }
    CloseConnection(connection);
}

void StandInServer::State::ServeRequests(Connection& connection, net::Socket s) {
    for (;;) {
        std::uint8_t head[kHeaderSize];
        if (!net::RecvAll(s, head, kHeaderSize, wakeWatch)) return;
        const Header request = DecodeRaw(head);
        if (request.length < kHeaderSize) {
            // Without a usable length the rest of the stream cannot be framed.
            Record(connection.index, Bytes(head, head + kHeaderSize));
            return;
        }
        // The length includes the header, so a length of 62 leaves 6 more bytes to read.
        Bytes message(request.length);
        std::memcpy(message.data(), head, kHeaderSize);
        if (!net::RecvAll(s, message.data() + kHeaderSize, message.size() - kHeaderSize,
                          wakeWatch)) {
            return;
        }
        // Recorded before the reply goes out, so once a client has its answer the test is sure to
        // find the request on record.
        Record(connection.index, std::move(message));

        const Outgoing reply = ReplyTo(request, connection.index);
        // Returning closes the connection, so the client sees it end instead of waiting on for an
        // answer.
        if (reply.noReply) return;
        if (!Deliver(s, reply, connection.index)) return;
        if (reply.closeAfter || reply.closeAfterBytes) return;
    }
}

void StandInServer::State::Record(int connection, Bytes bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(Recorded{connection, std::move(bytes)});
    }
    changed.notify_all();
}

// Starts from a copy of the request's header, so the opcode, the ids and the client address are
// echoed unless changed below. A script wins over the default answer; once its queue is empty, the
// default applies again.
Outgoing StandInServer::State::ReplyTo(const Header& request, int connection) {
    std::unique_lock<std::mutex> lock(mutex);
    Outgoing out;
    Header h = request;
    Bytes payload;

    auto script = scripts.find(request.opcode);
    if (script != scripts.end() && !script->second.empty()) {
        ScriptedReply scripted = std::move(script->second.front());
        script->second.pop_front();
        // The reply now belongs to this thread, so it can be encoded without holding up the
        // others.
        lock.unlock();

        out.cuts = std::move(scripted.cuts);
        out.closeAfterBytes = scripted.closeAfterBytes;
        out.closeAfter = scripted.closeAfter;
        out.noReply = scripted.noReply;
        // Raw bytes replace header and payload altogether, but the cuts and closing options taken
        // above still apply.
        if (scripted.raw) {
            out.bytes = std::move(*scripted.raw);
            return out;
        }
        h.status = scripted.status;
        h.param1 = scripted.param1;
        h.param2 = scripted.param2;
        h.param3 = scripted.param3;
        // Without overrides a 6-byte payload gives a dataLength of 6 and a length of 62. An
        // override changes the number alone, not the bytes sent.
        h.dataLength =
            scripted.dataLength.value_or(static_cast<std::int32_t>(scripted.payload.size()));
        h.length = scripted.length.value_or(
            static_cast<std::uint32_t>(kHeaderSize + scripted.payload.size()));
        out.bytes = Encode(h, scripted.payload);
        return out;
    }

    // In default replies the parameters and dataLength keep the request's values.
    h.status = 0;
    switch (request.opcode) {
        case kHandshake:
            std::memcpy(h.clientAddress, clientAddress, sizeof clientAddress);
            // The same sum as in ServerSession, which is how a test can predict the id.
            h.connectionId = connectionIdBase + connection;
            break;
        case kVersionQuery:
            // Four zero bytes, then the four version numbers at offsets 4, 8, 12 and 16, 20 bytes
            // in all.
            payload.resize(20);
            PutI32(payload.data(), 0);
            for (int i = 0; i < 4; ++i) PutI32(payload.data() + 4 + 4 * i, version[i]);
            break;
        case kGoodbye:
            h.status = goodbyeStatus;
            break;
        default:
            break;
    }
    // The settings guarded by the mutex have been copied by now.
    lock.unlock();
    h.length = static_cast<std::uint32_t>(kHeaderSize + payload.size());
    out.bytes = Encode(h, payload);
    return out;
}

bool StandInServer::State::Deliver(net::Socket s, const Outgoing& reply, int connection) {
    std::size_t end = reply.bytes.size();
    if (reply.closeAfterBytes) end = std::min(end, *reply.closeAfterBytes);
    ReplyWatcher watch;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Copied so that it can be called without the mutex: a watcher may then call the server's
        // own methods, which would otherwise deadlock.
        watch = watcher;
    }
    // Told before the first byte leaves, so the watcher runs ahead of the client's receipt. It
    // gets the bytes only up to the point where the reply is cut off.
    if (watch) watch(connection, Bytes(reply.bytes.begin(), reply.bytes.begin() + static_cast<std::ptrdiff_t>(end)));

    std::vector<std::size_t> cuts;
    for (std::size_t cut : reply.cuts) {
        // Cuts at 0, at the end or beyond it would give empty or overlong pieces. With an end of
        // 62, cuts of 40, 0, 40, 10 and 90 become 10, 40 and 62, sent as pieces of 10, 30 and 22
        // bytes.
        if (cut > 0 && cut < end) cuts.push_back(cut);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    cuts.push_back(end);

    std::size_t from = 0;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        if (i > 0 && !Pause()) return false;
        if (!net::SendAll(s, reply.bytes.data() + from, cuts[i] - from, wakeWatch)) {
            return false;
        }
        from = cuts[i];
    }
    return true;
}

// Waits between the pieces of a cut reply; false if the server is stopping.
bool StandInServer::State::Pause() {
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for returns the value of the predicate, so running out the time gives false and Pause
    // true. A wake-up from Record does not shorten the pause, as the predicate is still false.
    return !changed.wait_for(lock, kPiecePause, [this] { return stopping; });
}

// Clearing the socket along with closing it keeps Stop from closing a handle number that the
// system may have given out again.
void StandInServer::State::CloseConnection(Connection& connection) {
    std::lock_guard<std::mutex> lock(mutex);
    net::Close(connection.socket);
    connection.socket = net::kNoSocket;
}

void StandInServer::State::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex, so that a thread in Pause cannot miss the change between testing
        // the flag and going to sleep.
        stopping = true;
    }
    changed.notify_all();
    net::Close(wakeSignal);
    wakeSignal = net::kNoSocket;

    // Joined first, because the acceptor is what adds connections; after that the list can be
    // walked without the mutex. Holding it here would deadlock, as each connection thread locks it
    // in CloseConnection before it ends.
    if (acceptor.joinable()) acceptor.join();
    // Each thread closes its own socket when it ends; the rest are closed
    // only once their threads are gone, so no handle can be reused under a
    // running thread.
    for (Connection& connection : connections) {
        if (connection.thread.joinable()) connection.thread.join();
    }
    for (Connection& connection : connections) {
        net::Close(connection.socket);
        connection.socket = net::kNoSocket;
    }
    // Closed last, because the threads wait on these sockets until they have been joined.
    net::Close(wakeWatch);
    net::Close(listener);
    wakeWatch = listener = net::kNoSocket;
}

StandInServer::StandInServer() : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.listener = net::ListenLoopback(state.port);
    if (state.listener == net::kNoSocket ||
        !net::SocketPair(state.wakeSignal, state.wakeWatch)) {
        // The destructor does not run when the constructor throws, so what was opened is closed by
        // hand, here and in the catch below.
        net::Close(state.listener);
        throw std::runtime_error("stand-in server: cannot listen on 127.0.0.1");
    }
    // A client can vanish between the wait and the accept; a blocking accept would then hang where
    // the wake socket cannot reach it.
    net::SetNonBlocking(state.listener);
    try {
        state.acceptor = std::thread([&state] { state.AcceptLoop(); });
    } catch (...) {
        net::Close(state.listener);
        net::Close(state.wakeSignal);
        net::Close(state.wakeWatch);
        throw;
    }
}
StandInServer::~StandInServer() { state_->Stop(); }

// Needs no lock: the port is set before the acceptor starts and stays unchanged.
std::uint16_t StandInServer::Port() const { return state_->port; }

std::string StandInServer::Address() const {
    return "127.0.0.1:" + std::to_string(state_->port);
}

void StandInServer::SetVersion(std::int32_t major, std::int32_t minor, std::int32_t build,
                               std::int32_t revision) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->version[0] = major;
    state_->version[1] = minor;
    state_->version[2] = build;
    state_->version[3] = revision;
}

void StandInServer::SetClientAddress(const std::uint8_t (&bytes)[16]) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::memcpy(state_->clientAddress, bytes, sizeof state_->clientAddress);
}

// Read when a handshake is answered, so it must be set before the client connects; ids already
// given out stay as they are.
void StandInServer::SetConnectionIdBase(std::int32_t base) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->connectionIdBase = base;
}

void StandInServer::SetGoodbyeStatus(std::int32_t status) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->goodbyeStatus = status;
}

// Replies for one opcode are used in the order they were added, one per request, whichever
// connection asks.
void StandInServer::Script(std::int32_t opcode, ScriptedReply reply) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->scripts[opcode].push_back(std::move(reply));
}

// Drops replies still queued; one that a connection has already taken is still delivered. The
// record of requests is kept.
void StandInServer::ClearScripts() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->scripts.clear();
}

// An empty watcher turns watching off. A delivery that has already copied the old one may still
// call it.
void StandInServer::WatchReplies(ReplyWatcher watcher) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->watcher = std::move(watcher);
}

std::vector<Recorded> StandInServer::Requests() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requests;
}

std::vector<Bytes> StandInServer::RequestsWithOpcode(std::int32_t opcode) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<Bytes> out;
    for (const Recorded& r : state_->requests) {
        // Reading at offset 4 needs no size check, because whatever is recorded holds at least a
        // full header.
        if (GetI32(r.bytes.data() + 4) == opcode) out.push_back(r.bytes);
    }
    return out;
}

// The count is the total since the last Clear, not the number of new requests, so the call returns
// at once if enough are already there. False means the time ran out.
bool StandInServer::WaitForRequests(std::size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return state_->requests.size() >= count; });
}

// Leaves scripts and the connection count alone, so later connections go on with the next index.
void StandInServer::Clear() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->requests.clear();
}

// Counts closed connections too. The number rises when the acceptor takes a connection, which can
// be after the client's connect returns; a client that has received a reply is certainly counted.
int StandInServer::Connections() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->accepted;
}

}  // namespace zrtest

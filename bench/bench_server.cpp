#include "bench_server.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace zrbench {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kMaxConnections = 256;
// More than any run sends on one connection.
constexpr std::uint64_t kMaxMessagesPerConnection = 100'000'000;
// A peer that stays silent this long has gone.
constexpr int kIdleMilliseconds = 300'000;
// Small requests arrive whole in one receive of this size.
constexpr std::size_t kInputBytes = 64 * 1024;
// Big payloads are dropped in receives of this size.
constexpr std::size_t kDiscardBytes = 4 * 1024 * 1024;

Bytes Encode(std::int32_t opcode, std::int32_t param3, const Bytes& payload) {
    Header header{};
    header.length = static_cast<std::uint32_t>(kHeaderBytes + payload.size());
    header.opcode = opcode;
    header.connectionId = 1;
    header.param3 = param3;
    header.dataLength = static_cast<std::int32_t>(payload.size());
    Bytes bytes(kHeaderBytes + payload.size());
    std::memcpy(bytes.data(), &header, kHeaderBytes);
    std::copy(payload.begin(), payload.end(), bytes.begin() + kHeaderBytes);
    return bytes;
}

}  // namespace

struct BenchServer::State {
    std::uint32_t findBlobBytes;
    net::Socket listener = net::kNoSocket;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;

    std::mutex lock;  // guards the connections, their threads and the group
    std::vector<net::Socket> connections;
    std::vector<std::thread> servers;
    int groupSize = 0;
    std::vector<net::Socket> group;  // gathered for the next group thread

    Bytes statusReply, versionReply, newBlobReply, findBlobReply;

    void Accept();
    void Serve(net::Socket s) const;
    void ServeGroup(std::vector<net::Socket> sockets) const;
    bool ServeOne(net::Socket s, Bytes& input, Bytes& scratch) const;
    bool Discard(net::Socket s, std::uint64_t count, Bytes& scratch) const;
};

BenchServer::BenchServer(std::uint32_t findBlobBytes) : state_(std::make_unique<State>()) {
    state_->findBlobBytes = findBlobBytes;
}

BenchServer::~BenchServer() {
    State& state = *state_;
    if (state.acceptor.joinable()) {
        state.stopping = true;
        // A connection of our own ends the accept the thread waits in.
        net::Close(net::ConnectLoopback(state.port));
        state.acceptor.join();
    }
    {
        std::lock_guard<std::mutex> guard(state.lock);
        for (net::Socket s : state.connections) net::Shutdown(s);
    }
    for (std::thread& server : state.servers) server.join();
    for (net::Socket s : state.connections) net::Close(s);
    net::Close(state.listener);
}

bool BenchServer::Start() {
    State& state = *state_;
    state.statusReply = Encode(0, 0, {});
    Bytes version(20, 0);
    const std::int32_t words[5] = {0, 6, 6, 6, 430};
    std::memcpy(version.data(), words, sizeof words);
    state.versionReply = Encode(83, 0, version);
    state.newBlobReply = Encode(kOpcodeNewBlob, kNewBlobId, {});
    Bytes blob(state.findBlobBytes);
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 131 + 7);
    state.findBlobReply = Encode(kOpcodeFindBlob, 0, blob);

    state.listener = net::ListenLoopback(state.port);
    if (state.listener == net::kNoSocket) return false;
    state.acceptor = std::thread([&state] { state.Accept(); });
    return true;
}

std::uint16_t BenchServer::Port() const { return state_->port; }

std::string BenchServer::Address() const { return "127.0.0.1:" + std::to_string(state_->port); }

void BenchServer::ServeTogether(int count) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->groupSize = count;
    state_->group.clear();
}

void BenchServer::State::Accept() {
    for (int accepted = 0; accepted < kMaxConnections; ++accepted) {
        const net::Socket s = net::Accept(listener);
        if (s == net::kNoSocket) return;
        if (stopping) {
            net::Close(s);
            return;
        }
        net::SetNoDelay(s);
        net::SetReceiveTimeout(s, kIdleMilliseconds);
        std::lock_guard<std::mutex> guard(lock);
        connections.push_back(s);
        if (groupSize == 0) {
            servers.emplace_back([this, s] { Serve(s); });
            continue;
        }
        group.push_back(s);
        if (static_cast<int>(group.size()) == groupSize) {
            servers.emplace_back([this, sockets = group] { ServeGroup(sockets); });
            group.clear();
            groupSize = 0;
        }
    }
}

bool BenchServer::State::Discard(net::Socket s, std::uint64_t count, Bytes& scratch) const {
    if (count > 0 && scratch.empty()) scratch.resize(kDiscardBytes);
    while (count > 0) {
        const long long got = net::RecvSome(s, scratch.data(), std::min<std::uint64_t>(count, scratch.size()));
        if (got <= 0) return false;
        count -= static_cast<std::uint64_t>(got);
    }
    return true;
}

void BenchServer::State::Serve(net::Socket s) const {
    Bytes input(kInputBytes);
    Bytes scratch;
    for (std::uint64_t served = 0; served < kMaxMessagesPerConnection; ++served) {
        if (!ServeOne(s, input, scratch)) return;
    }
}

// Whichever connection of the group has a request is served next; one that
// has closed leaves the group.
void BenchServer::State::ServeGroup(std::vector<net::Socket> sockets) const {
    Bytes input(kInputBytes);
    Bytes scratch;
    for (std::uint64_t served = 0; served < kMaxMessagesPerConnection && !sockets.empty(); ++served) {
        const int ready = net::WaitReadable(sockets.data(), static_cast<int>(sockets.size()), kIdleMilliseconds);
        if (ready < 0) return;
        if (!ServeOne(sockets[ready], input, scratch)) sockets.erase(sockets.begin() + ready);
    }
}

// One request, as the client sends them, one at a time: its header (and
// whatever part of the payload came with it), the rest of the payload, then
// the reply. False once the connection has closed or failed.
bool BenchServer::State::ServeOne(net::Socket s, Bytes& input, Bytes& scratch) const {
    std::size_t have = 0;
    while (have < kHeaderBytes) {
        const long long got = net::RecvSome(s, input.data() + have, input.size() - have);
        if (got <= 0) return false;
        have += static_cast<std::size_t>(got);
    }
    Header header;
    std::memcpy(&header, input.data(), kHeaderBytes);
    if (header.length < kHeaderBytes) return false;
    const std::uint64_t payload = header.length - kHeaderBytes;
    const std::uint64_t early = have - kHeaderBytes;
    if (early > payload) return false;  // the client never sends ahead of a reply
    if (!Discard(s, payload - early, scratch)) return false;

    const Bytes* reply = &statusReply;
    if (header.opcode == 83) reply = &versionReply;
    if (header.opcode == kOpcodeNewBlob) reply = &newBlobReply;
    if (header.opcode == kOpcodeFindBlob) reply = &findBlobReply;
    return net::SendAll(s, reply->data(), reply->size());
}

}  // namespace zrbench

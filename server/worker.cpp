#include "worker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "server.h"
#include "wire/decode.h"

namespace zrs {
namespace {

using zr::wire::kHeaderSize;
using zr::wire::MessageHeader;

constexpr std::uint64_t kWakeTag = 0;
// A connection stops taking requests while this much reply data waits.
constexpr std::size_t kOutputHigh = std::size_t{4} << 20;
constexpr std::size_t kOutputItemsHigh = 64;
// Bytes read from a socket at a time, and the pieces of a large reply.
constexpr std::size_t kReadSize = std::size_t{256} << 10;
constexpr std::size_t kSendPiece = std::size_t{256} << 10;

std::mutex traceMutex;

void PeerAddress(const sockaddr_storage& peer, std::uint8_t (&out)[16]) {
    std::memset(out, 0, sizeof out);
    if (peer.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
        std::memcpy(out, &a->sin_addr, 4);
    } else if (peer.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            std::memcpy(out, reinterpret_cast<const std::uint8_t*>(&a->sin6_addr) + 12, 4);
        } else {
            std::memcpy(out, &a->sin6_addr, 16);
        }
    }
}

// An unlinked file for a large payload on its way in.
int OpenSpool() {
    const char* dir = std::getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string path = std::string(dir) + "/zurireziz-spool-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
    return fd;
}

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

// One reply on its way out: bytes in hand, and for a large blob the source of
// the rest.
struct OutItem {
    Bytes bytes;
    std::size_t at = 0;
    std::unique_ptr<BodySource> body;
    std::uint64_t bodyLeft = 0;
};

struct Conn {
    std::uint64_t serial = 0;
    int fd = -1;
    Session session;
    bool dead = false;

    // The request coming in.
    std::uint8_t head[kHeaderSize];
    std::size_t headGot = 0;
    bool inBody = false;
    MessageHeader header{};
    const Operation* op = nullptr;
    std::uint64_t need = 0, got = 0;
    Bytes body;
    int spool = -1;
    bool discard = false;
    std::int32_t discardStatus = 0;
    Bytes headCopy;  // the first bytes of a spooled or dropped payload, for the trace

    // Bytes read while the connection could not take them yet.
    Bytes pending;
    std::size_t pendingAt = 0;

    // A password check in flight and what to do with its result.
    bool waiting = false;
    MessageHeader waitingFor{};
    std::function<void(Context&, std::int32_t, Reply&)> finish;

    std::deque<OutItem> out;
    std::size_t outBytes = 0;
    bool inputDone = false;   // no more requests are read
    bool closeWhenSent = false;
    std::uint32_t watching = 0;
};

Worker::Worker(int index, const Config& config, Registry& registry, HelperPool& helpers)
    : index_(index), config_(config), registry_(registry), helpers_(helpers), scratch_(kReadSize) {
    StoreConfig sc{config.dataFile, config.memoryName, config.memoryLimit};
    store_ = std::make_unique<Store>(sc);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || wake_ < 0) throw std::runtime_error("cannot create a worker's event queue");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
}

Worker::~Worker() {
    Join();
    for (auto& entry : adopted_) ::close(entry.first);
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
}

void Worker::Start() { thread_ = std::thread([this] { Run(); }); }

void Worker::Stop() {
    stopping_ = true;
    Wake();
}

void Worker::Join() {
    if (thread_.joinable()) thread_.join();
}

void Worker::Adopt(int fd, const sockaddr_storage& peer) {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        adopted_.emplace_back(fd, peer);
    }
    Wake();
}

void Worker::Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_, &one, sizeof one);
}

void Worker::Run() {
    std::vector<epoll_event> events(256);
    while (!stopping_) {
        const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeTag) {
                std::uint64_t count;
                [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
                OnWake();
                continue;
            }
            auto it = conns_.find(events[i].data.u64);
            if (it != conns_.end() && !it->second->dead) OnEvent(*it->second, events[i].events);
        }
        closed_.clear();
    }
    // Shutting down: whatever replies are ready go out if the socket takes
    // them at once; then every connection is closed.
    std::vector<Conn*> all;
    for (auto& entry : conns_) all.push_back(entry.second.get());
    for (Conn* c : all) {
        if (!c->dead) Write(*c);
        if (!c->dead) Close(*c);
    }
    closed_.clear();
    conns_.clear();
}

void Worker::OnWake() {
    std::vector<std::pair<int, sockaddr_storage>> adopted;
    std::vector<Completion> completions;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        adopted.swap(adopted_);
        completions.swap(completions_);
    }
    for (auto& [fd, peer] : adopted) AddConnection(fd, peer);
    for (const Completion& done : completions) {
        auto it = conns_.find(done.serial);
        if (it == conns_.end() || it->second->dead) continue;
        Conn& c = *it->second;
        Reply reply;
        Context ctx(c.session, *store_, registry_, config_);
        auto finish = std::move(c.finish);
        try {
            finish(ctx, done.result, reply);
        } catch (const std::exception&) {
            reply = Reply::Status(ServerStoreError);
        }
        c.waiting = false;
        Emit(c, c.waitingFor, reply);
        Pump(c);
    }
    for (std::int32_t id : registry_.TakeKills(index_)) {
        Conn* victim = nullptr;
        for (auto& entry : conns_) {
            if (entry.second->session.id == id) victim = entry.second.get();
        }
        if (victim && !victim->dead) Close(*victim);
    }
}

void Worker::AddConnection(int fd, const sockaddr_storage& peer) {
    auto c = std::make_unique<Conn>();
    c->serial = nextSerial_++;
    c->fd = fd;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    PeerAddress(peer, c->session.address);
    c->session.id = registry_.Register(index_, c->session.address);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c->serial;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        registry_.Unregister(c->session.id);
        ::close(fd);
        return;
    }
    c->watching = EPOLLIN;
    conns_.emplace(c->serial, std::move(c));
}

// No further request is taken while this holds; bytes already read wait.
bool Worker::Blocked(const Conn& c) const {
    return c.dead || c.waiting || c.closeWhenSent || c.outBytes > kOutputHigh || c.out.size() > kOutputItemsHigh;
}

// Nothing more will come in and everything that came is answered.
bool Worker::Finished(const Conn& c) const {
    return c.inputDone && !c.waiting && c.out.empty() && c.pendingAt >= c.pending.size();
}

void Worker::OnEvent(Conn& c, std::uint32_t events) {
    if (events & (EPOLLHUP | EPOLLERR)) {
        // Gone both ways: no reply can reach it any more.
        Close(c);
        return;
    }
    if (events & EPOLLOUT) {
        Write(c);
        // Output drained far enough: requests read earlier may go on.
        if (!c.dead && !Blocked(c) && c.pendingAt < c.pending.size()) Pump(c);
    }
    if (c.dead) return;
    if ((events & EPOLLIN) && !Blocked(c) && !c.inputDone) ReadFrom(c);
    if (!c.dead) Watch(c);
}

void Worker::ReadFrom(Conn& c) {
    if (c.pendingAt < c.pending.size()) {
        Pump(c);
        if (c.dead || Blocked(c)) return;
    }
    const ssize_t n = ::recv(c.fd, scratch_.data(), scratch_.size(), 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        Close(c);
        return;
    }
    if (n == 0) {
        // The client sent all it will: answer what is in hand, then close.
        c.inputDone = true;
        if (Finished(c)) Close(c);
        return;
    }
    registry_.bytesIn += static_cast<std::uint64_t>(n);
    const std::size_t used = Feed(c, scratch_.data(), static_cast<std::size_t>(n));
    if (!c.dead && used < static_cast<std::size_t>(n)) {
        c.pending.insert(c.pending.end(), scratch_.data() + used, scratch_.data() + n);
    }
}

void Worker::Pump(Conn& c) {
    while (!c.dead && !Blocked(c) && c.pendingAt < c.pending.size()) {
        // Nothing below Feed comes back here, so the bytes stay put while
        // Feed reads them.
        c.pendingAt += Feed(c, c.pending.data() + c.pendingAt, c.pending.size() - c.pendingAt);
    }
    if (c.pendingAt >= c.pending.size()) {
        c.pending.clear();
        c.pendingAt = 0;
    }
    if (c.dead) return;
    if (Finished(c)) {
        Close(c);
        return;
    }
    Watch(c);
}

std::size_t Worker::Feed(Conn& c, const std::uint8_t* data, std::size_t size) {
    std::size_t used = 0;
    while (used < size && !Blocked(c)) {
        if (!c.inBody) {
            const std::size_t take = std::min(size - used, kHeaderSize - c.headGot);
            std::memcpy(c.head + c.headGot, data + used, take);
            c.headGot += take;
            used += take;
            if (c.headGot == kHeaderSize) StartRequest(c);
            continue;
        }
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size - used, c.need - c.got));
        const std::uint8_t* p = data + used;
        if (c.headCopy.size() < zr::wire::kDumpLimit && (c.discard || c.spool >= 0)) {
            c.headCopy.insert(c.headCopy.end(), p, p + std::min(take, zr::wire::kDumpLimit - c.headCopy.size()));
        }
        if (c.discard) {
            // dropped
        } else if (c.spool >= 0) {
            if (!WriteAll(c.spool, p, take)) {
                ::close(c.spool);
                c.spool = -1;
                c.discard = true;
                c.discardStatus = ServerStoreError;
            }
        } else {
            c.body.insert(c.body.end(), p, p + take);
        }
        c.got += take;
        used += take;
        if (c.got == c.need) CompleteRequest(c);
    }
    return used;
}

void Worker::StartRequest(Conn& c) {
    std::memcpy(&c.header, c.head, kHeaderSize);
    c.headGot = 0;
    const MessageHeader& h = c.header;
    if (h.length < kHeaderSize) {
        // Without a usable length the stream cannot be framed: this is not a
        // client speaking the protocol.
        Trace(c, h, nullptr, 0, false);
        Close(c);
        return;
    }
    if (h.length > kMaxMessage) {
        Trace(c, h, nullptr, 0, false);
        Reply reply = Reply::Status(ServerTooLarge);
        reply.closeAfter = true;
        Emit(c, h, reply);
        return;
    }
    c.need = h.length - kHeaderSize;
    c.got = 0;
    c.body.clear();
    c.headCopy.clear();
    c.discard = false;
    c.op = FindOperation(h.opcode);
    const bool loggedIn = c.session.loggedIn;
    std::uint64_t limit = c.op && c.op->blobContent ? kMaxMessage : kMaxPayload;
    if (!loggedIn) limit = kMaxPayloadBeforeLogin;
    if (!c.op) {
        c.discard = true;
        c.discardStatus = ServerUnknownOpcode;
    } else if (!loggedIn && !c.op->beforeLogin) {
        c.discard = true;
        c.discardStatus = ServerNotLoggedIn;
    } else if (c.need > limit) {
        c.discard = true;
        c.discardStatus = ServerTooLarge;
    } else if (c.op->blobContent && c.need > kSpoolThreshold) {
        c.spool = OpenSpool();
        if (c.spool < 0) {
            c.discard = true;
            c.discardStatus = ServerStoreError;
        }
    } else {
        // Grown as the bytes arrive: an announced length costs nothing until
        // the client really sends it.
        c.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(c.need, kReadSize)));
    }
    c.inBody = true;
    if (c.need == 0) CompleteRequest(c);
}

void Worker::CompleteRequest(Conn& c) {
    c.inBody = false;
    Request request;
    request.header = c.header;
    if (c.discard) {
        Trace(c, c.header, c.headCopy.data(), c.headCopy.size(), false);
        Reply reply = Reply::Status(c.discardStatus);
        Emit(c, c.header, reply);
        return;
    }
    if (c.spool >= 0) {
        request.payload = Payload::Spooled(c.spool, c.need);
        c.spool = -1;
    } else {
        request.payload = Payload::InMemory(std::move(c.body));
        c.body = Bytes();
    }
    Dispatch(c, std::move(request));
}

void Worker::Dispatch(Conn& c, Request request) {
    if (config_.trace) {
        const std::uint8_t* head = request.payload.Data();
        std::size_t size = static_cast<std::size_t>(request.payload.Size());
        if (request.payload.IsSpooled()) {
            head = c.headCopy.data();
            size = c.headCopy.size();
        }
        Trace(c, request.header, head, size, false);
    }
    registry_.requests++;
    c.session.requests++;
    Context ctx(c.session, *store_, registry_, config_);
    Reply reply;
    try {
        c.op->handler(ctx, request, reply);
    } catch (const std::exception&) {
        reply = Reply::Status(ServerStoreError);
    }
    // No handler leaves a transaction open behind it.
    store_->Rollback();
    if (reply.offload) {
        c.waiting = true;
        c.waitingFor = request.header;
        c.finish = std::move(reply.finish);
        Worker* self = this;
        const std::uint64_t serial = c.serial;
        auto work = std::move(reply.offload);
        helpers_.Submit([self, serial, work] {
            const std::int32_t result = work();
            {
                std::lock_guard<std::mutex> lock(self->queueMutex_);
                self->completions_.push_back({serial, result});
            }
            self->Wake();
        });
        Watch(c);
        return;
    }
    Emit(c, request.header, reply);
}

void Worker::Emit(Conn& c, const MessageHeader& request, Reply& reply) {
    if (c.dead) return;
    const std::uint64_t bodySize = reply.body ? reply.body->Size() : 0;
    const std::uint64_t total = reply.payload.size() + bodySize;
    MessageHeader h{};
    h.length = static_cast<std::uint32_t>(kHeaderSize + total);
    h.opcode = request.opcode;
    h.status = reply.status;
    std::memcpy(h.clientAddress, c.session.address, sizeof h.clientAddress);
    h.connectionId = c.session.id;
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
            Close(c);
            return;
        }
        item.bodyLeft = bodySize - (item.bytes.size() - kHeaderSize - reply.payload.size());
        item.body = std::move(reply.body);
    }
    if (config_.trace) {
        const std::size_t shown = std::min(item.bytes.size() - kHeaderSize, zr::wire::kDumpLimit);
        Trace(c, h, item.bytes.data() + kHeaderSize, shown, true);
    }
    c.outBytes += item.bytes.size();
    c.out.push_back(std::move(item));
    if (reply.closeAfter) c.closeWhenSent = true;
    Write(c);
}

void Worker::Write(Conn& c) {
    while (!c.dead && !c.out.empty()) {
        OutItem& item = c.out.front();
        if (item.at < item.bytes.size()) {
            const ssize_t n = ::send(c.fd, item.bytes.data() + item.at, item.bytes.size() - item.at, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                Close(c);
                return;
            }
            item.at += static_cast<std::size_t>(n);
            c.outBytes -= static_cast<std::size_t>(n);
            registry_.bytesOut += static_cast<std::uint64_t>(n);
            continue;
        }
        if (item.body && item.bodyLeft > 0) {
            item.bytes.clear();
            item.at = 0;
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(item.bodyLeft, kSendPiece));
            if (!item.body->Next(item.bytes, want) || item.bytes.empty()) {
                Close(c);
                return;
            }
            item.bodyLeft -= item.bytes.size();
            c.outBytes += item.bytes.size();
            continue;
        }
        c.out.pop_front();
    }
    if (c.dead) return;
    if (c.out.empty() && c.closeWhenSent) {
        Close(c);
        return;
    }
    if (Finished(c) && !stopping_) {
        Close(c);
        return;
    }
    Watch(c);
}

void Worker::Watch(Conn& c) {
    if (c.dead) return;
    const bool reading = !Blocked(c) && !c.inputDone;
    const std::uint32_t want = (reading ? std::uint32_t{EPOLLIN} : 0u) | (c.out.empty() ? 0u : std::uint32_t{EPOLLOUT});
    if (want == c.watching) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = c.serial;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    c.watching = want;
}

void Worker::Close(Conn& c) {
    if (c.dead) return;
    c.dead = true;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    if (c.spool >= 0) ::close(c.spool);
    c.out.clear();  // before the store work below: a blob being sent lets go of its pin here
    Context ctx(c.session, *store_, registry_, config_);
    try {
        EndSession(ctx);
    } catch (const std::exception&) {
    }
    registry_.Unregister(c.session.id);
    auto it = conns_.find(c.serial);
    if (it != conns_.end()) {
        closed_.push_back(std::move(it->second));
        conns_.erase(it);
    }
}

void Worker::Trace(const Conn& c, const MessageHeader& h, const std::uint8_t* payload, std::size_t size,
                   bool isReply) {
    if (!config_.trace) return;
    const std::string block = "[connection " + std::to_string(c.session.id) + "] " +
                              zr::wire::DescribeMessage(h, payload, size, isReply);
    std::lock_guard<std::mutex> lock(traceMutex);
    std::fwrite(block.data(), 1, block.size(), stderr);
    std::fflush(stderr);
}

}  // namespace zrs

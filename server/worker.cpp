/*
 * Drives one thread's epoll loop over the client sockets handed to it. Bytes received go into a
 * connection's link, which calls back through Conn to send, close, or pass slow work to a helper
 * thread or the writer. Other threads touch only the two queues under queueMutex_, the stop flag
 * and the eventfd; their results come back by serial and are applied in OnWake on the worker's own
 * thread, so the connection maps need no lock. Closing a connection only retires its object, which
 * is freed later from the loop. Stop has to come before Join, which by itself asks nothing of the
 * thread.
 */
#include "worker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "connection.h"
#include "server.h"

namespace zrs {
namespace {

// Connection serials start at 1, so 0 in an epoll event can only mean the eventfd.
constexpr std::uint64_t kWakeTag = 0;
// How long a connection may stay without logging in, and how often the
// worker looks.
constexpr auto kGuestTime = std::chrono::seconds(10);
// Also the longest epoll_wait sleeps while there are connections, so a silent guest is noticed
// without any traffic. It goes a little after kGuestTime, at the first sweep that finds it over
// the limit.
constexpr int kGuestSweepMs = 1000;
// Bytes read from a socket at a time.
constexpr std::size_t kReadSize = std::size_t{256} << 10;

std::mutex traceMutex;

// Brings a peer address to 16 bytes that can be compared whole. IPv4 fills the first four and
// leaves twelve zeros, so the loopback address is 127, 0, 0, 1 and then zeros. An IPv4 client
// arriving on an IPv6 socket gets the same bytes as on an IPv4 one. Another address family stays
// all zeros.
struct PeerAddress {
    std::uint8_t bytes[16] = {};
    explicit PeerAddress(const sockaddr_storage& peer) {
        if (peer.ss_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
            std::memcpy(bytes, &a->sin_addr, 4);
        } else if (peer.ss_family == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
            if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
                std::memcpy(bytes, reinterpret_cast<const std::uint8_t*>(&a->sin6_addr) + 12, 4);
            } else {
                std::memcpy(bytes, &a->sin6_addr, 16);
            }
        }
    }
};

}  // namespace

// A connection as the worker serves it: its socket, what epoll watches for,
// and the protocol over it.
struct Conn final : Connection::Carrier {
    Conn(Worker& w, std::uint64_t serial, int fd, const sockaddr_storage& peer)
        : worker(w), serial(serial), fd(fd),
          link(*this, *w.store_, w.registry_, w.config_, w.index_, PeerAddress(peer).bytes) {
        std::memcpy(address, PeerAddress(peer).bytes, sizeof address);
    }

    void Send() override { worker.Write(*this); }
    void Close() override { worker.Close(*this); }
    void Offload(std::function<std::int32_t()> work, bool first) override {
        worker.Offload(*this, std::move(work), first);
    }
    // True means the work has already run on this thread; false means it is queued and its result
    // will come through Complete. The callback runs on another thread, so it holds the serial and
    // not the Conn, which only the worker may touch.
    bool Write(WriteKind kind, const std::function<void(Store&)>& work) override {
        Worker* w = &worker;
        const std::uint64_t id = serial;
        // Serials are per worker: the worker's number in the top bits names the connection server-wide.
        const std::uint64_t who = (static_cast<std::uint64_t>(worker.index_) + 1) << 48 | id;
        // Worker 1 with serial 5 gives 0x0002000000000005. Adding one to the index keeps the value
        // from being 0, which the writer starts with as its last writer. The serial must stay
        // below 2^48 or it would run into the worker's number.
        return worker.writer_.Run(kind, who, work, [w, id](std::int32_t result) { w->Complete(id, result); });
    }
    void Trace(const std::string& block) override {
        std::lock_guard<std::mutex> lock(traceMutex);
        std::fwrite(block.data(), 1, block.size(), stderr);
        std::fflush(stderr);
    }

    Worker& worker;
    // The epoll tag and the key in conns_. Serials are not reused as descriptors are, so a late
    // event or result cannot reach a newer connection.
    const std::uint64_t serial;
    const int fd;
    // The event mask epoll was last given, which lets Watch skip needless system calls.
    std::uint32_t watching = 0;
    std::uint8_t address[16] = {};
    // Set once the connection is closed: a password check of it still
    // queued is dropped.
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    // Declared last, so it is built after the members above it and destroyed before them.
    Connection link;
};

Worker::Worker(int index, const Config& config, Registry& registry, HelperPool& helpers, Writer& writer)
    : index_(index), config_(config), registry_(registry), helpers_(helpers), writer_(writer), scratch_(kReadSize) {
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

// Sockets still in adopted_ were never taken up by the thread, so no Conn owns them and they are
// closed here. With the thread joined, the queue needs no lock.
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

// The eventfd adds up what is written: three wake-ups before the thread looks leave a count of 3,
// which one read clears and one OnWake serves.
void Worker::Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_, &one, sizeof one);
}

void Worker::Run() {
    std::vector<epoll_event> events(256);
    auto nextSweep = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuestSweepMs);
    while (!stopping_) {
        const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                   conns_.empty() ? -1 : kGuestSweepMs);
        // Goes by the clock and not by a timed-out wait, because a busy worker may never time out.
        if (std::chrono::steady_clock::now() >= nextSweep) {
            CloseIdleGuests();
            nextSweep = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuestSweepMs);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeTag) {
                std::uint64_t count;
                // The counter is cleared before OnWake takes the queues. In the other order, a
                // result queued in between would lose its wake-up, and later ones would send none
                // because the queue is not empty.
                [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
                OnWake();
                continue;
            }
            // Looked up anew for each event, since the sweep or an earlier event of this round may
            // have closed the connection.
            auto it = conns_.find(events[i].data.u64);
            if (it != conns_.end() && !it->second->link.Ended()) OnEvent(*it->second, events[i].events);
        }
        // Closed objects are freed only here, after the events, because Close can be reached from
        // inside the connection's own link, which must outlive that call.
        closed_.clear();
    }
    // Shutting down: whatever replies are ready go out if the socket takes
    // them at once; then every connection is closed.
    std::vector<Conn*> all;
    for (auto& entry : conns_) all.push_back(entry.second.get());
    for (Conn* c : all) {
        if (!c->link.Ended()) Write(*c);
        if (!c->link.Ended()) Close(*c);
    }
    closed_.clear();
    // Requests still with the writer come back before their connections go.
    while (!parked_.empty()) {
        // A parked connection leaves only when its result arrives, so the writer must keep
        // answering until this thread has ended.
        const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 != kWakeTag) continue;
            std::uint64_t count;
            [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
        }
        OnWake();
        for (auto& entry : conns_) {
            if (!entry.second->link.Ended()) Close(*entry.second);
        }
        closed_.clear();
    }
    conns_.clear();
}

void Worker::CloseIdleGuests() {
    const auto now = std::chrono::steady_clock::now();
    // Gathered first, because Close erases from conns_ and would upset the loop over it.
    std::vector<Conn*> expired;
    for (auto& entry : conns_) {
        const auto since = entry.second->link.GuestSince();
        if (since && now - *since > kGuestTime) expired.push_back(entry.second.get());
    }
    for (Conn* c : expired) Close(*c);
    closed_.clear();
}

void Worker::OnWake() {
    std::vector<std::pair<int, sockaddr_storage>> adopted;
    std::vector<Completion> completions;
    {
        // The queues are swapped out so that the lock is not held while connections are served.
        std::lock_guard<std::mutex> lock(queueMutex_);
        adopted.swap(adopted_);
        completions.swap(completions_);
    }
    for (auto& [fd, peer] : adopted) AddConnection(fd, peer);
    for (const Completion& done : completions) {
        auto parked = parked_.find(done.serial);
        if (parked != parked_.end()) {
            // The socket is already closed, so the link only learns the result and is then freed;
            // nothing is pumped.
            parked->second->link.Resume(done.result);
            parked_.erase(parked);
            continue;
        }
        auto it = conns_.find(done.serial);
        if (it == conns_.end() || it->second->link.Ended()) continue;
        Conn& c = *it->second;
        c.link.Resume(done.result);
        Pump(c);
    }
    for (std::int32_t id : registry_.TakeKills(index_)) {
        Conn* victim = nullptr;
        // An id that matches no connection here is passed over.
        for (auto& entry : conns_) {
            if (entry.second->link.Id() == id) victim = entry.second.get();
        }
        if (victim && !victim->link.Ended()) Close(*victim);
    }
}

void Worker::AddConnection(int fd, const sockaddr_storage& peer) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>(*this, nextSerial_++, fd, peer);
    if (!c->link.Admitted()) {
        // Too many connections wait for a login: this one is closed unread.
        ::close(fd);
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c->serial;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        // Not yet in conns_ or epoll, so the link is ended and the socket closed directly instead
        // of through Close.
        c->link.End();
        ::close(fd);
        return;
    }
    c->watching = EPOLLIN;
    const std::uint64_t serial = c->serial;
    conns_.emplace(serial, std::move(c));
}

void Worker::OnEvent(Conn& c, std::uint32_t events) {
    if (events & (EPOLLHUP | EPOLLERR)) {
        // Gone both ways: no reply can reach it any more.
        Close(c);
        return;
    }
    if ((events & EPOLLRDHUP) && c.link.Waiting()) {
        // A client that went while its password was being checked: the
        // check is dropped, not made for nobody.
        Close(c);
        return;
    }
    if (events & EPOLLOUT) {
        Write(c);
        // Output drained far enough: requests read earlier may go on.
        if (!c.link.Ended() && !c.link.Blocked() && c.link.HasWaitingBytes()) Pump(c);
    }
    if (c.link.Ended()) return;
    if ((events & EPOLLIN) && !c.link.Blocked() && !c.link.InputDone()) ReadFrom(c);
    if (!c.link.Ended()) Watch(c);
}

void Worker::ReadFrom(Conn& c) {
    if (c.link.HasWaitingBytes()) {
        Pump(c);
        if (c.link.Ended() || c.link.Blocked()) return;
    }
    // One read for each event keeps a busy client from holding the thread. Epoll is
    // level-triggered here, so whatever is left in the socket is reported again. The buffer is
    // shared by all of this worker's connections.
    const ssize_t n = ::recv(c.fd, scratch_.data(), scratch_.size(), 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        Close(c);
        return;
    }
    if (n == 0) {
        // The client sent all it will: answer what is in hand, then close.
        c.link.EndOfInput();
        if (c.link.Finished()) Close(c);
        return;
    }
    registry_.bytesIn += static_cast<std::uint64_t>(n);
    c.link.Receive(scratch_.data(), static_cast<std::size_t>(n));
}

void Worker::Pump(Conn& c) {
    c.link.Pump();
    if (c.link.Ended()) return;
    if (c.link.Finished()) {
        Close(c);
        return;
    }
    Watch(c);
}

void Worker::Offload(Conn& c, std::function<std::int32_t()> work, bool first) {
    const std::uint64_t serial = c.serial;
    HelperPool::Address from;
    std::memcpy(from.data(), c.address, from.size());
    helpers_.Submit(
        [this, serial, gone = c.gone, work = std::move(work)] {
            if (*gone) return;  // closed while its check waited
            Complete(serial, work());
        },
        from, first);
    // The link is now waiting, so the mask has to change to notice the client leaving.
    Watch(c);
}

void Worker::Complete(std::uint64_t serial, std::int32_t result) {
    bool first;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        first = completions_.empty();
        completions_.push_back({serial, result});
    }
    // A queue that was not empty already has its wake-up on the way.
    if (first) Wake();
}

void Worker::Write(Conn& c) {
    while (!c.link.Ended()) {
        const std::uint8_t* data;
        std::size_t size;
        if (!c.link.NextOutput(data, size)) {
            Close(c);
            return;
        }
        if (size == 0) break;
        // Without MSG_NOSIGNAL, a client that has gone would raise SIGPIPE, which by default ends
        // the process.
        const ssize_t n = ::send(c.fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
            Close(c);
            return;
        }
        // A send may take only part: of 1000 bytes offered, 600 may go, and the next round asks
        // for what remains.
        c.link.Sent(static_cast<std::size_t>(n));
        registry_.bytesOut += static_cast<std::uint64_t>(n);
    }
    if (c.link.Ended()) return;
    // While stopping, a finished link is left open here, since Run closes it right after its last
    // write.
    if (c.link.Done() || (c.link.Finished() && !stopping_)) {
        Close(c);
        return;
    }
    Watch(c);
}

// Interest is kept exact because level-triggered epoll would otherwise return at once, again and
// again, for input nobody reads or for a writable socket with nothing to send.
void Worker::Watch(Conn& c) {
    if (c.link.Ended()) return;
    const bool reading = !c.link.Blocked() && !c.link.InputDone();
    // While a password check is under way, the worker watches for the
    // client going away.
    const std::uint32_t want = (reading ? std::uint32_t{EPOLLIN} : 0u) |
                               (c.link.HasOutput() ? std::uint32_t{EPOLLOUT} : 0u) |
                               (c.link.Waiting() ? std::uint32_t{EPOLLRDHUP} : 0u);
    if (want == c.watching) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = c.serial;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    c.watching = want;
}

// A second call does nothing. The link is ended before its object changes hands, so callers
// further up can test Ended on the same reference: moving the unique_ptr leaves the Conn where it
// is.
void Worker::Close(Conn& c) {
    if (c.link.Ended()) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    *c.gone = true;
    c.link.End();
    auto it = conns_.find(c.serial);
    if (it != conns_.end()) {
        if (c.link.Writing()) {
            parked_.emplace(c.serial, std::move(it->second));
        } else {
            closed_.push_back(std::move(it->second));
        }
        conns_.erase(it);
    }
}

}  // namespace zrs

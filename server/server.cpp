/*
 * Accepts connections on the calling thread and deals them out to workers in turn, while a helper
 * pool runs jobs queued per client address. Open builds the parts in order of need: store,
 * listener, registry, helpers, writer, then workers. Run needs that done first, and loops until a
 * signal or a poll error. Shutdown, in Run or the destructor, stops and joins the workers, then
 * destroys helpers, writer and workers in that order, because the first two may still call into
 * the workers.
 */
#include "server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "worker.h"
#include "writer.h"

namespace zrs {

// Each thread sleeps until some address has a turn, takes one job under the lock and runs it after
// releasing the lock, so a slow job holds up neither Submit nor the other threads. A job must not
// throw: an exception leaving a thread's function ends the process.
HelperPool::HelperPool(int threads) {
    for (int i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    wake_.wait(lock, [this] { return stopping_ || !turns_.empty(); });
                    // Tested before Take, which needs a non-empty turns_; a stop empties it.
                    if (stopping_) return;
                    job = Take();
                }
                job();
            }
        });
    }
}

HelperPool::~HelperPool() {
    {
        // A stop does not wait for the checks still queued: their
        // connections are closed anyway.
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so a thread between testing the condition and going to sleep cannot
        // miss the wake-up.
        stopping_ = true;
        queues_.clear();
        turns_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

// Called with mutex_ held and turns_ not empty. Addresses take turns, one job each: if A queued
// three jobs and then B one, they are taken as A1, B1, A2, A3. An address is in turns_ once
// exactly while it has an entry in queues_.
std::function<void()> HelperPool::Take() {
    const Address from = turns_.front();
    turns_.pop_front();
    auto it = queues_.find(from);
    // Within one address, `again` jobs wait until no `first` job is left.
    auto& queue = it->second.first.empty() ? it->second.again : it->second.first;
    // Moved out before the erase below, which destroys the queue that `queue` refers to.
    std::function<void()> job = std::move(queue.front());
    queue.pop_front();
    if (it->second.first.empty() && it->second.again.empty()) {
        queues_.erase(it);
    } else {
        turns_.push_back(from);
    }
    return job;
}

void HelperPool::Submit(std::function<void()> job, const Address& from, bool first) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Queues& q = queues_[from];
        // Tested before the job is added: an address that already has jobs keeps its one turn, so
        // submitting more does not buy it a larger share.
        if (q.first.empty() && q.again.empty()) turns_.push_back(from);
        (first ? q.first : q.again).push_back(std::move(job));
    }
    wake_.notify_one();
}

Server::Server(Config config) : config_(std::move(config)) {}

Server::~Server() {
    for (auto& w : workers_) w->Stop();
    for (auto& w : workers_) w->Join();
    // Helpers may still hand results to workers: they go first.
    helpers_.reset();
    // The writer's last answers still reach the workers: it goes before them.
    writer_.reset();
    workers_.clear();
    if (listener_ >= 0) ::close(listener_);
}

int OpenListener(const std::string& hostName, std::uint16_t listenPort, std::string& boundText) {
    int listener = -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(listenPort);
    const int gai = ::getaddrinfo(hostName.c_str(), port.c_str(), &hints, &found);
    if (gai != 0) throw std::runtime_error("cannot resolve " + hostName + ": " + ::gai_strerror(gai));
    std::string why = "no address";
    // Takes the first resolved address that can be bound and listened on; if none can, the error
    // carries the last bind or listen failure.
    for (addrinfo* a = found; a && listener < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
            listener = fd;
        } else {
            // Read before close, which may change errno.
            why = std::strerror(errno);
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    if (listener < 0) throw std::runtime_error("cannot listen on " + hostName + ":" + port + ": " + why);

    // Asks the socket for its address, since with port 0 the system has only now chosen the port.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
    char host[INET6_ADDRSTRLEN] = "?";
    std::uint16_t boundPort = 0;
    if (bound.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&bound);
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        boundPort = ntohs(a->sin6_port);
        // Brackets keep the address's own colons apart from the port, as in [::1]:39421.
        boundText = std::string("[") + host + "]:" + std::to_string(boundPort);
    } else {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&bound);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        boundPort = ntohs(a->sin_port);
        boundText = std::string(host) + ":" + std::to_string(boundPort);
    }
    return listener;
}

void Server::Open() {
    CountSqliteMemory();
    // Blocks of a MiB and more (client SQL's large values, big payloads) go
    // back to the system when they are freed. Left to itself the allocator
    // raises this bound after freeing such a block, and then keeps the
    // memory of every later one of that size in the heaps of the threads
    // that used them.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    StoreConfig sc{config_.dataFile, config_.memoryName, config_.memoryLimit};
    store_ = std::make_unique<Store>(sc);
    store_->CreateSchema();

    // Bound before any thread is started, so a failure here throws with none to stop.
    listener_ = OpenListener(config_.host, config_.port, bound_);

    if (config_.workers <= 0) {
        const unsigned cores = std::thread::hardware_concurrency();
        config_.workers = cores > 0 ? static_cast<int>(cores) : 2;
    }
    LimitSqliteMemory(config_.dataFile.empty() ? config_.memoryLimit : 0, config_.workers);
    registry_ = std::make_unique<Registry>(config_.workers);
    // A quarter of the workers, but at least two: 16 workers get 4 helpers, 4 workers get 2.
    helpers_ = std::make_unique<HelperPool>(std::max(2, config_.workers / 4));
    writer_ = std::make_unique<Writer>(sc, *registry_);
    writer_->Start();
    for (int i = 0; i < config_.workers; ++i) {
        workers_.push_back(std::make_unique<Worker>(i, config_, *registry_, *helpers_, *writer_));
    }
    // Set once workers_ is full, as the callback indexes it by worker number.
    registry_->SetWaker([this](int worker) { workers_[static_cast<std::size_t>(worker)]->Wake(); });
    for (auto& w : workers_) w->Start();
}

std::string Server::ListenAddress() const { return bound_; }

void Server::Run(int signalFd) {
    std::size_t next = 0;
    pollfd fds[2] = {{listener_, POLLIN, 0}, {signalFd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Looked at before the listener, so a stop wins over waiting connections.
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info;
            [[maybe_unused]] ssize_t r = ::read(signalFd, &info, sizeof info);
            break;
        }
        if (!(fds[0].revents & POLLIN)) continue;
        // Empties the backlog until accept4 fails; the listener is non-blocking, so this ends when
        // nobody is waiting.
        for (;;) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: let the workers close some first.
                    ::poll(nullptr, 0, 10);
                }
                break;
            }
            workers_[next]->Adopt(fd, peer);
            // Round robin: with three workers, connections go to 0, 1, 2, 0.
            next = (next + 1) % workers_.size();
        }
    }
    ::close(listener_);
    // Keeps the destructor from closing the descriptor a second time.
    listener_ = -1;
    // All are told to stop before the first join, so they wind down side by side.
    for (auto& w : workers_) w->Stop();
    for (auto& w : workers_) w->Join();
    helpers_.reset();
    // The writer's last answers still reach the workers: it goes before them.
    writer_.reset();
    workers_.clear();
    // Comes last, when the workers, helpers and writer are gone.
    store_->Checkpoint();
}

}  // namespace zrs

// The server: a listener on the main thread, which also waits for SIGINT and
// SIGTERM, hands each new connection to one of several worker threads; every
// worker serves its connections with epoll and its own store connection.
// Password checks run on a small pool of helper threads.
#pragma once

#include <array>
#include <condition_variable>
#include <map>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "registry.h"
#include "store.h"

namespace zrs {

class Worker;
class Writer;

// A listening socket on HOST:PORT (port 0 picks a free one), non-blocking;
// `bound` gets the address taken, as HOST:PORT. Throws std::runtime_error.
int OpenListener(const std::string& host, std::uint16_t port, std::string& bound);

// Threads for work that must not hold up a worker (password checks). The
// jobs of different peer addresses take turns, so that many connections from
// one address cannot hold up a login from another; and of one address, a
// connection's first check goes ahead of those of connections that failed
// one already.
class HelperPool {
public:
    using Address = std::array<std::uint8_t, 16>;
    explicit HelperPool(int threads);
    ~HelperPool();  // drops what has not started, waits for what has
    void Submit(std::function<void()> job, const Address& from, bool first);

private:
    struct Queues {
        std::deque<std::function<void()>> first, again;
    };
    std::function<void()> Take();  // mutex held, some job waiting
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<Address, Queues> queues_;
    std::deque<Address> turns_;  // the addresses with jobs waiting, in the order they are served
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

class Server {
public:
    explicit Server(Config config);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the store and the listener; throws std::runtime_error on failure.
    void Open();
    // The address actually bound, as HOST:PORT.
    std::string ListenAddress() const;
    // Serves until a signal arrives on `signalFd` (a signalfd for SIGINT and
    // SIGTERM), then shuts down cleanly: stops accepting, lets every worker
    // finish the request in hand, closes the connections and checkpoints the
    // store.
    void Run(int signalFd);

    Store& MainStore() { return *store_; }

private:
    Config config_;
    std::unique_ptr<Store> store_;  // keeps the in-memory database alive
    std::unique_ptr<Registry> registry_;
    std::unique_ptr<HelperPool> helpers_;
    std::unique_ptr<Writer> writer_;  // outlives the workers, which hand it their changes
    std::vector<std::unique_ptr<Worker>> workers_;
    int listener_ = -1;
    std::string bound_;
};

}  // namespace zrs

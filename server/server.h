// The server: a listener on the main thread, which also waits for SIGINT and
// SIGTERM, hands each new connection to one of several worker threads; every
// worker serves its connections with epoll and its own store connection.
// Password checks run on a small pool of helper threads.
#pragma once

#include <condition_variable>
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

// A listening socket on HOST:PORT (port 0 picks a free one), non-blocking;
// `bound` gets the address taken, as HOST:PORT. Throws std::runtime_error.
int OpenListener(const std::string& host, std::uint16_t port, std::string& bound);

// Threads for work that must not hold up a worker.
class HelperPool {
public:
    explicit HelperPool(int threads);
    ~HelperPool();  // finishes what was submitted, then joins
    void Submit(std::function<void()> job);

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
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
    std::vector<std::unique_ptr<Worker>> workers_;
    int listener_ = -1;
    std::string bound_;
};

}  // namespace zrs

// One worker thread: owns its connections and its store connection, reads
// requests as they arrive, answers each in order and writes the replies out,
// never blocking on any one client. The protocol itself is Connection's
// (connection.h); the worker carries its bytes over a non-blocking socket.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common.h"
#include "handlers.h"
#include "registry.h"
#include "store.h"
#include "writer.h"

namespace zrs {

class HelperPool;
struct Conn;

class Worker {
public:
    Worker(int index, const Config& config, Registry& registry, HelperPool& helpers, Writer& writer);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void Start();
    // Asks the thread to close its connections and end; Join waits for it.
    void Stop();
    void Join();

    // Hands a freshly accepted socket to this worker (any thread).
    void Adopt(int fd, const sockaddr_storage& peer);
    // Wakes the thread to look at its queues (any thread).
    void Wake();

private:
    struct Completion {
        std::uint64_t serial;
        std::int32_t result;
    };

    void Run();
    void OnWake();
    void AddConnection(int fd, const sockaddr_storage& peer);
    void OnEvent(Conn& c, std::uint32_t events);
    void ReadFrom(Conn& c);
    void Write(Conn& c);
    void Pump(Conn& c);
    void Watch(Conn& c);
    void Close(Conn& c);
    void Offload(Conn& c, std::function<std::int32_t()> work, bool first);
    // Queues the result of work done away from this thread (any thread).
    void Complete(std::uint64_t serial, std::int32_t result);
    // Closes the connections that have gone too long without a login.
    void CloseIdleGuests();

    friend struct Conn;

    const int index_;
    const Config& config_;
    Registry& registry_;
    HelperPool& helpers_;
    Writer& writer_;
    std::unique_ptr<Store> store_;
    int epoll_ = -1;
    int wake_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    std::mutex queueMutex_;
    std::vector<std::pair<int, sockaddr_storage>> adopted_;
    std::vector<Completion> completions_;

    std::uint64_t nextSerial_ = 1;
    std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
    std::vector<std::unique_ptr<Conn>> closed_;
    // Closed while a request of theirs was with the writer: kept until it
    // comes back.
    std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> parked_;
    std::vector<std::uint8_t> scratch_;
};

}  // namespace zrs

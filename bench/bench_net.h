// Plain loopback TCP for the benchmark: its own server and the raw-socket
// baselines. The only file of the benchmark that includes the operating
// system's socket headers. Failures show in the return values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zrbench::net {

using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

// Starts the socket layer where the system needs it; false on failure.
bool Start();

// A listening socket on 127.0.0.1 with a port the system chooses.
Socket ListenLoopback(std::uint16_t& port);
Socket Accept(Socket listener);
Socket ConnectLoopback(std::uint16_t port);

void SetNoDelay(Socket s);
// Receives that wait longer than this fail, so no thread waits for ever.
void SetReceiveTimeout(Socket s, int milliseconds);

// SO_SNDBUF and SO_RCVBUF as a fresh TCP socket reports them: the sizes the
// library sends and first receives by. 0 when they cannot be read.
int FreshSendBufferSize();
int FreshReceiveBufferSize();

// Sends all n bytes in calls of at most `piece` bytes each.
bool SendAll(Socket s, const void* data, std::size_t n, std::size_t piece);
// Receives exactly n bytes; false on error, time-out or if the peer closed.
bool RecvAll(Socket s, void* data, std::size_t n);
// One receive of at most n bytes: the count read, 0 once the peer has closed,
// -1 on error or time-out.
long long RecvSome(Socket s, void* data, std::size_t n);

// Waits until one of the sockets can be read (or has closed or failed): its
// index, or -1 on time-out or error.
int WaitReadable(const Socket* sockets, int count, int milliseconds);

// Wakes a thread blocked on the socket, without releasing it.
void Shutdown(Socket s);
void Close(Socket s);

}  // namespace zrbench::net

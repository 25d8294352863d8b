// Loopback TCP for the test support code and the benchmark.
//
// This is the only file of either that includes the operating system's
// socket headers; everything else sees a plain integer handle. All calls
// report failure through their return value and never throw.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zrtest::net {

using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

// Starts the socket layer where the system needs it, once per process; false
// if it cannot be started. The calls below that open sockets do this
// themselves, so a program calls it only to tell this failure apart.
bool Start();

// A listening socket on 127.0.0.1 with a port chosen by the system, which is
// stored in `port`. Returns kNoSocket on failure.
Socket ListenLoopback(std::uint16_t& port);

// Accepts one pending connection; kNoSocket if there is none or on failure.
Socket Accept(Socket listener);

// Connects to 127.0.0.1:port; kNoSocket on failure.
Socket ConnectLoopback(std::uint16_t port);

// Two connected loopback sockets. Closing one makes the other readable for
// good, which is how a thread blocked on the calls below is told to give up.
bool SocketPair(Socket& a, Socket& b);

void SetNonBlocking(Socket s);

// Sends small writes at once instead of coalescing them.
void SetNoDelay(Socket s);

// Blocking receives on `s` that wait longer than this fail (RecvSome returns
// -1, RecvAll false), so that no thread waits for ever on a silent peer.
void SetReceiveTimeout(Socket s, int milliseconds);

// SO_SNDBUF and SO_RCVBUF as a fresh TCP socket reports them, before anything
// has tuned them; 0 when they cannot be read.
int FreshSendBufferSize();
int FreshReceiveBufferSize();

// Waits until `listener` has a pending connection (true) or `wake` has
// become readable or an error occurred (false).
bool WaitAcceptable(Socket listener, Socket wake);

// Sends all n bytes with as few calls as the system allows. On a
// non-blocking socket, waits for room as needed and gives up once `wake`
// (if given) becomes readable. False if the bytes could not all be sent.
bool SendAll(Socket s, const void* data, std::size_t n, Socket wake = kNoSocket);

// SendAll in calls of at most `piece` bytes each (at least 1), as a sender
// that writes in buffer-sized steps does.
bool SendInPieces(Socket s, const void* data, std::size_t n, std::size_t piece,
                  Socket wake = kNoSocket);

// Receives exactly n bytes, waiting like SendAll. False on error, if the peer
// closed first or once `wake` becomes readable.
bool RecvAll(Socket s, void* data, std::size_t n, Socket wake = kNoSocket);

// One blocking receive of at most n bytes: the count read, 0 once the peer has
// closed, -1 on error.
long long RecvSome(Socket s, void* data, std::size_t n);

// Waits up to `milliseconds` (for ever if negative) until one of `count`
// sockets can be read, has been closed by its peer or has failed: the index
// of the first such socket, or -1 on time-out or error.
int WaitReadable(const Socket* sockets, int count, int milliseconds);

// Ends both directions of `s`, which wakes a thread blocked on it, but keeps
// the handle: that thread may still be using it, so only Close releases it.
void Shutdown(Socket s);

void Close(Socket s);

std::uint32_t ProcessId();

}  // namespace zrtest::net

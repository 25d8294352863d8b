// Blocking TCP over loopback for the test support code.
//
// This is the only test support file that includes the operating system's
// socket headers; everything else sees a plain integer handle. All calls
// report failure through their return value and never throw.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zrtest::net {

using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

// A listening socket on 127.0.0.1 with a port chosen by the system, which is
// stored in `port`. Returns kNoSocket on failure.
Socket ListenLoopback(std::uint16_t& port);

// Waits up to timeoutMs for a pending connection on `listener`.
// Returns 1 when one is ready, 0 on timeout, -1 on error.
int WaitAcceptable(Socket listener, int timeoutMs);

// Accepts one connection; kNoSocket on failure.
Socket Accept(Socket listener);

// Connects to 127.0.0.1:port; kNoSocket on failure.
Socket ConnectLoopback(std::uint16_t port);

// Sends small writes at once instead of coalescing them.
void SetNoDelay(Socket s);

// Sends all n bytes with as few calls as the system allows.
// False if the connection failed first.
bool SendAll(Socket s, const void* data, std::size_t n);

// Receives exactly n bytes. False on error or if the peer closed first.
bool RecvAll(Socket s, void* data, std::size_t n);

// One receive of at most n bytes: the count read, 0 once the peer has closed,
// -1 on error.
long long RecvSome(Socket s, void* data, std::size_t n);

// Ends both directions so that any call blocked on `s` in another thread
// returns; the handle stays valid until Close.
void ShutdownBoth(Socket s);

void Close(Socket s);

std::uint32_t ProcessId();

}  // namespace zrtest::net

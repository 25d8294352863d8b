// Shared helpers of the test suites: byte builders, a handle connected to the
// stand-in server, runs in a fresh process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "stand_in_server.h"
#include "zurireziz.h"

namespace zrtest {

inline constexpr std::int32_t kDefaultConnectionIdBase = 7001;
inline constexpr std::uint8_t kServerClientAddress[16] = {0xC0, 0xA8, 0x01, 0x02};

// count bytes counting up from first (mod 256).
Bytes Pattern(std::size_t count, std::uint8_t first = 0);
Bytes Text(const char* text);  // the text and its NUL

// GetVelaVersion answers 0 with the library's stamp, 6, 6, 6, 430.
void ExpectLibraryVersion();

// The words one request carries; the rest comes from the session.
struct Words {
    std::int32_t opcode;
    std::int32_t param1 = 0;
    std::int32_t param2 = 0;
    std::int32_t param3 = 0;
    std::int32_t dataLength = 0;
};

// What a connected handle stamps into every request after the handshake.
struct Session {
    std::uint8_t clientAddress[16] = {};
    std::int32_t connectionId = 0;
    std::int32_t clientId = 0;

    // A whole request as the server must receive it; length follows payload.
    Bytes Request(const Words& words, const Bytes& payload = {}) const;
};

// A handle, connected to the server; freed when the test ends.
class ConnectedHandle {
public:
    explicit ConnectedHandle(StandInServer& server);
    ~ConnectedHandle();
    ConnectedHandle(const ConnectedHandle&) = delete;
    ConnectedHandle& operator=(const ConnectedHandle&) = delete;

    // The requests since the handshake (handshake and version query dropped).
    std::vector<Bytes> Requests() const;

    std::int32_t handle = -1;
    Session session;

private:
    StandInServer& server_;
};

// Runs the statement in a new process started from this test program, so
// that it sees the library as a program does right after loading it.
// Failures inside are reported by the child; the test fails when any did.
#define ZR_IN_FRESH_PROCESS(...)                                                                  \
    do {                                                                                           \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                            \
        auto zrFreshBody = [&]() { __VA_ARGS__; };                                                 \
        EXPECT_EXIT(                                                                               \
            {                                                                                      \
                zrFreshBody();                                                                     \
                ::zrtest::EndFreshProcess();                                                       \
            },                                                                                     \
            ::testing::ExitedWithCode(0), "");                                                     \
    } while (0)

[[noreturn]] void EndFreshProcess();

}  // namespace zrtest

// Shared helpers of the test suites: byte builders, a handle connected to the
// stand-in server, runs in a fresh process.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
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
inline Bytes operator+(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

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

// The session of the server's connection numbered connection (0, 1, ... in
// order of acceptance), read from its handshake.
Session ServerSession(const StandInServer& server, int connection);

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

// A reply of status 0 with this payload.
ScriptedReply WithPayload(Bytes payload);
// A refusal with this status, and a few payload bytes that a refusal means
// nothing by.
ScriptedReply Refused(std::int32_t status);

// A row of a table of calls: its name, the call, the result it must give.
struct ExpectedCall {
    const char* name;
    std::function<std::int32_t()> call;
    std::int32_t result;
};

// A suite whose every test has a handle connected to a stand-in server.
class OnConnectedHandle : public ::testing::Test {
protected:
    std::int32_t h() const { return connected.handle; }

    StandInServer server;
    ConnectedHandle connected{server};
};

// One call and the one request it must send. The reply is scripted for the
// request's opcode (status 0 and no payload unless given) and the call's
// result compared with the one expected.
struct RequestCase {
    const char* name;
    std::function<std::int32_t()> call;
    Words words;
    Bytes payload = {};
    ScriptedReply reply = {};
    std::int32_t result = 0;
};

// Runs the cases one by one on the connected handle: each sends exactly its
// request, byte for byte, and gets its result.
void ExpectRequests(StandInServer& server, const ConnectedHandle& connected, const std::vector<RequestCase>& cases);

// The bytes of a block the library handed out.
Bytes BlockBytes(const void* block, std::size_t size);

// The bytes of a record as it lies in memory, which is its wire form.
template <class Record>
Bytes RecordBytes(const Record& record) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    return Bytes(bytes, bytes + sizeof record);
}

// The file name of the running test program, as the library publishes it.
std::string ProgramFileName(const char* suite);

// Runs the statement in a new process started from this test program, so
// that it sees the library as a program does right after loading it.
// Failures inside are reported by the child; the test fails when any did.
#define ZR_IN_FRESH_PROCESS(...)                           \
    do {                                                   \
        GTEST_FLAG_SET(death_test_style, "threadsafe");    \
        auto zrFreshBody = [&]() { __VA_ARGS__; };         \
        EXPECT_EXIT(                                       \
            {                                              \
                ::zrtest::FreshProcessFailures zrFailures; \
                zrFreshBody();                             \
                zrFailures.End();                          \
            },                                             \
            ::testing::ExitedWithCode(0), "");             \
    } while (0)

// Collects the failures of the fresh process; End writes them to stderr,
// which the test shows, and ends the process with 1 if there were any.
class FreshProcessFailures {
public:
    FreshProcessFailures();
    [[noreturn]] void End();

private:
    ::testing::TestPartResultArray results_;
    ::testing::ScopedFakeTestPartResultReporter reporter_;
};

}  // namespace zrtest

// The library through zrz proxy with a fault on chosen exchanges: the result
// codes and the handle's state afterwards are those docs/guide.md gives for a
// server that does the same. The proxies are native (tests/proxy/faults-fixture);
// the Windows build's DLL reaches them from under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "test_net.h"
#include "wire/wire.h"
#include "zurireziz.h"

namespace {

std::map<std::string, std::string> Proxies() {
    std::map<std::string, std::string> out;
    std::ifstream file("faults.txt");
    std::string name, address;
    while (file >> name >> address) out[name] = address;
    return out;
}

void Put(char (&field)[32], const std::string& text) { std::snprintf(field, sizeof field, "%s", text.c_str()); }

// A handle logged in through the proxy NAME.
std::int32_t Through(const std::string& name, std::int32_t* login = nullptr) {
    const std::string address = Proxies()[name];
    EXPECT_FALSE(address.empty()) << "no proxy " << name;
    std::int32_t h = -1;
    EXPECT_EQ(CreateDbHandler(&h), 0);
    UserParams block = {};
    block.size = sizeof block;
    block.version = 4;
    Put(block.login1, "e2e");
    Put(block.login2, "faults_tests");
    Put(block.login3, ZR_E2E_PASSWORD);
    Put(block.login4, "faults");
    Put(block.serverAddress, address);
    const std::int32_t result = InitUserEx(h, &block);
    if (login) {
        *login = result;
    } else {
        EXPECT_EQ(result, 0);
    }
    return h;
}

constexpr std::int32_t kUntouched = 0x5a5a5a5a;

TEST(Faults, ACutReplyGivesHowFarTheReplyCame) {
    struct Case {
        const char* proxy;
        std::int32_t result;
    };
    // No byte of the reply, part of its header.
    for (const Case& c : {Case{"cut-reply-start", ResultNotConnected}, Case{"cut-reply-header", ResultBadLength}}) {
        SCOPED_TRACE(c.proxy);
        const std::int32_t h = Through(c.proxy);
        std::int32_t now = kUntouched;
        EXPECT_EQ(GetServerTime(h, &now), c.result);
        EXPECT_EQ(now, kUntouched);
        // The connection is gone: the next call finds it closed.
        const std::int32_t next = GetServerTime(h, &now);
        EXPECT_TRUE(next == ResultNotConnected || next == -20054) << next;
        EXPECT_EQ(now, kUntouched);
        FreeDbHandler(h);
    }
}

TEST(Faults, AReplyCutInItsPayloadGivesPeerClosed) {
    const std::int32_t h = Through("cut-reply-payload");
    ASSERT_EQ(SetServerParam(h, "app.faults", "a value long enough to be cut"), 0);
    void* value = nullptr;
    EXPECT_EQ(GetServerParam(h, "app.faults", &value), ResultPeerClosed);
    EXPECT_EQ(value, nullptr);
    FreeDbHandler(h);
}

TEST(Faults, ARequestCutShortNeverReachesTheServer) {
    const std::int32_t h = Through("cut-request");
    std::int32_t now = kUntouched;
    EXPECT_EQ(GetServerTime(h, &now), ResultNotConnected);
    EXPECT_EQ(now, kUntouched);
    FreeDbHandler(h);
}

TEST(Faults, AResetGivesConnectionReset) {
    const std::int32_t h = Through("reset");
    std::int32_t now = kUntouched;
    const std::int32_t result = GetServerTime(h, &now);
#ifdef _WIN32
    // Wine's sockets now and then read a reset on loopback as the peer's close.
    EXPECT_TRUE(result == -20054 || result == ResultNotConnected) << result;
#else
    EXPECT_EQ(result, -20054);  // WSAECONNRESET
#endif
    EXPECT_EQ(now, kUntouched);
    const std::int32_t next = GetServerTime(h, &now);
    EXPECT_TRUE(next == ResultNotConnected || next == -20054) << next;
    FreeDbHandler(h);
}

TEST(Faults, AReplacedStatusIsPassedOnAndTheHandleStaysInStep) {
    const std::int32_t h = Through("status");
    std::int32_t now = kUntouched;
    ASSERT_EQ(GetServerTime(h, &now), 0);  // the first goes through
    now = kUntouched;
    EXPECT_EQ(GetServerTime(h, &now), ServerStoreError);  // the second has the status 30013
    EXPECT_EQ(now, kUntouched);
    EXPECT_EQ(GetServerTime(h, &now), 0);
    EXPECT_NE(now, kUntouched);
    FreeDbHandler(h);
}

// The reply's dataLength still announces the value: longer than its payload.
TEST(Faults, AReplyWithoutItsPayloadIsRefusedAndTheHandleStaysInStep) {
    const std::int32_t h = Through("drop-payload");
    ASSERT_EQ(SetServerParam(h, "app.faults", "value"), 0);
    void* value = nullptr;
    const std::int32_t result = GetServerParam(h, "app.faults", &value);
    EXPECT_EQ(result, ResultBadLength);
    EXPECT_EQ(value, nullptr);
    std::int32_t now = 0;
    EXPECT_EQ(GetServerTime(h, &now), 0);
    FreeDbHandler(h);
}

TEST(Faults, ARefusedConnectionThenTheServerComesBack) {
    std::int32_t login = 0;
    const std::int32_t first = Through("refuse", &login);
    // Closed before the handshake's reply: no byte of it came, or the send met the close.
    EXPECT_TRUE(login == ResultNotConnected || login == -20054) << login;
    FreeDbHandler(first);
    const std::int32_t second = Through("refuse", &login);
    EXPECT_EQ(login, 0);
    std::int32_t now = 0;
    EXPECT_EQ(GetServerTime(second, &now), 0);
    FreeDbHandler(second);
}

TEST(Faults, LatencyDelaysTheReplyOnly) {
    const std::int32_t h = Through("latency");
    std::int32_t now = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(GetServerTime(h, &now), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(290));
    FreeDbHandler(h);
}

// At 1 KiB/s a request of about 300 bytes takes about 300 ms to reach the
// server; the calls that do not match pass at full speed.
TEST(Faults, BandwidthSlowsTheMatchingCallsOnly) {
    const std::int32_t h = Through("bandwidth");
    const std::string value(250, 'b');
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(SetServerParam(h, "app.bandwidth", value.c_str()), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    void* back = nullptr;
    const auto again = std::chrono::steady_clock::now();
    ASSERT_EQ(GetServerParam(h, "app.bandwidth", &back), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(200));
    EXPECT_EQ(std::string(static_cast<const char*>(back)), value);
    FreePtr(back);
    FreeDbHandler(h);
}

// A stalled reply holds the process-wide lock: other locked calls give up
// after 5000 ms with ResultBusy. The stalled call returns once the server
// drops its connection (removed here by another client on a raw connection).
TEST(Faults, AStalledReplyHoldsTheLockUntilTheConnectionGoes) {
    const std::int32_t stuck = Through("stall");
    StatusRecord record = {};
    ASSERT_EQ(SetUserInfo(stuck, &record), 0);
    const std::int32_t connection = record.connectionId;
    const std::int32_t other = Through("latency");  // any working handle
    std::int32_t stalled = kUntouched, stalledTime = kUntouched;
    std::thread caller([&] { stalled = GetServerTime(stuck, &stalledTime); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::int32_t now = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(GetServerTime(other, &now), ResultBusy);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));

    // Another client removes the stalled connection at the server.
    const std::string server = Proxies()["server"];
    const auto port = static_cast<std::uint16_t>(std::stoi(server.substr(server.rfind(':') + 1)));
    const zrtest::net::Socket s = zrtest::net::ConnectLoopback(port);
    ASSERT_NE(s, zrtest::net::kNoSocket);
    zrtest::net::SetReceiveTimeout(s, 5000);
    auto exchange = [&](zr::wire::Opcode op, const std::string& payload, bool lengthWord = true) {
        zr::wire::MessageHeader h{};
        h.length = static_cast<std::uint32_t>(sizeof h + payload.size());
        h.opcode = static_cast<std::int32_t>(op);
        h.dataLength = lengthWord ? static_cast<std::int32_t>(payload.size()) : 0;
        std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
        bytes += payload;
        EXPECT_TRUE(zrtest::net::SendAll(s, bytes.data(), bytes.size()));
        zr::wire::MessageHeader reply{};
        EXPECT_TRUE(zrtest::net::RecvAll(s, &reply, sizeof reply));
        std::string rest(reply.length > sizeof reply ? reply.length - sizeof reply : 0, '\0');
        if (!rest.empty()) EXPECT_TRUE(zrtest::net::RecvAll(s, &rest[0], rest.size()));
        return reply.status;
    };
    EXPECT_EQ(exchange(zr::wire::Opcode::Handshake, ""), 0);
    EXPECT_EQ(exchange(zr::wire::Opcode::StringLogin, std::string("e2e\0faults\0", 11) + ZR_E2E_PASSWORD +
                                                             std::string("\0faults-admin\0", 14)),
              0);
    // KillUser: the id as four payload bytes behind a dataLength word of 0.
    EXPECT_EQ(exchange(zr::wire::Opcode::KillUser, std::string(reinterpret_cast<const char*>(&connection), 4), false),
              0);
    caller.join();
    zrtest::net::Close(s);
    EXPECT_EQ(stalled, ResultNotConnected);  // no byte of the reply came
    EXPECT_EQ(stalledTime, kUntouched);
    EXPECT_EQ(GetServerTime(other, &now), 0);  // the lock is free again
    FreeDbHandler(stuck);
    FreeDbHandler(other);
}

}  // namespace

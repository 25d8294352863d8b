// Login in both styles, the status records around it, the user parameter
// block, and what a client learns of the server and the other clients.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#ifdef __linux__
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/platform.h"

extern char** environ;
#endif

#include "base/memory.h"
#include "fixtures.h"
#include "frame/handler_table.h"
#include "transport/connection.h"
#include "zurireziz.h"

namespace {

using namespace zrtest;

constexpr std::int32_t kStringLogin = 17;
constexpr std::int32_t kOpenMode = 53;
constexpr std::int32_t kBlockLogin = 60;
constexpr std::int32_t kStatus = 108;
// A connection's login status starts with this value, so a record that carries it was sent before
// any login was answered.
constexpr std::int32_t kNeverLoggedIn = ResultBadHandle;

// Clears the whole field because records are compared with all their bytes. At most 31 characters
// are copied, which leaves the last byte as terminator: a text of 40 ends up as its first 31.
void SetText(char (&field)[32], const char* text) {
    std::memset(field, 0, sizeof field);
    std::strncpy(field, text, sizeof field - 1);
}

// The record a login publishes for a handle's texts.
StatusRecord LoginRecord(const Session& session, const char* login1, const char* login2, const char* login4,
                         std::int32_t loginStatus) {
    // Starting from zeros means that a field not set below is expected to be zero in the sent
    // record. The third login text has no place in it, so it is no parameter here.
    StatusRecord record = {};
    SetText(record.login1, login1);
    SetText(record.login2, login2);
    SetText(record.login4, login4);
    record.loginStatus = loginStatus;
    record.clientId = session.clientId;
    record.connectionId = session.connectionId;
    record.statusWord1 = 1;
    record.statusWord2 = 1;
    std::strcpy(record.programName, ProgramFileName("users").c_str());
    return record;
}

// The record is 377 bytes, all counted by dataLength; with the 56-byte header the request comes to
// 433.
Bytes StatusRequest(const Session& session, const StatusRecord& record) {
    return session.Request({kStatus, 0, 0, 0, 377}, RecordBytes(record));
}

// Lays the texts end to end in the order given, which is how the string login sends them.
Bytes Texts(std::initializer_list<const char*> texts) {
    Bytes bytes;
    for (const char* text : texts) {
        const Bytes one = Text(text);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

// The requests since the handshake and the version query, in order.
std::vector<Bytes> AfterConnecting(const StandInServer& server) {
    std::vector<Bytes> requests;
    for (const Recorded& recorded : server.Requests()) {
        const std::int32_t opcode = DecodeHeader(recorded.bytes).opcode;
        // Some tests connect before they clear the server's list and others inside the call under
        // test. Without these two opcodes the same counts hold for both.
        if (opcode != 105 && opcode != 83) requests.push_back(recorded.bytes);
    }
    return requests;
}

ScriptedReply Answer(std::int32_t status) {
    ScriptedReply reply;
    reply.status = status;
    return reply;
}

// --- The default handle --------------------------------------------------------------

TEST(DefaultHandle, StringLoginPublishesTheRecordAroundTheCallersTexts) {
    // The two RemoteParams calls create handles 0 and 1, and the later one is the default, so the
    // requests are expected on the second session. The status 256 counts as success here, and
    // InitUser then returns the handle number 1, not the status. The first record still says never
    // logged in; the one after the login carries 256. Once the default handle is freed, InitUser
    // is back to ResultBadHandle.
    ZR_IN_FRESH_PROCESS({
        StandInServer server;
        EXPECT_EQ(InitUser("a", "b", "c", "d"), ResultBadHandle);  // no default handle yet
        ASSERT_EQ(RemoteParams("anything", server.Address().c_str(), 0, 0, 0), 0);
        ASSERT_EQ(RemoteParams("", server.Address().c_str(), 7, 8, 9), 0);  // a second default handle
        const Session session = ServerSession(server, 1);
        server.Clear();

        // The string login sends the texts whole, a text too long for its field
        // too; the published records carry the block's copies, cut to 31.
        const std::string longGroup(40, 'g');
        server.Script(kStringLogin, Answer(256));
        EXPECT_EQ(InitUser("alice", "pw", "app", longGroup.c_str()), 1);
        const std::vector<Bytes> requests = AfterConnecting(server);
        ASSERT_EQ(requests.size(), 3u);
        const std::string cutGroup(31, 'g');
        EXPECT_EQ(requests[0],
                  StatusRequest(session, LoginRecord(session, "alice", "pw", cutGroup.c_str(), kNeverLoggedIn)));
        const Bytes texts = Texts({"alice", "pw", "app", longGroup.c_str()});
        EXPECT_EQ(requests[1],
                  session.Request({kStringLogin, 0, 0, 0, static_cast<std::int32_t>(texts.size())}, texts));
        EXPECT_EQ(requests[2], StatusRequest(session, LoginRecord(session, "alice", "pw", cutGroup.c_str(), 256)));

        // Both default handles stay usable by their numbers.
        EXPECT_EQ(FreeDbHandler(0), 0);
        EXPECT_EQ(FreeDbHandler(1), 0);
        EXPECT_EQ(InitUser("a", "b", "c", "d"), ResultBadHandle);
    });
}

// The string login succeeds with 0 to 256, the block login with 0 to 255 only. The cases stand on
// both sides of these edges: 256 is a success for one and a refusal for the other.
TEST(DefaultHandle, EachLoginHasItsBandOfSuccessfulStatuses) {
    ZR_IN_FRESH_PROCESS({
        StandInServer server;
        struct Case {
            const char* mode;
            std::int32_t login;
            std::int32_t status;
            bool success;
        };
        const Case cases[] = {
            {"", kStringLogin, 0, true},          {"", kStringLogin, 255, true},
            {"", kStringLogin, 256, true},        {"", kStringLogin, 257, false},
            {"", kStringLogin, -1, false},        {"init_ex", kBlockLogin, 0, true},
            {"init_ex", kBlockLogin, 255, true},  {"init_ex", kBlockLogin, 256, false},
            {"init_ex", kBlockLogin, 257, false}, {"init_ex", kBlockLogin, -1, false},
        };
        for (const Case& c : cases) {
            // Connections are numbered from 0, so the count before RemoteParams is the number of
            // the one it opens.
            const int connection = server.Connections();
            ASSERT_EQ(RemoteParams(c.mode, server.Address().c_str(), 0, 0, 0), 0);
            const Session session = ServerSession(server, connection);
            // A second login on the same handle publishes what the first answered.
            for (int round = 0; round < 2; ++round) {
                server.Clear();
                server.Script(c.login, Answer(c.status));
                // On success the caller gets the handle number, on refusal the server's status
                // unchanged. The number is read from the process because each case adds a handle
                // and makes it the default.
                const std::int32_t expected = c.success ? zr::Process().defaultHandle : c.status;
                EXPECT_EQ(InitUser("u", "p", "l3", "l4"), expected) << c.mode << " " << c.status;
                const std::vector<Bytes> requests = AfterConnecting(server);
                // A refused login is not followed by the second status record, which leaves the
                // first record and the login itself.
                ASSERT_EQ(requests.size(), c.success ? 3u : 2u) << c.mode << " " << c.status;
                EXPECT_EQ(DecodeHeader(requests[0]).opcode, kStatus);
                StatusRecord published;
                // The record starts right after the 56-byte header. It is copied out, as the bytes
                // carry no promise of alignment.
                std::memcpy(&published, requests[0].data() + 56, sizeof published);
                // A refusal is remembered as well: after an answer of 257 in round 0, the first
                // record of round 1 carries 257.
                EXPECT_EQ(published.loginStatus, round == 0 ? kNeverLoggedIn : c.status);
                EXPECT_EQ(DecodeHeader(requests[1]).opcode, c.login);
                if (c.success) {
                    EXPECT_EQ(requests[2], StatusRequest(session, LoginRecord(session, "u", "p", "l4", c.status)));
                }
                // The status is kept on the connection whether or not it lies in the successful
                // band.
                EXPECT_EQ(zr::Process().table[zr::Process().defaultHandle].connection->loginStatus, c.status);
            }
        }
    });
}

// In this mode SetOpenMode only writes to the handle's block; InitUser later adds the texts, size
// 251 and version 4 and sends all of it under opcode 60. The block's 32-byte fields set the limit:
// 31 characters pass, while 32 leave no room for the terminator and are refused before a status
// record goes out.
TEST(DefaultHandle, InitExModeSendsTheBlockWithTheStoredOpenMode) {
    // Handle numbers show how far a failing RemoteParams got. The 32-character address and the
    // null mode are refused before a handle exists, so the default stays 0 and the next good call
    // gets slot 1. A null address is noticed later: handle 2 exists and is the default, though it
    // has no connection. A new block holds the address, open mode "s" and two mode bytes of 1,
    // with size and version still zero until the login.
    ZR_IN_FRESH_PROCESS({
        StandInServer server;
        const std::string address = server.Address();
        ASSERT_EQ(RemoteParams("init_ex", address.c_str(), 0, 0, 0), 0);
        const Session session = ServerSession(server, 0);
        server.Clear();
        EXPECT_EQ(SetOpenMode("x", 0, 2, nullptr, 7), 0);  // stored only: its text is not needed
        EXPECT_TRUE(server.Requests().empty());

        // A text the block login would cut is refused before anything happens.
        const std::string tooLong(32, 'u');
        EXPECT_EQ(InitUser(tooLong.c_str(), "p", "l3", "l4"), ResultBadLength);
        EXPECT_EQ(InitUser("u", nullptr, "l3", "l4"), ResultNoMemory);
        EXPECT_TRUE(server.Requests().empty());

        const std::string longest(31, 'u');
        EXPECT_EQ(InitUser(longest.c_str(), "p", "l3", "l4"), 0);
        UserParams expected = {};
        expected.size = 251;
        expected.version = 4;
        SetText(expected.login1, longest.c_str());
        SetText(expected.login2, "p");
        SetText(expected.serverAddress, address.c_str());
        SetText(expected.login4, "l4");
        SetText(expected.login3, "l3");
        SetText(expected.openMode, "x");
        expected.modeByte2 = 2;
        expected.modeByte1 = 0;
        expected.modeByte3 = 7;
        const std::vector<Bytes> requests = AfterConnecting(server);
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[0],
                  StatusRequest(session, LoginRecord(session, longest.c_str(), "p", "l4", kNeverLoggedIn)));
        EXPECT_EQ(requests[1], session.Request({kBlockLogin, 0, 0, 0, 251}, RecordBytes(expected)));
        EXPECT_EQ(requests[2], StatusRequest(session, LoginRecord(session, longest.c_str(), "p", "l4", 0)));

        // RemoteParams' own defaults, and an address the block cannot hold.
        const std::string far(32, 'h');
        EXPECT_EQ(RemoteParams("init_ex", far.c_str(), 0, 0, 0), ResultBadLength);
        EXPECT_EQ(RemoteParams(nullptr, address.c_str(), 0, 0, 0), ResultNoMemory);
        EXPECT_EQ(zr::Process().defaultHandle, 0);
        ASSERT_EQ(RemoteParams("init_ex", address.c_str(), 0, 0, 0), 0);
        const UserParams& fresh = zr::Process().table[1].userParams;
        UserParams defaults = {};
        SetText(defaults.serverAddress, address.c_str());
        SetText(defaults.openMode, "s");
        defaults.modeByte1 = 1;
        defaults.modeByte2 = 1;
        EXPECT_EQ(RecordBytes(fresh), RecordBytes(defaults));
        EXPECT_EQ(RemoteParams("init_ex", nullptr, 0, 0, 0), ResultBadAddress);
        EXPECT_EQ(zr::Process().defaultHandle, 2);  // created, not connected
    });
}

// In any mode other than the exact text "init_ex" the open mode goes straight to the server as
// opcode 53, and the server's status is the result. Nothing is stored in the handle's block.
TEST(DefaultHandle, OutsideInitExModeTheOpenModeIsSentAtOnce) {
    // The 67-byte payload holds the mode text in bytes 0 to 31, two mode bytes at 32 and 33, the
    // information text from 34 to 65 and the third mode byte at 66. Of the integers only the low
    // byte is sent: 0x100 gives 0, 0x202 gives 2 and 0x307 gives 7. The 40-character text is cut
    // to 31, so byte 65 stays zero.
    ZR_IN_FRESH_PROCESS({
        StandInServer server;
        EXPECT_EQ(SetOpenMode("x", 0, 2, "t", 7), ResultBadHandle);
        ASSERT_EQ(RemoteParams("INIT_EX", server.Address().c_str(), 0, 0, 0), 0);  // letter case counts
        const Session session = ServerSession(server, 0);
        server.Clear();
        server.Script(kOpenMode, Answer(41));
        const std::string longText(40, 't');
        EXPECT_EQ(SetOpenMode("x", 0x100, 0x202, longText.c_str(), 0x307), 41);  // low bytes only
        Bytes payload(67, 0);
        payload[0] = 'x';
        payload[32] = 0;
        payload[33] = 2;
        std::memset(payload.data() + 34, 't', 31);  // the information text is cut to its field
        payload[66] = 7;
        ASSERT_EQ(server.Requests().size(), 1u);
        EXPECT_EQ(server.Requests()[0].bytes, session.Request({kOpenMode, 0, 0, 0, 67}, payload));

        server.Clear();
        EXPECT_EQ(SetOpenMode(nullptr, 0, 0, "t", 0), ResultNoMemory);
        EXPECT_EQ(SetOpenMode("x", 0, 0, nullptr, 0), ResultNoMemory);
        EXPECT_TRUE(server.Requests().empty());
        EXPECT_EQ(zr::Process().table[0].userParams.openMode[0], 0);  // the block is not touched
    });
}

// --- The explicit handle ---------------------------------------------------------------

class ExplicitHandle : public ::testing::Test {
protected:
    // The handle has a slot but no connection; InitUserEx opens that from the address in the
    // block.
    void SetUp() override { ASSERT_EQ(CreateDbHandler(&handle), 0); }
    // The result is ignored because some tests never connect the handle, and freeing it then gives
    // ResultNotConnected.
    void TearDown() override { FreeDbHandler(handle); }

    // A caller's block with every byte set, its texts in place.
    UserParams Block(std::int32_t size, std::int32_t version) const {
        UserParams block;
        // A fill that is neither zero nor a default makes it visible which bytes were taken from
        // the caller and which were set by the login.
        std::memset(&block, 0x5A, sizeof block);
        block.size = size;
        block.version = version;
        SetText(block.login1, "bob");
        SetText(block.login2, "pw");
        SetText(block.serverAddress, server.Address().c_str());
        SetText(block.login4, "group");
        SetText(block.login3, "app");
        SetText(block.openMode, "s");
        return block;
    }

    // The block the login sent.
    Bytes SentBlock() const {
        const std::vector<Bytes> logins = server.RequestsWithOpcode(kBlockLogin);
        // Anything but exactly one login gives an empty result, so a missing or repeated login
        // fails the comparison that follows. Tests that log in twice clear the server in between.
        return logins.size() == 1 ? Bytes(logins[0].begin() + 56, logins[0].end()) : Bytes{};
    }

    StandInServer server;
    std::int32_t handle = -1;
};

TEST_F(ExplicitHandle, OlderBlocksAreBroughtUpToDateBeforeTheLogin) {
    struct Case {
        std::int32_t size;
        std::int32_t version;
        bool upgraded;
    };
    // Size and version must both match an older layout, 207 with 1 or 211 with 2. A full block of
    // 251 that says version 2 is sent as it is, and so is a short one that says version 4.
    const Case cases[] = {{207, 1, true}, {211, 2, true}, {251, 2, false}, {200, 4, false}, {251, 3, false}};
    for (const Case& c : cases) {
        std::int32_t fresh = -1;
        // A new handle per case starts with a zeroed block and no login status, which the expected
        // block and record both rely on.
        ASSERT_EQ(CreateDbHandler(&fresh), 0);
        server.Clear();
        const UserParams block = Block(c.size, c.version);
        EXPECT_EQ(InitUserEx(fresh, &block), 0) << c.size;

        // The caller's bytes up to its size, zeros after them, then the upgrade.
        UserParams expected = {};
        std::memcpy(&expected, &block, static_cast<std::size_t>(c.size));
        if (c.upgraded) {
            // The upgrade raises the size to 251 but leaves the version as the caller wrote it.
            expected.size = 251;
            // A version 2 caller has supplied this word within its 211 bytes, so its value is
            // kept; only version 1 gets the default of 10.
            if (c.version < 2) expected.v2Word = 10;
            expected.v3Text[0] = 0;
            expected.v3Word1 = 17;
            expected.v3Word2 = 5;
        }
        EXPECT_EQ(SentBlock(), RecordBytes(expected)) << c.size;
        const std::vector<Bytes> requests = AfterConnecting(server);
        ASSERT_EQ(requests.size(), 2u) << c.size;  // one status record, the login
        // The connection opened last belongs to this case's handle, and numbering starts at 0.
        const Session session = ServerSession(server, server.Connections() - 1);
        EXPECT_EQ(requests[0], StatusRequest(session, LoginRecord(session, "bob", "pw", "group", kNeverLoggedIn)));
        EXPECT_EQ(FreeDbHandler(fresh), 0);
    }
}

// The upgrade sets single fields and does not clear the rest. The zeros seen after a short block
// come from the new slot, which this test fills with another byte to tell the two apart.
TEST_F(ExplicitHandle, AVersionUpgradeKeepsTheBytesAfterTheCallersSize) {
    zr::DbHandler& slot = zr::Process().table[handle];
    std::memset(&slot.userParams, 0x77, sizeof slot.userParams);
    const UserParams block = Block(207, 1);
    ASSERT_EQ(InitUserEx(handle, &block), 0);
    const Bytes sent = SentBlock();
    ASSERT_EQ(sent.size(), 251u);
    // Bytes 212 to 242 are the rest of v3Text behind its first byte. The upgrade ends the text by
    // clearing byte 211 alone, and the words after it start at 243.
    for (std::size_t i = 212; i <= 242; ++i) EXPECT_EQ(sent[i], 0x77) << i;
    EXPECT_EQ(sent[211], 0);
}

TEST_F(ExplicitHandle, BlocksThatCannotBeTakenAreRefusedBeforeAnythingIsStored) {
    const UserParams good = Block(251, 4);
    // Taken before the first refused call and compared at the end, so a block stored before its
    // check would show.
    const Bytes before = RecordBytes(zr::Process().table[handle].userParams);
    // The size must cover at least the two leading words, 8 bytes, and at most the full 251; 7 and
    // 252 are the nearest values outside.
    for (std::int32_t size : {7, 0, -1, 252, 1000}) {
        const UserParams block = Block(size, 4);
        EXPECT_EQ(InitUserEx(handle, &block), ResultBadLength) << size;
    }
    // A text without its terminator: above all the address connected to.
    for (char(UserParams::*field)[32] :
         {&UserParams::serverAddress, &UserParams::login1, &UserParams::login3, &UserParams::openMode}) {
        // Each round starts from the good block again, so that one unterminated text alone causes
        // the refusal.
        UserParams block = good;
        std::memset(block.*field, 'z', 32);
        EXPECT_EQ(InitUserEx(handle, &block), ResultBadLength);
    }
    EXPECT_EQ(InitUserEx(handle, nullptr), ResultNoMemory);
    // The next slot was never created, so its number is refused even with a good block.
    EXPECT_EQ(InitUserEx(handle + 1, &good), ResultBadHandle);
    EXPECT_EQ(RecordBytes(zr::Process().table[handle].userParams), before);
    EXPECT_EQ(server.Connections(), 0);
}

// A slot's block has to be cleared between two users: a short block overwrites only its own
// length, and the login still sends 251 bytes.
TEST_F(ExplicitHandle, AReusedSlotSendsNoneOfTheFormerUsersBytes) {
    UserParams first = Block(251, 4);
    SetText(first.login3, "former-secret");
    ASSERT_EQ(InitUserEx(handle, &first), 0);
    ASSERT_EQ(FreeDbHandler(handle), 0);
    ASSERT_EQ(CreateDbHandler(&handle), 0);  // the same slot

    // The first user's login is still in the server's list, and SentBlock accepts only one.
    server.Clear();
    // 104 bytes are the two leading words and three texts: 8 + 3 * 32. The login3 text set above
    // lies behind them, so it would show in the sent block if the slot had kept it. Version 4
    // keeps the upgrade from adding anything.
    const UserParams partial = Block(104, 4);  // up to the server address
    ASSERT_EQ(InitUserEx(handle, &partial), 0);
    UserParams expected = {};
    std::memcpy(&expected, &partial, 104);
    EXPECT_EQ(SentBlock(), RecordBytes(expected));
}

TEST_F(ExplicitHandle, FailuresOnTheWayAreReturned) {
    const UserParams block = Block(251, 4);
    // The status record is answered first, and its refusal ends the call with that status.
    server.Script(kStatus, Answer(61));
    EXPECT_EQ(InitUserEx(handle, &block), 61);  // no login after a refused record
    EXPECT_TRUE(server.RequestsWithOpcode(kBlockLogin).empty());
    server.Script(kBlockLogin, Answer(300));
    // The handle is still connected after the refused record, so the same call can be made again.
    // 300 lies outside the successful band; it is returned and also kept as the login status.
    EXPECT_EQ(InitUserEx(handle, &block), 300);
    EXPECT_EQ(zr::Process().table[handle].connection->loginStatus, 300);

    std::int32_t unreachable = -1;
    ASSERT_EQ(CreateDbHandler(&unreachable), 0);
    UserParams nowhere = block;
    // The host is fine but the port is no number, which is found out before anything is opened.
    SetText(nowhere.serverAddress, "127.0.0.1:x");
    EXPECT_EQ(InitUserEx(unreachable, &nowhere), ResultBadAddress);
    // An empty address names no server: nothing is opened, no login sent.
    for (const char* empty : {"", ":39421", "[]:39421"}) {
        SetText(nowhere.serverAddress, empty);
        EXPECT_EQ(InitUserEx(unreachable, &nowhere), ResultBadAddress) << empty;
    }
    // None of the attempts left a connection behind.
    EXPECT_EQ(FreeDbHandler(unreachable), ResultNotConnected);
}

// --- Users and the server ----------------------------------------------------------------

class Users : public OnConnectedHandle {};

TEST_F(Users, EachEntryPointSendsItsRequest) {
    std::uint8_t info[UserInfoBufferSize];
    std::int32_t time = 0;
    void* names = nullptr;
    void* list = nullptr;
    std::uint32_t size = 0;
    std::int32_t count = 0;
    const Bytes code = Pattern(6, 0x41);
    StatusRecord garbage;
    // The rest of the record is filled with another byte because KillUser must send the connection
    // id and nothing else. 0x01020304 goes out with its low byte first, as 4, 3, 2, 1.
    std::memset(&garbage, 0xC3, sizeof garbage);
    garbage.connectionId = 0x01020304;
    ScriptedReply limit;
    // GetMaxuser has no out argument: the number of users is the status itself, so 25 is its
    // answer and not an error.
    limit.status = 25;
    // Each entry names a call and the header words and payload it must send; words left out are
    // zero. The optional last two are a scripted reply and the result expected for it.
    ExpectRequests(server, connected,
                   {
                       {"GetUserInfo", [&] { return GetUserInfo(h(), info); }, {54}},
                       {"GetMaxuser", [&] { return GetMaxuser(h()); }, {56}, {}, limit, 25},
                       {"GetServerTime", [&] { return GetServerTime(h(), &time); }, {110}},
                       {"SetCode", [&] { return SetCode(h(), 6, code.data()); }, {68, 0, 0, 0, 6}, code},
                       {"SetCode empty", [&] { return SetCode(h(), 0, nullptr); }, {68}},
                       {"GetServiceNames", [&] { return GetServiceNames(h(), &names, &size, &count); }, {86}},
                       {"GetStatuses", [&] { return GetStatuses(h(), &list, &size); }, {106}},
                       // Four payload bytes that dataLength does not count.
                       {"KillUser", [&] { return KillUser(h(), &garbage); }, {107, 0, 0, 0, 0}, {4, 3, 2, 1}},
                   });
    FreePtr(names);
    FreePtr(list);
}

// The six fields set below are overwritten in the caller's own record before it is sent.
// Everything else goes out as given, even texts without a terminator.
TEST_F(Users, SetUserInfoStampsTheRecordItSends) {
    StatusRecord record;
    std::memset(&record, 0xFF, sizeof record);
    ASSERT_EQ(SetUserInfo(h(), &record), 0);
    StatusRecord expected;
    std::memset(&expected, 0xFF, sizeof expected);
    expected.loginStatus = kNeverLoggedIn;
    expected.clientId = connected.session.clientId;
    expected.connectionId = connected.session.connectionId;
    expected.statusWord1 = 1;
    expected.statusWord2 = 1;
    expected.statusFlag = 0;
    EXPECT_EQ(RecordBytes(record), RecordBytes(expected));
    ASSERT_EQ(connected.Requests().size(), 1u);
    // 56 header bytes and the record's 377.
    EXPECT_EQ(connected.Requests()[0].size(), 433u);
    EXPECT_EQ(connected.Requests()[0], StatusRequest(connected.session, expected));

    // Unconnected: nothing sent, the record as it was.
    std::int32_t idle = -1;
    ASSERT_EQ(CreateDbHandler(&idle), 0);
    std::memset(&record, 0xFF, sizeof record);
    EXPECT_EQ(SetUserInfo(idle, &record), ResultNotConnected);
    // The socket is tested before the stamping, so the flag still has its fill byte and was not
    // set to 0.
    EXPECT_EQ(record.statusFlag, 0xFF);
    EXPECT_EQ(SetUserInfo(h(), nullptr), ResultNoMemory);
    EXPECT_EQ(SetUserInfo(256, &record), ResultBadHandle);
    EXPECT_EQ(connected.Requests().size(), 1u);
    FreeDbHandler(idle);
}

TEST_F(Users, RepliesReachTheCallerOnSuccessOnly) {
    // User information: copied whole, never past the documented size.
    ScriptedReply info;
    info.payload = Pattern(UserInfoBufferSize, 1);
    server.Script(54, info);
    ScriptedReply tooLong;
    tooLong.payload = Pattern(UserInfoBufferSize + 1, 2);
    // Replies under one opcode are used up in the order they were queued: the good one, the one
    // that is a byte too long, then the refusal.
    server.Script(54, tooLong);
    server.Script(54, Answer(9));
    // Eight bytes more than the call may fill, so that a write past the documented size is caught
    // inside the buffer.
    Bytes buffer(UserInfoBufferSize + 8, 0xEE);
    ASSERT_EQ(GetUserInfo(h(), buffer.data()), 0);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + UserInfoBufferSize), info.payload);
    EXPECT_EQ(buffer[UserInfoBufferSize], 0xEE);
    Bytes untouched(UserInfoBufferSize + 8, 0xEE);
    // A reply too long for the buffer is refused whole; it is not cut to fit.
    EXPECT_EQ(GetUserInfo(h(), untouched.data()), ResultBadLength);
    EXPECT_EQ(GetUserInfo(h(), untouched.data()), 9);
    EXPECT_EQ(untouched, Bytes(UserInfoBufferSize + 8, 0xEE));

    // The server time is the third word; a refusal leaves it.
    ScriptedReply time;
    time.param3 = 1700000000;
    server.Script(110, time);
    server.Script(110, Answer(3));
    std::int32_t now = 0;
    EXPECT_EQ(GetServerTime(h(), &now), 0);
    EXPECT_EQ(now, 1700000000);
    EXPECT_EQ(GetServerTime(h(), &now), 3);
    EXPECT_EQ(now, 1700000000);

    // Service names: the block and the first word's count.
    ScriptedReply names;
    names.param1 = 3;
    names.payload = Texts({"a", "bb", "c"});
    server.Script(86, names);
    // Queued twice: once for the call that succeeds and once for the one whose allocation fails.
    server.Script(86, names);
    void* block = nullptr;
    std::uint32_t size = 0;
    std::int32_t count = 0;
    ASSERT_EQ(GetServiceNames(h(), &block, &size, &count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(BlockBytes(block, size), names.payload);
    FreePtr(block);
    // Set back to 0 so that the 3 checked below must come from the second call.
    count = 0;
    zr::FailNthAllocation(1);
    EXPECT_EQ(GetServiceNames(h(), &block, &size, &count), ResultNoMemory);
    zr::FailNthAllocation(0);
    EXPECT_EQ(block, nullptr);
    // As with other blocks, the length is reported even though the block itself is null.
    EXPECT_EQ(size, names.payload.size());
    EXPECT_EQ(count, 3);  // the count comes all the same

    // The status list: whole records, the trailing bytes of a part ignored.
    ScriptedReply list;
    // Records are 377 bytes, so 900 make two whole ones and 146 bytes of a third. The call passes
    // on all 900 bytes and their count without trimming them.
    list.payload = Pattern(900);
    server.Script(106, list);
    ASSERT_EQ(GetStatuses(h(), &block, &size), 0);
    EXPECT_EQ(size, 900u);
    EXPECT_EQ(BlockBytes(block, size), list.payload);
    FreePtr(block);
}

// Arguments and handles are checked before a request is built. A null pointer is refused where
// data is needed, while SetCode with size 0 may pass null.
TEST_F(Users, CallsThatCannotBeMadeSendNothing) {
    std::int32_t count = 0;
    std::uint32_t size = 0;
    void* block = nullptr;
    const Bytes data = Pattern(4);
    EXPECT_EQ(SetCode(h(), -1, data.data()), ResultNoMemory);
    EXPECT_EQ(SetCode(h(), 4, nullptr), ResultNoMemory);
    EXPECT_EQ(GetUserInfo(h(), nullptr), ResultNoMemory);
    EXPECT_EQ(GetServerTime(h(), nullptr), ResultNoMemory);
    EXPECT_EQ(GetServiceNames(h(), &block, &size, nullptr), ResultNoMemory);
    EXPECT_EQ(GetStatuses(h(), nullptr, &size), ResultNoMemory);
    EXPECT_EQ(KillUser(h(), nullptr), ResultNoMemory);
    // The number after the connected handle has no handler behind it.
    EXPECT_EQ(GetMaxuser(h() + 1), ResultBadHandle);
    EXPECT_EQ(GetServiceNames(-1, &block, &size, &count), ResultBadHandle);
    EXPECT_TRUE(connected.Requests().empty());
}

#ifdef __linux__
// Once the program's file is replaced (an upgrade renames a new file over
// it), the kernel names the running program "NAME (deleted)"; the status
// record still says NAME. A copy of this program, started here, reports the
// name it finds once its file has been replaced.
TEST(ProgramName, StaysWhenTheProgramFileIsReplaced) {
    namespace fs = std::filesystem;
    // This test plays two parts. With the variable set it is the started copy, which waits,
    // reports its name and returns; without it, it is the parent that prepares the files and
    // checks the report.
    if (const char* report = std::getenv("ZR_PROGRAM_NAME_REPORT")) {
        const std::string go = std::string(report) + ".go";
        // Waits at most 1000 times 10 ms, about ten seconds, so a copy whose parent has failed
        // still comes to an end.
        for (int i = 0; i < 1000 && !fs::exists(go); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        char name[260];
        zr::platform::HostProgramName(name, sizeof name);
        std::ofstream(report) << name;
        return;
    }
    char pattern[] = "/tmp/zr-program-XXXXXX";
    // mkdtemp writes the folder's real name over the six X characters, which is why the pattern is
    // a writable array.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    const fs::path program = folder / "p7copy";
    const fs::path report = folder / "report";
    // A copy is used so that the running test program's own file is never replaced.
    fs::copy_file("/proc/self/exe", program);
    // Limits the copy to this one test, where the variable leads it into the reporting part.
    std::string filter = "--gtest_filter=ProgramName.StaysWhenTheProgramFileIsReplaced";
    std::string variable = "ZR_PROGRAM_NAME_REPORT=" + report.string();
    std::vector<char*> environment;
    for (char** entry = environ; *entry; ++entry) environment.push_back(*entry);
    // The environment list holds bare pointers, so variable must stay alive and unchanged until
    // the copy has been started.
    environment.push_back(variable.data());
    environment.push_back(nullptr);
    std::string path = program.string();
    char* arguments[] = {path.data(), filter.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, path.c_str(), nullptr, nullptr, arguments, environment.data()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // running from its file
    // The new file is written beside the old one and then renamed over it. Linux refuses to write
    // into the file of a running program, but a rename only exchanges the directory entry, and
    // within one folder it happens in a single step.
    fs::copy_file("/proc/self/exe", folder / "p7copy.new");
    fs::rename(folder / "p7copy.new", program);
    // Created only after the rename, so the copy cannot ask for its name while its first file is
    // still in place.
    std::ofstream(report.string() + ".go") << "go";
    int status = 0;
    // Waiting for the copy's end also makes sure that the report is completely written before it
    // is read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string name;
    std::getline(std::ifstream(report), name);
    EXPECT_EQ(name, "p7copy");
    fs::remove_all(folder);
}
#endif

}  // namespace

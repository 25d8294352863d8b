// Clients that attack the server: length words it cannot take, headers cut
// short, clients that stop half way through a payload, a thousand idle
// connections, random bytes from many clients. Each time the server answers
// or drops only that client; a bystander is served all along; once the
// attackers are gone their connections and files are too, the server's
// resident size has grown by less than a bound, and after a clean stop the
// data file passes SQLite's integrity check with every record the bystander
// stored.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>

#include "wire_client.h"

namespace zrtest {
namespace {

const std::map<std::string, std::string> kEnv = {{"ZURIREZIZ_PASSWORD", kPassword}};

// A bound on resident size, in KiB, given as what a native build may take.
// The address sanitizer makes every allocation larger and holds freed memory
// back (up to 256 MiB by default) before it reuses it, so its builds get
// twice that and the quarantine besides. The thread sanitizer shadows every
// byte the program touches several times over, so its builds get six times.
constexpr long Bound(long nativeKiB) {
#if defined(__SANITIZE_ADDRESS__)
    return 2 * nativeKiB + 320 * 1024;
#elif defined(__SANITIZE_THREAD__)
    return 6 * nativeKiB;
#else
    return nativeKiB;
#endif
}

// What the server may keep of its attackers once they are gone (or, for the
// idle ones, while they stay).
constexpr long kBoundKiB = Bound(32 * 1024);

// Reads whatever the server sends `c` until it closes the connection (true)
// or is silent for `quietMs` (false). The bytes must be whole replies: a
// length word of at least a header and the connection's own id.
bool ReadUntilClosed(Client& c, int quietMs, int* replies = nullptr) {
    Bytes got;
    int count = 0;
    bool closed = false;
    for (;;) {
        pollfd p{c.fd(), POLLIN, 0};
        if (::poll(&p, 1, quietMs) <= 0) break;
        std::uint8_t buffer[65536];
        const ssize_t n = ::recv(c.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed = true;
            break;
        }
        got.insert(got.end(), buffer, buffer + n);
        while (got.size() >= sizeof(MessageHeader)) {
            MessageHeader h;
            std::memcpy(&h, got.data(), sizeof h);
            EXPECT_GE(h.length, sizeof h);
            if (h.length < sizeof h || got.size() < h.length) break;
            got.erase(got.begin(), got.begin() + h.length);
            ++count;
        }
    }
    EXPECT_TRUE(got.empty() || !closed) << "the connection closed inside a reply";
    if (replies) *replies = count;
    return closed;
}

MessageHeader Header(std::int32_t opcode, std::uint32_t length) {
    MessageHeader h{};
    h.length = length;
    h.opcode = opcode;
    h.clientId = 289 * 65536 + 4242;
    h.dataLength = static_cast<std::int32_t>(length - sizeof h);
    return h;
}

Bytes HeaderBytes(const MessageHeader& h) { return Client::RequestWith(h, {}); }

class Abuse : public ::testing::Test {
protected:
    void SetUp() override {
        RaiseFileLimit();
        ASSERT_EQ(RunServerCommand({"--data", file, "account", "add", "admin", "--admin"}, kEnv), 0);
        server = std::make_unique<ServerProcess>(std::vector<std::string>{"--data", file, "--workers", "4"});
        bystander = std::make_unique<Db>(server->Port(), "bystander");
        // Warm up: the statements are prepared and the password check's
        // memory is given back before the figures are taken.
        for (int i = 0; i < 20; ++i) Work();
        rssBefore = ResidentKiB(server->Pid());
        filesBefore = OpenFiles(server->Pid());
    }

    // The bystander stores one more record and reads it back.
    void Work() {
        char key[12];
        std::snprintf(key, sizeof key, "%08d", stored);
        const Bytes record = B(key) + B("bystander's data");
        ASSERT_EQ(bystander->c.Call(Op(Opcode::NewRec), record, 0).header.status, 0);
        ASSERT_EQ(bystander->c.Call(Op(Opcode::FindRec), record, 0).payload, record);
        ++stored;
    }

    std::int64_t Connections() {
        const Reply r = bystander->c.Call(Op(Opcode::GetServerParam), Texts({"connections"}));
        return r.header.status == 0 ? std::stoll(std::string(r.payload.begin(), r.payload.end() - 1)) : -1;
    }

    // Everything the attackers held is given back: their connections, their
    // files (spools), and memory beyond `boundKiB`. Then a clean stop and an
    // intact data file with all of the bystander's records.
    void ExpectUnharmed(long boundKiB = kBoundKiB) {
        Work();
        EXPECT_TRUE(Eventually([&] { return Connections() == 1; })) << Connections() << " connections";
        EXPECT_TRUE(Eventually([&] { return OpenFiles(server->Pid()) <= filesBefore; }))
            << OpenFiles(server->Pid()) << " files open, " << filesBefore << " before";
        const long rssAfter = ResidentKiB(server->Pid());
        std::printf("[  figures ] resident %ld KiB before, %ld KiB after (%+ld KiB, bound %ld KiB)\n", rssBefore,
                    rssAfter, rssAfter - rssBefore, boundKiB);
        EXPECT_LT(rssAfter - rssBefore, boundKiB) << "KiB kept";
        bystander.reset();
        const int status = server->Stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        server.reset();
        EXPECT_EQ(IntegrityCheck(file), "ok");
        EXPECT_EQ(QueryNumber(file, "SELECT count(*) FROM zr_records r JOIN zr_databases d ON r.db=d.id "
                                    "WHERE d.name='bystander'"),
                  stored);
        EXPECT_EQ(QueryNumber(file, "SELECT count(*) FROM zr_blobs WHERE state<>0"), 0) << "half-written blobs";
    }

    TempDir dir;
    const std::string file = dir.File("store.db");
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<Db> bystander;
    int stored = 0;
    long rssBefore = 0;
    int filesBefore = 0;
};

TEST_F(Abuse, LengthWordsBeyondTheLimitCloseOnlyThatConnection) {
    struct Case {
        const char* what;
        bool login;
        Opcode opcode;
        std::uint32_t length;
        bool answered;  // ServerTooLarge before the close
    };
    const Case cases[] = {
        {"2 GiB before a login", false, Opcode::NewBlobEx, 0x80000000u, true},
        {"2 GiB of blob content", true, Opcode::NewBlobEx, 0x80000000u, true},
        {"2 GiB of a record", true, Opcode::NewRec, 0x80000000u, true},
        {"the largest word", true, Opcode::WriteBlobStream, 0xffffffffu, true},
        {"one byte past 1 GiB", true, Opcode::NewBlobEx, (1u << 30) + 1, true},
        {"below a header", true, Opcode::NewRec, 55, false},
        {"zero", false, Opcode::Handshake, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Client c(server->Port());
        if (k.login) {
            ASSERT_EQ(c.Login("admin"), 0);
        }
        // Payload bytes after the header change nothing: no more is read.
        c.Send(HeaderBytes(Header(Op(k.opcode), k.length)) + Bytes(1000, 'x'));
        if (k.answered) {
            const Reply r = c.Receive();
            EXPECT_EQ(r.header.status, ServerTooLarge);
            EXPECT_EQ(r.header.length, 56u);
            EXPECT_EQ(r.header.opcode, Op(k.opcode));
        }
        EXPECT_TRUE(c.ClosedByServer());
        Work();
    }
    ExpectUnharmed();
}

TEST_F(Abuse, HeadersCutShortHoldUpNobody) {
    const Bytes header = HeaderBytes(Header(Op(Opcode::Version), 56));
    std::vector<std::unique_ptr<Client>> silent;
    for (std::size_t cut : {1, 4, 20, 55}) {
        SCOPED_TRACE(cut);
        for (int i = 0; i < 25; ++i) {
            silent.push_back(std::make_unique<Client>(server->Port()));
            silent.back()->Send(Bytes(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(cut)));
        }
        // One that sends the cut header and then nothing more is closed:
        // there is no request to answer.
        Client gone(server->Port());
        gone.Send(Bytes(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(cut)));
        ::shutdown(gone.fd(), SHUT_WR);
        EXPECT_TRUE(ReadUntilClosed(gone, 5000));
        Work();
    }
    // Counted once the listener has handed each to a worker.
    EXPECT_TRUE(Eventually([&] { return Connections() == 101; })) << "the silent ones wait: " << Connections();
    // The rest of a cut header, however late, is a request like any other.
    Client& late = *silent.front();
    late.Send(Bytes(header.begin() + 1, header.end()));
    EXPECT_EQ(late.Receive().header.opcode, Op(Opcode::Version));
    silent.clear();
    ExpectUnharmed();
}

TEST_F(Abuse, ClientsThatStopMidPayloadCostOnlyWhatTheySent) {
    std::vector<std::unique_ptr<Client>> stopped;
    auto stopAfter = [&](bool login, Opcode opcode, std::uint32_t length, std::size_t sent) {
        stopped.push_back(std::make_unique<Client>(server->Port()));
        Client& c = *stopped.back();
        if (login) {
            ASSERT_EQ(c.Login("admin"), 0);
        }
        c.Send(HeaderBytes(Header(Op(opcode), length)) + Bytes(sent, 'p'));
    };
    // Records announced at the payload limit: the server grows a buffer as
    // the bytes come, so each costs what it sent, not what it announced.
    for (int i = 0; i < 20; ++i) stopAfter(true, Opcode::NewRec, 56 + (16u << 20), 100000);
    // Blobs announced at the message limit go to a spool file, not memory.
    for (int i = 0; i < 4; ++i) stopAfter(true, Opcode::NewBlobEx, 1u << 30, 2u << 20);
    // Before a login, payloads are read and dropped.
    for (int i = 0; i < 20; ++i) stopAfter(false, Opcode::SetUserInfo, 56 + (64u << 10), 30000);
    Work();
    EXPECT_TRUE(Eventually([&] { return Connections() == 45; })) << Connections();
    const long rssStopped = ResidentKiB(server->Pid());
    std::printf("[  figures ] 44 clients stopped mid-payload: resident %ld KiB, %+ld KiB\n", rssStopped,
                rssStopped - rssBefore);
    EXPECT_LT(rssStopped - rssBefore, kBoundKiB) << "KiB for the stopped clients";
    for (auto& c : stopped) EXPECT_FALSE(ReadUntilClosed(*c, 0)) << "nothing to answer yet, nothing closed";
    stopped.clear();
    ExpectUnharmed();
}

TEST_F(Abuse, AThousandIdleConnectionsHoldUpNobody) {
    constexpr int kIdle = 1000;
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<Client>(server->Port()));
        // Half of them said hello first.
        if (i % 2) {
            EXPECT_EQ(idle.back()->Call(Op(Opcode::Handshake)).header.status, 0);
        }
    }
    EXPECT_TRUE(Eventually([&] { return Connections() == kIdle + 1; })) << Connections();
    const long rssIdle = ResidentKiB(server->Pid());
    std::printf("[  figures ] %d idle connections: resident %ld KiB, %+ld KiB\n", kIdle, rssIdle, rssIdle - rssBefore);
    EXPECT_LT(rssIdle - rssBefore, kBoundKiB) << "KiB for the idle connections";
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 100; ++i) {
        const auto start = std::chrono::steady_clock::now();
        Work();
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    }
    EXPECT_LT(slowest, std::chrono::seconds(1)) << "the bystander waited";
    idle.clear();
    ExpectUnharmed();
}

TEST_F(Abuse, RandomBytesFromManyClientsCostOnlyTheirOwnConnections) {
    std::mt19937 random(20261224);
    auto noise = [&](std::size_t n) {
        Bytes out(n);
        for (auto& b : out) b = static_cast<std::uint8_t>(random());
        return out;
    };
    // Requests that frame, with any opcode, words and payload: these reach
    // the handlers, logged in or not.
    auto framed = [&]() {
        MessageHeader h;
        const Bytes words = noise(sizeof h);
        std::memcpy(&h, words.data(), sizeof h);
        const Bytes payload = noise(random() % 300);
        h.length = static_cast<std::uint32_t>(sizeof h + payload.size());
        h.opcode = static_cast<std::int32_t>(random() % 120);
        return Client::RequestWith(h, payload);
    };
    constexpr int kRounds = 3, kClients = 40;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<Client>(server->Port()));
            Client& c = *clients.back();
            if (i % 8 == 0) {
                ASSERT_EQ(c.Login("admin"), 0);
            }
            Bytes bytes;
            if (i % 2) {
                bytes = noise(random() % 5000);
            } else {
                for (int n = 0; n < 20; ++n) bytes = bytes + framed();
            }
            c.Send(bytes);
        }
        Work();
        // Each is answered or dropped; whatever comes is whole replies.
        for (auto& c : clients) ReadUntilClosed(*c, 10);
    }
    ExpectUnharmed();
}

// The highest resident size since the last ResetPeak, in KiB.
[[maybe_unused]] long PeakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Requests of a logged-in client that ask the server to hold far more than
// they carry.

TEST_F(Abuse, ClientSqlCannotBuildHugeValues) {
    auto client = std::make_unique<Client>(server->Port());
    Client& c = *client;
    ASSERT_EQ(c.Login("admin"), 0);
    ASSERT_EQ(c.Call(Op(Opcode::SqlOperation), Texts({"CREATE TABLE big(v)"})).header.status, 0);
    ResetPeak(server->Pid());
    for (const char* sql : {"SELECT randomblob(400000000)", "SELECT length(zeroblob(400000000))",
                            "SELECT hex(randomblob(10000000))",
                            "WITH RECURSIVE c(i, s) AS (SELECT 1, 'x' UNION ALL SELECT i + 1, s || s FROM c "
                            "WHERE i < 40) SELECT length(s) FROM c",
                            "INSERT INTO big VALUES(randomblob(20000000))"}) {
        SCOPED_TRACE(sql);
        const Reply r = c.Call(Op(Opcode::SqlOperation), Texts({sql}));
        EXPECT_EQ(r.header.status, ServerSqlError);
        const Reply text = c.Call(Op(Opcode::SqlGetResultText));
        EXPECT_NE(std::string(text.payload.begin(), text.payload.end()).find("too big"), std::string::npos);
    }
    // Up to the limit, values are made and shown as ever.
    const Reply r = c.Call(Op(Opcode::SqlOperation), Texts({"SELECT length(randomblob(16000000))"}));
    EXPECT_EQ(r.header.status, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their shadow memory counts too
    EXPECT_LT(PeakKiB(server->Pid()) - rssBefore, 128 * 1024) << "KiB at the peak";
#endif
    client.reset();
    ExpectUnharmed();
}

TEST_F(Abuse, AnSqlResultKeepsRowsUpToItsLimitOnly) {
    auto client = std::make_unique<Client>(server->Port());
    Client& c = *client;
    ASSERT_EQ(c.Login("admin"), 0);
    // Rows of 6 MiB as hex text: two fit the result's 16 MiB, the third does not.
    const Reply r = c.Call(Op(Opcode::SqlOperation),
                           Texts({"WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 5) "
                                  "SELECT i, randomblob(3 << 20) FROM c"}));
    ASSERT_EQ(r.header.status, 0);
    const Reply text = c.Call(Op(Opcode::SqlGetResultText));
    EXPECT_NE(std::string(text.payload.begin(), text.payload.end()).find("(2 rows, more not kept)"),
              std::string::npos);
    EXPECT_LE(c.Call(Op(Opcode::SqlGetResult)).payload.size(), std::size_t{16} << 20);
    client.reset();
    ExpectUnharmed(Bound(64 * 1024));
}

// 16 MiB of current result and 64 MiB of older ones that cursors keep, as
// the rows' strings hold them, with what the allocator keeps of the 30
// results made and dropped.
constexpr long kCursorBoundKiB = Bound(256 * 1024);

TEST_F(Abuse, CursorsKeepABoundedShareOfOldResults) {
    auto client = std::make_unique<Client>(server->Port());
    Client& c = *client;
    ASSERT_EQ(c.Login("admin"), 0);
    // Each statement's result is close to 16 MiB; a cursor keeps it after
    // the next statement has replaced it as the connection's current one.
    const std::string sql =
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 10000) SELECT i, randomblob(780) "
        "FROM c";
    int made = 0, refused = 0;
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(c.Call(Op(Opcode::SqlOperation), Texts({sql})).header.status, 0);
        const std::int32_t status = c.Call(Op(Opcode::CursorCreate), {}, 0, 100).header.status;
        (status == 0 ? made : refused)++;
        if (status != 0) {
            EXPECT_EQ(status, ServerTooLarge);
        }
    }
    EXPECT_EQ(made, 4) << "64 MiB of results in cursors";
    EXPECT_EQ(refused, 26);
    const long held = ResidentKiB(server->Pid()) - rssBefore;
    std::printf("[  figures ] 4 cursors over old results: %+ld KiB\n", held);
    EXPECT_LT(held, kCursorBoundKiB);
    // The cursors that were made work; dropping one makes room for another.
    EXPECT_EQ(ReadI32(c.Call(Op(Opcode::CursorOperation), {}, 1, 4).payload, 0), 10000);
    EXPECT_EQ(c.Call(Op(Opcode::CursorDrop), {}, 1).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::CursorCreate), {}, 0, 100).header.status, 0);
    // However small the result, a connection keeps 4,096 cursors and 4,096
    // bookmarks at the most.
    ASSERT_EQ(c.Call(Op(Opcode::SqlOperation), Texts({"SELECT 1"})).header.status, 0);
    auto statuses = [&](Opcode opcode, std::int32_t p1, int count) {
        Bytes burst;
        const Bytes one = Client::Request(Op(opcode), {}, p1);
        for (int i = 0; i < count; ++i) burst.insert(burst.end(), one.begin(), one.end());
        c.Send(burst);
        std::map<std::int32_t, int> out;
        for (int i = 0; i < count; ++i) out[c.Receive().header.status]++;
        return out;
    };
    EXPECT_EQ(statuses(Opcode::CursorCreate, 0, 4100), (std::map<std::int32_t, int>{{0, 4092}, {ServerTooLarge, 8}}));
    EXPECT_EQ(statuses(Opcode::BookmarkCreate, 2, 4100), (std::map<std::int32_t, int>{{0, 4096}, {ServerTooLarge, 4}}));
    client.reset();
    ExpectUnharmed(kCursorBoundKiB);
}

void PutEntryHead(Bytes& out, int size) {
    const Bytes n = I32(size);
    out.insert(out.end(), n.begin(), n.end());
}

// LockRecords entries for `count` keys of database `number`, from `first` on.
Bytes LockEntries(int number, int first, int count, int keyLength = 8) {
    Bytes out;
    for (int i = first; i < first + count; ++i) {
        char key[12];
        std::snprintf(key, sizeof key, "%08d", i);
        PutEntryHead(out, 4 + keyLength);
        const Bytes words = I32(number) + B(key) + Bytes(static_cast<std::size_t>(keyLength) - 8, 'k');
        out.insert(out.end(), words.begin(), words.end());
    }
    return out;
}

TEST_F(Abuse, OneConnectionHoldsABoundedNumberOfLocks) {
    auto locker = std::make_unique<Db>(server->Port(), "locks");
    Client& c = locker->c;
    EXPECT_EQ(c.Call(Op(Opcode::LockRecords), LockEntries(0, 0, 100001)).header.status, ServerTooLarge);
    EXPECT_TRUE(Entries(c.Call(Op(Opcode::GetRecLocks)).payload).empty()) << "none of them taken";
    // A client that asks for 200,000 locks holds half of them.
    EXPECT_EQ(c.Call(Op(Opcode::LockRecords), LockEntries(0, 0, 100000)).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::LockRecords), LockEntries(0, 100000, 100000)).header.status, ServerTooLarge);
    const long held = ResidentKiB(server->Pid()) - rssBefore;
    std::printf("[  figures ] 100,000 locks held: %+ld KiB\n", held);
    EXPECT_LT(held, Bound(64 * 1024));
    EXPECT_EQ(c.Call(Op(Opcode::LockRecords), LockEntries(0, 0, 10)).header.status, 0) << "held already";
    ASSERT_EQ(c.Call(Op(Opcode::NewRec), B("zzzzzzzz"), 0).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::LockRecord), {}, 0).header.status, ServerTooLarge) << "the current record";
    EXPECT_EQ(Entries(c.Call(Op(Opcode::GetRecLocks)).payload).size(), 100000u);
    // Released, they can be taken again.
    EXPECT_EQ(c.Call(Op(Opcode::UnlockRecords)).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::LockRecord), {}, 0).header.status, 0);
    locker.reset();
    ExpectUnharmed(Bound(64 * 1024));
}

TEST_F(Abuse, TheLockListStaysWithinTheReplyLimit) {
    auto admin = std::make_unique<Client>(server->Port());
    ASSERT_EQ(admin->Login("admin"), 0);
    ASSERT_EQ(admin->Call(Op(Opcode::CreateDatabase), Texts({"long-keys", "1000", ""})).header.status, 0);
    ASSERT_EQ(admin->Call(Op(Opcode::OpenDbExA), Texts({"long-keys"}), 0).header.status, 0);
    // 17,000 locks of 1,000-byte keys: more than a list reply may carry.
    for (int part = 0; part < 2; ++part) {
        ASSERT_EQ(admin->Call(Op(Opcode::LockRecords), LockEntries(0, 8500 * part, 8500, 1000)).header.status, 0);
    }
    const Reply all = admin->Call(Op(Opcode::GetRecLocks));
    EXPECT_EQ(all.header.status, ServerTooLarge);
    EXPECT_TRUE(all.payload.empty());
    admin.reset();
    ExpectUnharmed(Bound(128 * 1024));
}

}  // namespace
}  // namespace zrtest

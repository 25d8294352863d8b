// What client SQL may reach and what one statement may cost: the functions
// and built-in tables the authorizer lets through, the schema changes it
// allows on a client's own tables, and the time, memory and size bounds of a
// statement, with a neighbour on the same worker served within the budget.
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "wire_client.h"

namespace zrtest {
namespace {

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One worker, so that a slow statement and its neighbour share it.
class ClientSql : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new ServerProcess({"--account", "admin", "--workers", "1"});
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override { ASSERT_EQ(c.Login("admin"), 0); }

    // Runs one statement: its status and SqlGetResultText's text.
    std::pair<std::int32_t, std::string> Run(const std::string& sql) {
        const std::int32_t status = c.Call(Op(Opcode::SqlOperation), Texts({sql})).header.status;
        std::string text = Text(c.Call(Op(Opcode::SqlGetResultText)).payload);
        if (!text.empty() && text.back() == '\0') text.pop_back();
        return {status, text};
    }

    static ServerProcess* server;
    Client c{server->Port()};
};
ServerProcess* ClientSql::server = nullptr;

TEST_F(ClientSql, TheAuthorizerLetsThroughOnlyWhatTouchesValues) {
    ASSERT_EQ(Run("CREATE TABLE own(a, b, c)").first, 0);
    struct Case {
        const char* sql;
        std::int32_t status;
    };
    const Case cases[] = {
        // Functions that reach beyond a value, and SQLite's tables about the
        // server's own data and statements.
        {"SELECT fts3_tokenizer('simple')", ServerDenied},
        {"SELECT FTS3_Tokenizer('simple', x'0000000000000000')", ServerDenied},
        {"SELECT load_extension('libc.so.6')", ServerDenied},
        {"SELECT name, pgsize FROM dbstat", ServerDenied},
        {"SELECT * FROM DBSTAT('main')", ServerDenied},
        {"SELECT sql FROM sqlite_stmt", ServerDenied},
        {"SELECT name FROM pragma_function_list", ServerDenied},
        // Schema changes of a client's own table, but never to or of a
        // reserved name.
        {"ALTER TABLE own RENAME COLUMN b TO bee", 0},
        {"ALTER TABLE own DROP COLUMN c", 0},
        {"ALTER TABLE own ADD COLUMN d DEFAULT 4", 0},
        {"ALTER TABLE own RENAME TO mine", 0},
        {"ALTER TABLE mine RENAME TO zr_mine", ServerDenied},
        {"ALTER TABLE mine RENAME COLUMN a TO zr_a", ServerDenied},
        {"ALTER TABLE zr_accounts RENAME TO accounts", ServerDenied},
        {"ALTER TABLE Zr_Log ADD COLUMN x", ServerDenied},
        {"ALTER TABLE zr_records DROP COLUMN data", ServerDenied},
        // Comments after the statement; a second statement is still refused.
        {"SELECT a, bee, d FROM mine; -- the columns", 0},
        {"SELECT 1 /* one */ ; /* and nothing more", 0},
        {"SELECT 1; -- x\n SELECT 2", ServerMalformed},
        // Everyday functions and table-valued functions.
        {"SELECT json_extract('{\"a\": [1, 2]}', '$.a[1]'), upper('x'), abs(-1), date('2000-01-01')", 0},
        {"SELECT key, value FROM json_each('[10, 20]')", 0},
        {"SELECT count(*), group_concat(name) FROM sqlite_schema WHERE name = 'mine'", 0},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(Run(k.sql).first, k.status) << k.sql;
    }
    EXPECT_EQ(Run("SELECT a, bee, d FROM mine").second, "a\tbee\td\n(0 rows)\n");
    EXPECT_EQ(Run("SELECT 2 -- two").second, "2 -- two\n2\n(1 rows)\n");
}

// The functions the server puts in place of SQLite's own answer as SQLite's
// do: each expression is asked of the server and of SQLite itself.
TEST_F(ClientSql, BoundedFunctionsAnswerAsSqlitesOwn) {
    const char* const expressions[] = {
        "'abc' LIKE 'A_C'", "'abc' LIKE 'a%'", "'abc' LIKE '%c%'", "'abc' LIKE 'b%'", "'' LIKE '%'",
        "'' LIKE '_'", "'a%c' LIKE 'a\\%c' ESCAPE '\\'", "'abc' LIKE 'a\\%c' ESCAPE '\\'",
        "'ab' LIKE 'ab\\' ESCAPE '\\'", "'a_c' LIKE 'a__c' ESCAPE '_'", "'aXc' LIKE 'a%%%c'",
        "'\xc3\x84' LIKE '\xc3\xa4'", "'\xc3\xa9t\xc3\xa9' LIKE '_t_'", "NULL LIKE 'a'", "'a' LIKE NULL",
        "x'61' LIKE 'a'", "like('a%', 'abc')", "'mississippi' LIKE '%iss%ppi'", "'aaab' LIKE '%a%b'",
        "'abc' GLOB 'a[a-c]?'", "'aBc' GLOB 'a[^b]c'", "'abc' GLOB 'A*'", "'abc' GLOB 'a['", "'a]' GLOB 'a[]]'",
        "'a-' GLOB 'a[x-]'", "'b' GLOB '[^]a]'", "'abc' GLOB '*c'", "glob('*b*', 'abc')",
        "instr('h\xc3\xa9llo', 'l')", "instr('abc', '')", "instr('abc', 'd')", "instr(x'010203', x'0203')",
        "instr(NULL, 'a')", "instr(12345, 34)", "instr('\xc3\xa9\xc3\xa9', x'a9')",
        "replace('aaa', 'a', 'bb')", "replace('abc', '', 'x')", "replace('abcabc', 'bc', '')",
        "replace(NULL, 'a', 'b')", "replace(123, 2, 9)", "replace('aaaa', 'aa', 'a')",
        "trim('xxhixx', 'x')", "ltrim('xyhiyx', 'yx')", "rtrim('xyhiyx', 'yx')", "trim('hi', '')",
        "trim(NULL, 'x')", "trim('\xc3\xa9h\xc3\xa9', '\xc3\xa9')", "typeof(replace(1, 1, 1))",
    };
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    for (const char* e : expressions) {
        const std::string sql = std::string("SELECT quote(") + e + ")";
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
        ASSERT_EQ(sqlite3_step(s), SQLITE_ROW) << sql;
        const std::string expected = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
        const auto [status, text] = Run(sql);
        EXPECT_EQ(status, 0) << sql;
        EXPECT_EQ(text, "quote(" + std::string(e) + ")\n" + expected + "\n(1 rows)\n") << sql;
    }
    sqlite3_close(db);
}

// Statements that would run for minutes or take gigabytes: each stops with
// ServerSqlError and a message naming its limit, within the budget, while a
// neighbour on the same worker waits no longer than that.
TEST_F(ClientSql, OneStatementStaysWithinItsBudget) {
    const std::string longText = "printf('%.*c', 16000000, 'a')";
    const std::string run900 = "printf('%.*c', 900, '_')";
    struct Case {
        std::string sql;
        std::int32_t status;
        const char* says;  // in the result's text
    };
    const Case cases[] = {
        // One LIKE or GLOB call compares its pattern at every position.
        {"SELECT " + longText + " LIKE '%a' || " + run900 + " || 'x'", ServerSqlError, "time budget of 5 s"},
        {"SELECT " + longText + " GLOB '*a' || replace(" + run900 + ", '_', '?') || 'x'", ServerSqlError,
         "time budget of 5 s"},
        {"SELECT 'a' LIKE printf('%.*c', 1001, '%')", ServerSqlError, "pattern too complex"},
        // One trim whose set of characters is long.
        {"SELECT length(ltrim(printf('%.*c', 4000000, 'a'), printf('%.*c', 4000000, 'b') || 'a'))",
         ServerSqlError, "time budget of 5 s"},
        // Searches that SQLite makes by trial at every position answer at once.
        {"SELECT instr(" + longText + ", printf('%.*c', 8000000, 'a') || 'b')", 0, "\n0\n"},
        {"SELECT length(replace(" + longText + ", printf('%.*c', 8000000, 'a') || 'b', 'x'))", 0, "\n16000000\n"},
        // A loop of many quick steps.
        {"WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) SELECT count(*) FROM c", ServerSqlError,
         "time budget of 5 s"},
        // A row of many large computed values.
        {"SELECT " + [] {
             std::string columns;
             for (int i = 0; i < 40; ++i) columns += std::string(i ? ", " : "") + "randomblob(15000000)";
             return columns;
         }(),
         ServerSqlError, "more than its 256 MiB of memory"},
        {"SELECT " + [] {
             std::string columns;
             for (int i = 0; i < 501; ++i) columns += std::string(i ? ", " : "") + "1";
             return columns;
         }(),
         ServerSqlError, "too many columns"},
        {"SELECT randomblob(17000000)", ServerSqlError, "at most 16 MiB"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sql.substr(0, 120));
        Client neighbour(server->Port());
        ASSERT_EQ(neighbour.Login("admin"), 0);
        const auto start = std::chrono::steady_clock::now();
        std::pair<std::int32_t, std::string> result;
        std::thread slow([&] { result = Run(k.sql); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(neighbour.Call(Op(Opcode::GetServerTime)).header.status, 0);
        const auto waited = std::chrono::steady_clock::now() - asked;
        slow.join();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result.first, k.status);
        EXPECT_NE(result.second.find(k.says), std::string::npos) << result.second.substr(0, 200);
        EXPECT_LT(took, std::chrono::milliseconds(6500));
        EXPECT_LT(waited, std::chrono::milliseconds(6000));
    }
    // The connection and the server go on as before.
    EXPECT_EQ(Run("SELECT 'still here' LIKE 'still%'").second, "'still here' LIKE 'still%'\n1\n(1 rows)\n");
}

// Clients that never log in: each may wait 10 s for a login, only so many
// wait at once, and the password checks of connections that keep failing
// never hold up a first login, a connection that went, or a stop.
class PreLogin : public ::testing::Test {
protected:
    void SetUp() override {
        RaiseFileLimit();
        server = std::make_unique<ServerProcess>(std::vector<std::string>{"--account", "admin", "--workers", "4"});
    }
    static Bytes WrongLogin() {
        return Client::Request(Op(Opcode::StringLogin), Texts({"admin", "app", "not-the-password", "grp"}));
    }
    // How long a fresh connection takes to log in.
    std::chrono::milliseconds TimedLogin() {
        const auto start = std::chrono::steady_clock::now();
        Client c(server->Port());
        EXPECT_EQ(c.Login("admin"), 0);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
    std::unique_ptr<ServerProcess> server;
};

TEST_F(PreLogin, ConnectionsWithoutALoginAreClosedAfterTenSeconds) {
    Client silent(server->Port());
    Client greeted(server->Port());
    ASSERT_EQ(greeted.Call(Op(Opcode::Handshake)).header.status, 0);
    Client halfHeader(server->Port());
    halfHeader.Send(Bytes(20, 0));
    Client loggedOut(server->Port());
    ASSERT_EQ(loggedOut.Login("admin"), 0);
    ::sleep(3);
    // A failed login logs the connection out: its 10 s start then.
    ASSERT_EQ(loggedOut.Call(Op(Opcode::StringLogin), Texts({"admin", "app", "wrong", "grp"})).header.status,
              ServerLoginFailed);
    Client member(server->Port());
    ASSERT_EQ(member.Login("admin"), 0);
    const auto start = std::chrono::steady_clock::now();
    for (Client* c : {&silent, &greeted, &halfHeader}) EXPECT_TRUE(c->ClosedByServer(12000));
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(loggedOut.Call(Op(Opcode::GetServerTime)).header.status, 0) << "3 s later, still there";
    EXPECT_TRUE(loggedOut.ClosedByServer(6000));
    EXPECT_EQ(member.Call(Op(Opcode::GetServerTime)).header.status, 0) << "logged in, it stays";
}

TEST_F(PreLogin, OnlySoManyConnectionsWaitForALoginFromOneAddress) {
    std::vector<std::unique_ptr<Client>> guests;
    for (int i = 0; i < 1024; ++i) guests.push_back(std::make_unique<Client>(server->Port()));
    EXPECT_EQ(guests.back()->Call(Op(Opcode::Handshake)).header.status, 0) << "the last that fits";
    Client refused(server->Port());
    EXPECT_TRUE(refused.ClosedByServer()) << "closed unread";
    // A guest that logs in makes room.
    ASSERT_EQ(guests.front()->Login("admin"), 0);
    Client next(server->Port());
    EXPECT_EQ(next.Call(Op(Opcode::Handshake)).header.status, 0);
    EXPECT_EQ(next.Login("admin"), 0);
}

TEST_F(PreLogin, AFirstLoginIsQuickWhileOthersKeepFailing) {
    // Connections that send a login and go at once: their checks are dropped.
    for (int i = 0; i < 300; ++i) {
        Client gone(server->Port());
        gone.Send(WrongLogin());
    }
    const auto afterGone = TimedLogin();
    // 300 connections from another address that try wrong passwords as
    // fast as they are answered.
    std::vector<std::unique_ptr<Client>> loopers;
    for (int i = 0; i < 300; ++i) {
        loopers.push_back(std::make_unique<Client>(server->Port(), "127.0.0.2"));
        loopers.back()->Send(WrongLogin());
    }
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::thread loop([&] {
        std::vector<pollfd> fds;
        for (auto& c : loopers) fds.push_back({c->fd(), POLLIN, 0});
        while (!stop) {
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                const Reply r = loopers[i]->Receive();
                if (r.header.status == ServerLoginFailed) failed++;
                loopers[i]->Send(WrongLogin());
            }
        }
    });
    EXPECT_TRUE(Eventually([&] { return failed >= 20; })) << failed << " failed logins";
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 5; ++i) slowest = std::max(slowest, TimedLogin());
    stop = true;
    loop.join();
    std::printf("[  figures ] a login after 300 gone connections' checks: %lld ms; under 300 looping wrong "
                "logins (%d failed by then): slowest of 5 %lld ms\n",
                static_cast<long long>(afterGone.count()), failed.load(), static_cast<long long>(slowest.count()));
    // Behind the queue they would wait for seconds (300 checks of some
    // 50 ms on two helper threads); the figures say how quick they are.
    EXPECT_LT(afterGone, std::chrono::seconds(2));
    EXPECT_LT(slowest, std::chrono::seconds(2));
    // A stop does not wait for the checks still queued.
    const auto start = std::chrono::steady_clock::now();
    const int status = server->Stop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(took, std::chrono::seconds(3));
    std::printf("[  figures ] stop with 300 checks queued: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    server.reset();
}

// LockRecords entries for `count` keys of `keyLength` bytes of database 0.
Bytes ManyLocks(int first, int count, int keyLength) {
    Bytes out;
    for (int i = first; i < first + count; ++i) {
        char key[12];
        std::snprintf(key, sizeof key, "%08d", i);
        const Bytes entry = I32(4 + keyLength) + I32(0) + B(key) + Bytes(static_cast<std::size_t>(keyLength) - 8, 'k');
        out.insert(out.end(), entry.begin(), entry.end());
    }
    return out;
}

// What all connections hold together is bounded: locks, held changes,
// results and streams draw on one budget of 512 MiB.
TEST(HeldState, AllConnectionsTogetherHoldABoundedAmount) {
    ServerProcess server({"--account", "admin", "--workers", "4"});
    {
        Client admin(server.Port());
        ASSERT_EQ(admin.Login("admin"), 0);
        ASSERT_EQ(admin.Call(Op(Opcode::CreateDatabase), Texts({"wide", "1000", ""})).header.status, 0);
    }
    // Each lock of a 1,000-byte key takes some 2 KiB: four connections of
    // 100,000 locks each would need 800 MiB.
    std::vector<std::unique_ptr<Client>> lockers;
    int taken = 0, refused = 0;
    for (int who = 0; who < 4; ++who) {
        lockers.push_back(std::make_unique<Client>(server.Port()));
        Client& c = *lockers.back();
        ASSERT_EQ(c.Login("admin"), 0);
        ASSERT_EQ(c.Call(Op(Opcode::OpenDbExA), Texts({"wide"}), 0).header.status, 0);
        for (int part = 0; part < 10; ++part) {
            const std::int32_t status =
                c.Call(Op(Opcode::LockRecords), ManyLocks(who * 100000 + part * 10000, 10000, 1000)).header.status;
            (status == 0 ? taken : refused)++;
            if (status != 0) {
                EXPECT_EQ(status, ServerTooLarge);
            }
        }
    }
    std::printf("[  figures ] 10,000-lock requests taken %d, refused %d; resident %ld KiB\n", taken, refused,
                ResidentKiB(server.Pid()));
    EXPECT_GE(taken, 20);
    EXPECT_GE(refused, 10);
    // While the budget is spent, nothing more is held, by anyone.
    Client other(server.Port());
    ASSERT_EQ(other.Login("admin"), 0);
    EXPECT_EQ(other.Call(Op(Opcode::SqlOperation), Texts({"SELECT 1"})).header.status, ServerTooLarge);
    EXPECT_EQ(other.Call(Op(Opcode::BeginTransaction), Texts({"t"})).header.status, ServerTooLarge);
    EXPECT_EQ(other.Call(Op(Opcode::GetServerTime)).header.status, 0) << "what holds nothing is served";
    // The list of all locks is refused at its limit without being copied whole.
    EXPECT_EQ(other.Call(Op(Opcode::GetRecLocks)).header.status, ServerTooLarge);
    lockers.clear();
    EXPECT_TRUE(Eventually([&] { return other.Call(Op(Opcode::SqlOperation), Texts({"SELECT 1"})).header.status == 0; }));
}

// A connection keeps 1,024 streams open at the most, and one that goes with
// all of them writing costs its worker one transaction: the neighbour on the
// same worker is served at once, and no half-written blob stays.
TEST(HeldState, StreamsPerConnectionAreCappedAndDroppedTogether) {
    TempDir dir;
    const std::string file = dir.File("store.db");
    ASSERT_EQ(RunServerCommand({"--data", file, "account", "add", "admin", "--admin"},
                               {{"ZURIREZIZ_PASSWORD", kPassword}}),
              0);
    auto server = std::make_unique<ServerProcess>(std::vector<std::string>{"--data", file, "--workers", "1"});
    Client neighbour(server->Port());
    ASSERT_EQ(neighbour.Login("admin"), 0);
    {
        Client writer(server->Port());
        ASSERT_EQ(writer.Login("admin"), 0);
        Bytes burst;
        const Bytes one = Client::Request(Op(Opcode::CreateBlobStream), {}, 13, 0);
        for (int i = 0; i < 1025; ++i) burst.insert(burst.end(), one.begin(), one.end());
        writer.Send(burst);
        std::map<std::int32_t, int> statuses;
        std::vector<std::int32_t> streams;
        for (int i = 0; i < 1025; ++i) {
            const Reply r = writer.Receive();
            statuses[r.header.status]++;
            if (r.header.status == 0) streams.push_back(r.header.param2);
        }
        EXPECT_EQ(statuses, (std::map<std::int32_t, int>{{0, 1024}, {ServerTooLarge, 1}}));
        for (std::size_t i = 0; i < streams.size(); i += 64) {
            ASSERT_EQ(writer.Call(Op(Opcode::WriteBlobStream), B("piece"), streams[i]).header.status, 0);
        }
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(neighbour.Call(Op(Opcode::GetServerTime)).header.status, 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    std::printf("[  figures ] a neighbour's request after 1,024 streams were dropped: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
    EXPECT_LT(waited, std::chrono::milliseconds(500));
    EXPECT_TRUE(Eventually([&] {
        const Reply r = neighbour.Call(Op(Opcode::GetServerParam), Texts({"connections"}));
        return Text(r.payload) == std::string("1") + '\0';
    }));
    EXPECT_EQ(server->Stop(), 0);
    server.reset();
    EXPECT_EQ(QueryNumber(file, "SELECT count(*) FROM zr_blobs"), 0);
    EXPECT_EQ(QueryNumber(file, "SELECT count(*) FROM zr_chunks"), 0);
}

// Values are checked to the bounds they really have.
TEST(Values, AreCheckedToTheirRealBounds) {
    TempDir folder;
    ServerProcess server({"--account", "admin", "--folder", folder.Path()});
    Client c(server.Port());
    ASSERT_EQ(c.Login("admin"), 0);
    // An archive name has room for SQLite's "-journal" beside it.
    const std::string longest(247, 'a'), tooLong(248, 'b');
    EXPECT_EQ(c.Call(Op(Opcode::SetServerParam), Texts({"archive", tooLong})).header.status, ServerDenied);
    EXPECT_EQ(c.Call(Op(Opcode::RestoreArchive), Texts({tooLong})).header.status, ServerDenied);
    ASSERT_EQ(c.Call(Op(Opcode::SetServerParam), Texts({"archive", longest})).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::ArchiveDb)).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::RestoreArchive), Texts({longest})).header.status, 0);
    ASSERT_EQ(c.Login("admin"), 0);
    // Parameter values are printable ASCII.
    for (const char* value : {"\x7f", "caf\xc3\xa9", "\x1b[2J", "bell\x07"}) {
        EXPECT_EQ(c.Call(Op(Opcode::SetServerParam), Texts({"motd", value})).header.status, ServerMalformed) << value;
    }
    EXPECT_EQ(c.Call(Op(Opcode::SetServerParam), Texts({"motd", "hello, world ~"})).header.status, 0);
    // --memory-limit takes whole MiB up to 1 TiB; a figure that would
    // overflow does not turn the limit off.
    TempDir dir;
    for (const char* mib : {"99999999999999999999", "9223372036854775807", "1048577", "17x", "", "15"}) {
        std::string out;
        EXPECT_EQ(RunServerCommand({"--memory-limit", mib, "--data", dir.File("store.db"), "account", "list"}, {}, &out),
                  2)
            << mib;
        EXPECT_NE(out.find("--memory-limit takes 16 to 1048576"), std::string::npos) << out;
    }
    // A password the block login cannot carry is taken, with a warning.
    std::string out;
    ASSERT_EQ(RunServerCommand({"--data", dir.File("store.db"), "account", "add", "long"},
                               {{"ZURIREZIZ_PASSWORD", std::string(32, 'p')}}, &out),
              0);
    EXPECT_NE(out.find("longer than 31 characters"), std::string::npos) << out;
    ASSERT_EQ(RunServerCommand({"--data", dir.File("store.db"), "account", "add", "short"},
                               {{"ZURIREZIZ_PASSWORD", std::string(31, 'p')}}, &out),
              0);
    EXPECT_EQ(out.find("warning"), std::string::npos) << out;
}

// What the server decides about a client's own words.
TEST(ClientWords, StatusRecordsLabelsAndEarlyPayloads) {
    ServerProcess server;
    Client viewer(server.Port());
    ASSERT_EQ(viewer.Login("admin"), 0);
    // A record published before a login says "not logged in", whatever it
    // claims; once logged in, it says so.
    StatusRecord claim{};
    std::strcpy(claim.login1, "boss");
    claim.loginStatus = 0;
    const Bytes raw(reinterpret_cast<const std::uint8_t*>(&claim),
                    reinterpret_cast<const std::uint8_t*>(&claim) + sizeof claim);
    Client impostor(server.Port());
    ASSERT_EQ(impostor.Call(Op(Opcode::Handshake)).header.status, 0);
    const std::int32_t id = impostor.Call(Op(Opcode::SetUserInfo), raw).header.connectionId;
    auto listed = [&]() {
        for (const Bytes& b : [&] {
                 const Bytes all = viewer.Call(Op(Opcode::GetStatuses)).payload;
                 std::vector<Bytes> out;
                 for (std::size_t at = 0; at + sizeof(StatusRecord) <= all.size(); at += sizeof(StatusRecord)) {
                     out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                                      all.begin() + static_cast<std::ptrdiff_t>(at + sizeof(StatusRecord)));
                 }
                 return out;
             }()) {
            StatusRecord r;
            std::memcpy(&r, b.data(), sizeof r);
            if (r.connectionId == id) return r;
        }
        ADD_FAILURE() << "not listed";
        return StatusRecord{};
    };
    const StatusRecord seen = listed();
    EXPECT_EQ(seen.loginStatus, ServerNotLoggedIn);
    EXPECT_STREQ(seen.login1, "boss");
    ASSERT_EQ(impostor.Login("admin"), 0);
    EXPECT_EQ(listed().loginStatus, 0);
    claim.loginStatus = ServerLoginFailed;
    const Bytes again(reinterpret_cast<const std::uint8_t*>(&claim),
                      reinterpret_cast<const std::uint8_t*>(&claim) + sizeof claim);
    EXPECT_EQ(impostor.Call(Op(Opcode::SetUserInfo), again).header.status, 0);
    EXPECT_EQ(listed().loginStatus, 0) << "published again after the login";

    // A transaction's label counts in its 16 MiB of held bytes.
    ASSERT_EQ(viewer.Call(Op(Opcode::OpenDbExA), Texts({"labels"}), 0, 0, 1).header.status, 0);
    auto entry = [&](std::size_t recordSize) {
        const Bytes one = Bytes{1} + I32(0) + Bytes(recordSize, 'n');
        return I32(static_cast<std::int32_t>(one.size())) + one;
    };
    ASSERT_EQ(viewer.Call(Op(Opcode::BeginTransaction), Texts({std::string(9u << 20, 'l')})).header.status, 0);
    EXPECT_EQ(viewer.Call(Op(Opcode::AddToTransaction), entry(8u << 20)).header.status, ServerTooLarge);
    EXPECT_EQ(viewer.Call(Op(Opcode::AddToTransaction), entry(6u << 20)).header.status, 0);
    EXPECT_EQ(viewer.Call(Op(Opcode::EndTransaction), {}, 1).header.status, 0);

    // Before a login, a payload over 64 KiB gets ServerTooLarge from the
    // operations served then, ServerNotLoggedIn from the others.
    const struct {
        Opcode opcode;
        std::int32_t status;
    } early[] = {
        {Opcode::Handshake, ServerTooLarge},     {Opcode::Version, ServerTooLarge},
        {Opcode::GetServerTime, ServerTooLarge}, {Opcode::SetUserInfo, ServerTooLarge},
        {Opcode::StringLogin, ServerTooLarge},   {Opcode::GetStatuses, ServerNotLoggedIn},
        {Opcode::SqlOperation, ServerNotLoggedIn},
    };
    Client guest(server.Port());
    for (const auto& k : early) {
        const Reply r = guest.Call(Op(k.opcode), Bytes((64u << 10) + 1, 'x'));
        EXPECT_EQ(r.header.status, k.status) << Op(k.opcode);
        EXPECT_EQ(r.header.length, 56u);
        EXPECT_EQ(r.header.opcode, Op(k.opcode));
    }
    EXPECT_EQ(guest.Call(Op(Opcode::GetServerTime), Bytes(64u << 10, 'x')).header.status, 0) << "at the limit";
}

}  // namespace
}  // namespace zrtest

// The shipped library against the development server: every family of entry
// points doing real work, data that outlives the server, many clients, and a
// hostile one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "dev_server.h"
#include "fixtures.h"
#include "test_net.h"
#include "zurireziz.h"

namespace {

using namespace zrtest;

// A name of this run's own, so that tests sharing one server never meet.
std::string Unique(const char* stem) {
    // The counter is shared by every stem and starts at 1: in process 123456 the first call, with
    // "db", gives "db23456x1" and the next, with "t", gives "t23456x2". The x keeps the two
    // numbers apart, so that 12 and 3 never read like 1 and 23. The counter has no lock, so names
    // are to be made on one thread at a time.
    static int counter = 0;
    return std::string(stem) + std::to_string(TestProcessId() % 100000) + "x" + std::to_string(++counter);
}

// The whole field is zeroed first and at most 31 characters are copied, so the last byte stays a
// terminator whatever the length of the text. Longer text is cut without a word.
void Put(char (&field)[32], const std::string& text) {
    std::memset(field, 0, sizeof field);
    std::strncpy(field, text.c_str(), sizeof field - 1);
}

// A handle logged in with the block login: login1 the user, login2 the
// application, login3 the password, login4 the group.
std::int32_t LoggedIn(const DevServer& server, const std::string& group = "e2e",
                      const char* password = DevServer::Password()) {
    // The result is either a handle the caller must free or a negative login status, which leaves
    // nothing to free. Callers therefore test for at least 0 before they use it.
    std::int32_t handle = -1;
    EXPECT_EQ(CreateDbHandler(&handle), 0);
    UserParams block = {};
    block.size = sizeof block;
    block.version = 4;
    Put(block.login1, DevServer::User());
    Put(block.login2, "e2e_tests");
    Put(block.login3, password);
    Put(block.login4, group);
    Put(block.serverAddress, server.Address());
    // No Connect comes first: the block carries the server's address, and this one call both
    // connects and logs in.
    const std::int32_t login = InitUserEx(handle, &block);
    if (login != 0) {
        // The handle exists even when the login fails. Only the status goes back to the caller, so
        // this is the last place where the handle can be freed.
        FreeDbHandler(handle);
        return -login;  // negative: the login's status, for the test to show
    }
    return handle;
}

// Whether the handle's connection has been closed by the server: the server
// closes a connection it was asked to remove on its own time, so a call may
// still be answered just after the removal was.
bool ClosedByServer(std::int32_t handle) {
    // With 200 tries and a pause of 10 ms after each, the wait is about two seconds before the
    // answer is false. A call that is still answered, or fails in some other way, only leads to
    // another try.
    for (int tries = 0; tries < 200; ++tries) {
        std::int32_t now = 0;
        const std::int32_t result = GetServerTime(handle, &now);
        // Two kinds of result mean closed: ResultNotConnected, from the call that first meets the
        // close, and codes below -10000, such as the -20054 that later calls on a broken socket
        // give.
        if (result == ResultNotConnected || result < -10000) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A record of the default key length: 8 key bytes, then the rest.
Bytes Record(const std::string& key, const std::string& rest) {
    // The record starts as zeros, so a short key is padded to 8 bytes and a longer one is cut
    // there. Record("aaa", "again") is 13 bytes: three letters, five zeros, then the five bytes of
    // the rest.
    Bytes record(8 + rest.size(), 0);
    std::memcpy(record.data(), key.data(), std::min<std::size_t>(key.size(), 8));
    std::copy(rest.begin(), rest.end(), record.begin() + 8);
    return record;
}

// Splits a list block in which a 4-byte length stands before each entry and no count is given, so
// the block's size alone ends the walk. Two 8-byte keys make 24 bytes, with lengths read at 0 and
// 12. The lengths are taken as they stand, so the block must be a well-formed list.
std::vector<Bytes> ListEntries(const void* block, std::uint32_t size) {
    std::vector<Bytes> entries;
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    for (std::uint32_t at = 0; at + 4 <= size;) {
        std::uint32_t length = 0;
        // Copied rather than read through a pointer, since an entry of odd length leaves the next
        // length word unaligned.
        std::memcpy(&length, bytes + at, 4);
        entries.emplace_back(bytes + at + 4, bytes + at + 4 + length);
        at += 4 + length;
    }
    return entries;
}

// Gives each test a development server and one logged-in handle. A fatal failure in SetUp keeps
// the test body from running, but TearDown still runs, so it has to cope with a handle that never
// came to be.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.Running()) << "no development server";
        handle = LoggedIn(server);
        ASSERT_GE(handle, 0) << "login: " << -handle;
    }
    void TearDown() override {
        // Negative means there is nothing to free: the login failed, or the test freed the handle
        // itself and set it to -1.
        if (handle >= 0) FreeDbHandler(handle);
    }

    // Opens (creating) a database of its own under the number db.
    std::string OpenFresh(std::int32_t db) {
        // The final 1 lets the open create the database, where other clients pass 0 to open one
        // that exists. The name is returned because a second client needs it to reach the same
        // data: the number db belongs to the handle that opened it.
        const std::string name = Unique("db");
        EXPECT_EQ(OpenDbExA(handle, db, name.c_str(), 1), 0);
        return name;
    }

    // The server is a member, so it is destroyed only after TearDown has freed the handle
    // connected to it.
    DevServer server;
    std::int32_t handle = -1;
};

// Sets three kinds of client side by side: one refused for its password, one connected but never
// logged in, and the fixture's own, whose published record is then looked up in the server's list.
TEST_F(EndToEnd, LoginsPublishAndListTheirClients) {
    EXPECT_EQ(LoggedIn(server, "e2e", "not-the-password"), -ServerLoginFailed);
    std::int32_t stranger = -1;
    ASSERT_EQ(CreateDbHandler(&stranger), 0);
    ASSERT_EQ(Connect(stranger, server.Address().c_str()), 0);
    std::int32_t count = 0;
    // Connect alone brings a connection and no login, so a call that needs a user is refused by
    // the server rather than failing on the socket.
    EXPECT_EQ(GetCount(stranger, 1, 0, &count), ServerNotLoggedIn);

    StatusRecord own = {};
    ASSERT_EQ(GetUserInfo(handle, &own), 0);
    EXPECT_STREQ(own.login1, DevServer::User());
    EXPECT_STREQ(own.login2, "e2e_tests");
    EXPECT_STREQ(own.login4, "e2e");
    EXPECT_EQ(own.loginStatus, 0);

    // The list shows this client, its password nowhere.
    void* list = nullptr;
    std::uint32_t size = 0;
    ASSERT_EQ(GetStatuses(handle, &list, &size), 0);
    ASSERT_EQ(size % sizeof(StatusRecord), 0u);
    const auto* records = static_cast<const StatusRecord*>(list);
    bool found = false;
    for (std::uint32_t i = 0; i < size / sizeof(StatusRecord); ++i)
        found |= records[i].connectionId == own.connectionId;
    EXPECT_TRUE(found);
    const std::string password = DevServer::Password();
    // A search that returns the end of the range has found nothing. It runs over the raw bytes of
    // the whole list, so a password in any field of any client's record would be caught.
    EXPECT_EQ(std::search(static_cast<const char*>(list), static_cast<const char*>(list) + size, password.begin(),
                          password.end()),
              static_cast<const char*>(list) + size);
    FreePtr(list);

    std::int32_t now = 0;
    ASSERT_EQ(GetServerTime(handle, &now), 0);
    // Both values are widened before the subtraction so that it can't overflow. Up to 59 seconds
    // between the two clocks is accepted.
    EXPECT_LT(std::abs(static_cast<long long>(now) - static_cast<long long>(std::time(nullptr))), 60);
    EXPECT_EQ(GetMaxuser(handle), 1024);
    void* names = nullptr;
    std::int32_t services = 0;
    ASSERT_EQ(GetServiceNames(handle, &names, &size, &services), 0);
    EXPECT_EQ(services, 7);
    // The comparison stops at the first terminator, so only the first name in the block is checked
    // here; the count above covers the rest.
    EXPECT_STREQ(static_cast<const char*>(names), "records");
    FreePtr(names);
    EXPECT_EQ(FreeDbHandler(stranger), 0);
}

TEST_F(EndToEnd, KillUserClosesThatClientsConnection) {
    const std::int32_t other = LoggedIn(server);
    ASSERT_GE(other, 0);
    StatusRecord record = {};
    // The other client fetches its own record, and that record is what tells KillUser which
    // connection to close.
    ASSERT_EQ(GetUserInfo(other, &record), 0);
    ASSERT_EQ(KillUser(handle, &record), 0);
    EXPECT_TRUE(ClosedByServer(other));
    std::int32_t now = 0;
    EXPECT_EQ(GetServerTime(handle, &now), 0);  // the caller goes on
    // The server closed the connection, but the handle is still this process's to free.
    FreeDbHandler(other);
}

TEST_F(EndToEnd, RecordsAreStoredFoundAndWalkedInKeyOrder) {
    OpenFresh(1);
    for (const char* key : {"bbb", "aaa", "ccc"}) {
        // The calls take the address of a pointer to the record, not the record itself, which is
        // why a separate variable holds it. The record must live until the call returns.
        Bytes record = Record(key, std::string("value of ") + key);
        void* buffer = record.data();
        ASSERT_EQ(NewRec(handle, 1, 0, static_cast<std::int32_t>(record.size()), &buffer), 0) << key;
    }
    Bytes duplicate = Record("aaa", "again");
    void* buffer = duplicate.data();
    // The rest of this record differs from the stored one, so the refusal rests on the key alone.
    EXPECT_EQ(NewRec(handle, 1, 0, static_cast<std::int32_t>(duplicate.size()), &buffer), ServerExists);

    // Found by key, copied back over the caller's buffer.
    Bytes probe = Record("bbb", std::string(20, '\0'));
    buffer = probe.data();
    ASSERT_EQ(FindRec(handle, 1, 0, static_cast<std::int32_t>(probe.size()), &buffer), 0);
    // The stored record is 20 bytes, 8 of key and 12 of "value of bbb", while the probe is 28.
    // Only the part the stored record fills is compared.
    EXPECT_EQ(Bytes(probe.begin(), probe.begin() + 20), Record("bbb", "value of bbb"));

    // Walked in key order, each record in a new block.
    std::vector<std::string> order;
    void* block = nullptr;
    // FirstRec sets the position and NextRec moves it on, each handing over a block that the loop
    // must free. Any status but 0 ends the loop, so the checks after it make sure that all three
    // records came and that the end of the data was the reason.
    for (std::int32_t r = FirstRec(handle, 1, 0, 0, &block); r == 0; r = NextRec(handle, 1, 0, 0, &block)) {
        order.emplace_back(static_cast<const char*>(block), 3);
        FreePtr(block);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"aaa", "bbb", "ccc"}));
    EXPECT_EQ(NextRec(handle, 1, 0, 0, &block), ServerEndOfData);

    // Split at the key; counts; lists of keys.
    std::int32_t keyLength = 8;
    void* key = nullptr;
    std::int32_t restLength = 0;
    void* rest = nullptr;
    ASSERT_EQ(LastRecEx(handle, 1, 0, &keyLength, &key, &restLength, &rest), 0);
    EXPECT_EQ(BlockBytes(key, 8), Record("ccc", ""));
    EXPECT_EQ(std::string(static_cast<const char*>(rest), static_cast<std::size_t>(restLength)), "value of ccc");
    FreePtr(key);
    FreePtr(rest);
    std::int32_t count = 0;
    ASSERT_EQ(GetCount(handle, 1, 0, &count), 0);
    EXPECT_EQ(count, 3);
    const Bytes low = Record("aab", ""), high = Record("ccc", "");
    // Both bounds are full 8-byte keys and the upper one is included: from "aab" to "ccc" takes in
    // bbb and ccc but not aaa, hence 2.
    ASSERT_EQ(GetConditionedCount(handle, 1, 0, &count, 8, low.data(), high.data(), 0), 0);
    EXPECT_EQ(count, 2);
    // Used both ways: it goes in as the key length, 8, and comes back as the size of the list,
    // which ListEntries needs to find the end.
    std::uint32_t byteCount = 8;
    void* list = nullptr;
    ASSERT_EQ(FindBetween(handle, 1, 0, low.data(), high.data(), &list, 0, &byteCount), 0);
    EXPECT_EQ(ListEntries(list, byteCount), (std::vector<Bytes>{Record("bbb", ""), Record("ccc", "")}));
    FreePtr(list);

    // Changed, incremented, deleted.
    Bytes changed = Record("aaa", "new value") + Bytes(4, 0);
    buffer = changed.data();
    ASSERT_EQ(ModRec(handle, 1, 0, static_cast<std::int32_t>(changed.size()), &buffer), 0);
    // The buffer has the stored record's length, 8 + 13 = 21 bytes. The changed record is copied
    // back over it, so the new value, 0 + 5, can be read at offset 17.
    Bytes counter = Record("aaa", std::string(13, '\0'));
    buffer = counter.data();
    ASSERT_EQ(IncFld(handle, 1, 17, 5, static_cast<std::int32_t>(counter.size()), &buffer), 0);
    std::int32_t value = 0;
    std::memcpy(&value, counter.data() + 17, 4);
    EXPECT_EQ(value, 5);
    // The buffer still points at the counter record, whose first 8 bytes are the key "aaa"; that
    // key picks the record to delete.
    ASSERT_EQ(DelRec(handle, 1, 0, 8, &buffer), 0);
    ASSERT_EQ(GetCount(handle, 1, 0, &count), 0);
    EXPECT_EQ(count, 2);
}

TEST_F(EndToEnd, DataBlocksCountersAndIdentifiersPersist) {
    const Bytes data = Pattern(100, 3);
    const void* pointer = data.data();
    std::int32_t number = 0;
    // Gives an area from 4000 to 4999 by process id, so that runs sharing one server seldom write
    // to the same one.
    const std::int32_t area = 4000 + static_cast<std::int32_t>(TestProcessId() % 1000);
    ASSERT_EQ(WriteData(handle, 100, &pointer, &number, area, 200), 0);
    std::uint32_t byteCount = 0;
    void* block = nullptr;
    ASSERT_EQ(FindData(handle, &byteCount, &block, 0, number, area, 200), 0);
    EXPECT_EQ(BlockBytes(block, byteCount), data);
    FreePtr(block);
    EXPECT_EQ(FindData(handle, &byteCount, &block, 0, number, area, 7), ServerNotFound);  // another tag

    const std::string counter = Unique("id");
    std::int32_t first = 0, second = 0;
    ASSERT_EQ(GetNextId(handle, counter.c_str(), &first), 0);
    ASSERT_EQ(GetNextId(handle, counter.c_str(), &second), 0);
    // The counter's name is new to the server, so its first number is 1, with no call to create
    // it.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
}

TEST_F(EndToEnd, ATransactionCommitsOrRollsBackAsOne) {
    const std::string name = OpenFresh(1);
    const std::int32_t watcher = LoggedIn(server);
    ASSERT_GE(watcher, 0);
    ASSERT_EQ(OpenDbExA(watcher, 1, name.c_str(), 0), 0);
    std::int32_t count = -1;

    // The rollback has to come first: both rounds store the same two keys, and after a commit the
    // second round would fail on duplicates.
    for (std::int32_t end : {1, 0}) {  // roll back, then commit
        ASSERT_EQ(BeginTransaction(handle, "batch", 0, nullptr), 0);
        EXPECT_EQ(isFalse(handle), 1);
        for (const char* key : {"k1", "k2"}) {
            Bytes record = Record(key, "held");
            void* buffer = record.data();
            ASSERT_EQ(NewRec(handle, 1, 0, static_cast<std::int32_t>(record.size()), &buffer), 0);
        }
        ASSERT_EQ(GetCount(watcher, 1, 0, &count), 0);
        EXPECT_EQ(count, 0);  // nobody sees held changes
        ASSERT_EQ(EndTransaction(handle, end), 0);
        ASSERT_EQ(GetCount(watcher, 1, 0, &count), 0);
        EXPECT_EQ(count, end == 0 ? 2 : 0);
    }

    // One change that fails takes the others with it.
    ASSERT_EQ(BeginTransaction(handle, "batch", 0, nullptr), 0);
    Bytes fresh = Record("k3", "new"), taken = Record("k1", "again");
    void* buffer = fresh.data();
    ASSERT_EQ(NewRec(handle, 1, 0, static_cast<std::int32_t>(fresh.size()), &buffer), 0);
    buffer = taken.data();
    // The duplicate key draws no error here, because inside a transaction the change is only held.
    // The error comes from EndTransaction, when the held changes are applied.
    ASSERT_EQ(NewRec(handle, 1, 0, static_cast<std::int32_t>(taken.size()), &buffer), 0);
    EXPECT_EQ(EndTransaction(handle, 0), ServerExists);
    ASSERT_EQ(GetCount(watcher, 1, 0, &count), 0);
    // Still the two records committed above: k3 was valid, but went with the change that failed.
    EXPECT_EQ(count, 2);
    FreeDbHandler(watcher);
}

TEST_F(EndToEnd, ALockIsItsOwnersUntilTheOwnerGoes) {
    const std::string name = OpenFresh(1);
    Bytes record = Record("locked", "v");
    void* buffer = record.data();
    ASSERT_EQ(NewRec(handle, 1, 0, static_cast<std::int32_t>(record.size()), &buffer), 0);
    ASSERT_EQ(LockRecord(handle, 1, 0, 0), 0);  // the current record: the one just stored

    const std::int32_t other = LoggedIn(server, "e2e-other");
    ASSERT_GE(other, 0);
    ASSERT_EQ(OpenDbExA(other, 1, name.c_str(), 0), 0);
    Bytes probe = record;
    buffer = probe.data();
    // WhoMadeLock below is given no key and asks about the current record, so this client must
    // first find the record to make it its own current one.
    ASSERT_EQ(FindRec(other, 1, 0, static_cast<std::int32_t>(probe.size()), &buffer), 0);
    Bytes change = Record("locked", "w");
    buffer = change.data();
    EXPECT_EQ(ModRec(other, 1, 0, static_cast<std::int32_t>(change.size()), &buffer), ServerLocked);
    StatusRecord owner = {};
    ASSERT_EQ(WhoMadeLock(other, 1, 0, 0, &owner), 0);
    EXPECT_STREQ(owner.login2, "e2e_tests");
    EXPECT_STREQ(owner.login4, "e2e");

    ASSERT_EQ(FreeDbHandler(handle), 0);
    // Marks the handle as already freed, so that TearDown doesn't free it a second time.
    handle = -1;
    // The server lets the lock go with its owner's connection.
    std::int32_t result = ServerLocked;
    // Waits up to about a second, 50 tries with 20 ms between them. Only ServerLocked is tried
    // again; any other error ends the loop at once and shows up in the check below.
    for (int tries = 0; tries < 50 && result == ServerLocked; ++tries) {
        result = ModRec(other, 1, 0, static_cast<std::int32_t>(change.size()), &buffer);
        if (result == ServerLocked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(result, 0);
    FreeDbHandler(other);
}

TEST_F(EndToEnd, A64MiBBlobWholeAndThroughAStream) {
    const Bytes blob = Pattern(64u << 20, 9);
    std::int32_t number = 0;
    ASSERT_EQ(NewBlob(handle, &number, static_cast<std::int32_t>(blob.size()), blob.data()), 0);
    std::uint32_t size = 0;
    void* block = nullptr;
    ASSERT_EQ(FindBlob(handle, number, &size, &block), 0);
    ASSERT_EQ(size, blob.size());
    // Compared with memcmp inside the check, so that a mismatch prints one number and not 64 MiB
    // of bytes. The stream's result is compared as a plain true or false for the same reason.
    EXPECT_EQ(std::memcmp(block, blob.data(), blob.size()), 0);
    FreePtr(block);
    EXPECT_EQ(DelBlob(handle, number), 0);

    std::int32_t stream = 0;
    ASSERT_EQ(CreateBlobStream(handle, 13, &stream), 0);
    // 64 MiB in pieces of 3 MiB makes 22 writes: 21 full ones and a last one of 1 MiB, so a short
    // final piece is tried too.
    constexpr std::size_t kPiece = 3u << 20;
    for (std::size_t at = 0; at < blob.size(); at += kPiece) {
        const std::size_t piece = std::min(kPiece, blob.size() - at);
        ASSERT_EQ(WriteBlobStream(handle, stream, static_cast<std::int32_t>(piece), blob.data() + at), 0);
    }
    ASSERT_EQ(CloseBlobStream(handle, stream, 0), 0);
    // The number goes in as well as out: 0 asked for a new stream above, while the number of the
    // stream just written opens that one for reading.
    std::int32_t reader = stream;
    ASSERT_EQ(CreateBlobStream(handle, 13, &reader), 0);
    Bytes back;
    for (std::int32_t r = 0; r == 0;) {
        // Each successful read hands over a new block and its size. The end is told by
        // ServerEndOfData, not by an empty block, so any other status is a failure.
        r = ReadBlobStream(handle, reader, &size, &block);
        if (r != 0) {
            EXPECT_EQ(r, ServerEndOfData);
            break;
        }
        back.insert(back.end(), static_cast<std::uint8_t*>(block), static_cast<std::uint8_t*>(block) + size);
        FreePtr(block);
    }
    EXPECT_TRUE(back == blob);
    EXPECT_EQ(DestroyBlobStream(handle, reader), 0);
}

TEST_F(EndToEnd, SqlRunsAwayFromTheServersOwnTables) {
    const std::string table = Unique("t");
    ASSERT_EQ(SqlOperation(handle, ("CREATE TABLE " + table + "(a INTEGER, b TEXT)").c_str(), 0), 0);
    ASSERT_EQ(SqlOperation(handle, ("INSERT INTO " + table + " VALUES (1, 'one'), (2, 'two')").c_str(), 0), 0);
    ASSERT_EQ(SqlOperation(handle, ("SELECT a, b FROM " + table + " ORDER BY a").c_str(), 0), 0);
    void* data = nullptr;
    std::int32_t dataLength = 0;
    char* text = nullptr;
    ASSERT_EQ(SqlGetResult(handle, 0, 0, &data, &dataLength, &text), 0);
    // The column names come in the text and the rows in the data, with tabs between fields and a
    // newline after each row. The data is read by its length, the text up to its terminator.
    EXPECT_STREQ(text, "a\tb");
    EXPECT_EQ(std::string(static_cast<const char*>(data), static_cast<std::size_t>(dataLength)), "1\tone\n2\ttwo\n");
    FreePtr(data);
    FreePtr(text);

    std::int32_t cursor = 0;
    // No statement is passed: the cursor works on the result of the SELECT above, and with these
    // arguments its first answer is the second row.
    ASSERT_EQ(CursorCreate(handle, 1, 1, 0, &cursor), 0);
    void* rows = nullptr;
    ASSERT_EQ(CursorOperation(handle, cursor, 0, 0, &rows), 0);
    EXPECT_STREQ(static_cast<const char*>(rows), "2\ttwo\n");
    FreePtr(rows);
    EXPECT_EQ(CursorDrop(handle, cursor), 0);

    // Three ways out of the caller's own tables: reading a table of the server's, dropping it, and
    // attaching another database file.
    for (const char* statement : {"SELECT * FROM zr_accounts", "DROP TABLE zr_accounts", "ATTACH 'x' AS y"}) {
        EXPECT_EQ(SqlOperation(handle, statement, 0), ServerDenied) << statement;
    }
}

TEST_F(EndToEnd, ParametersPackagesAndTheFolderRule) {
    const std::string name = "app." + Unique("p");
    ASSERT_EQ(SetServerParam(handle, name.c_str(), "hello"), 0);
    void* value = nullptr;
    ASSERT_EQ(GetServerParam(handle, name.c_str(), &value), 0);
    EXPECT_STREQ(static_cast<const char*>(value), "hello");
    FreePtr(value);
    EXPECT_EQ(GetServerParam(handle, "no.such.parameter", &value), ServerNotFound);

    ASSERT_EQ(OpenExtPackage(handle, "text"), 0);
    const char input[] = "shout";
    void* output = nullptr;
    // Goes in as the length of the input, the five letters of "shout", and comes back as the
    // length of the output, which is read by that length.
    std::uint32_t size = 5;
    ASSERT_EQ(CallExtFnc(handle, "text", "upper", input, &output, &size), 0);
    EXPECT_EQ(std::string(static_cast<const char*>(output), size), "SHOUT");
    FreePtr(output);
    size = 0;
    EXPECT_EQ(CallExtFnc(handle, "nothing", "here", nullptr, &output, &size), ServerNoPackage);
    // The failed call must leave null here, not the address of the block freed just before, so a
    // caller can't take it for a result.
    EXPECT_EQ(output, nullptr);

    // Archives stay inside the server's folder.
    for (const char* file : {"../outside", "/etc/passwd", ".hidden"}) {
        // The three names step up to the parent folder, give an absolute path and begin with a
        // dot. Each must be refused as denied, not merely reported as not found.
        EXPECT_EQ(RestoreArchive(handle, file), ServerDenied) << file;
    }
}

TEST_F(EndToEnd, AHostileClientLosesOnlyItsOwnConnection) {
    std::uint16_t port =
        static_cast<std::uint16_t>(std::stoi(server.Address().substr(server.Address().rfind(':') + 1)));
    for (int form = 0; form < 3; ++form) {
        net::Socket hostile = net::ConnectLoopback(port);
        ASSERT_NE(hostile, net::kNoSocket);
        Header header = {};
        header.opcode = 4;
        // Forms 0 and 1 announce a payload and send none of it; form 2 announces 1000 bytes, sends
        // 100 and shuts the socket down.
        header.length = form == 0 ? 0x80000000u : form == 1 ? 12u : 1000u;  // 2 GiB, garbage, cut short
        const Bytes bytes = Encode(header, Pattern(form == 2 ? 100 : 0));
        ASSERT_TRUE(net::SendAll(hostile, bytes.data(), bytes.size()));
        if (form == 2) net::Shutdown(hostile);  // gone mid-payload
        char scratch[256];
        // Reads and drops whatever the server answers until the connection ends, so the check on
        // the fixture's handle runs only after the server is done with the hostile one.
        while (net::RecvSome(hostile, scratch, sizeof scratch) > 0) {
        }
        net::Close(hostile);
        std::int32_t now = 0;
        EXPECT_EQ(GetServerTime(handle, &now), 0) << form;
    }
}

TEST_F(EndToEnd, RelationGroupsKeepTheirMembersAndLinks) {
    // The test uses three numbers in a row, so the step is 3: process 1234 gets 5702 to 5704 and
    // process 1235 starts at 5705.
    const std::int32_t group = 5000 + static_cast<std::int32_t>(TestProcessId() % 1000) * 3;
    ASSERT_EQ(NewRelationGroup(handle, group + 1, 7), 0);
    ASSERT_EQ(NewRelationGroup(handle, group, 2), 0);  // the current group now
    ASSERT_EQ(AddRelationGroup(handle, group, group + 1), 0);
    EXPECT_EQ(AddRelationGroup(handle, group, group + 1), ServerExists);
    // AddParent and AddChild name no group and add to the current one. That is why the group under
    // test was created last.
    ASSERT_EQ(AddParent(handle, 1, 2, 3, 4, 5, 6, 7), 0);
    ASSERT_EQ(AddChild(handle, 11, 12, 13, 14, 15, 16, 17), 0);
    EXPECT_EQ(SetRelationGroup(handle, group + 2, 0, 0), ServerNotFound);

    // The server's own package reads the group back.
    ASSERT_EQ(OpenExtPackage(handle, "server"), 0);
    void* output = nullptr;
    std::uint32_t size = 4;
    ASSERT_EQ(CallExtFnc(handle, "server", "group", &group, &output, &size), 0);
    std::vector<std::int32_t> words(size / 4);
    std::memcpy(words.data(), output, words.size() * 4);
    FreePtr(output);
    // Kind 2, one member, two links (role, then seven words).
    const std::vector<std::int32_t> expected = {2, 1, group + 1, 2,  0,  1,  2,  3,  4,  5,
                                                6, 7, 1,         11, 12, 13, 14, 15, 16, 17};
    // The output is 20 words: four for the kind, the member count, the member and the link count,
    // then eight for each link. The first link, role 0, is the parent's and the second, role 1,
    // the child's.
    EXPECT_EQ(words, expected);
}

TEST_F(EndToEnd, MaintenanceCreatesDescribesAndDropsDatabases) {
    const std::string name = Unique("made");
    ASSERT_EQ(CreateDatabase(handle, name.c_str(), "4", "made by the tests"), 0);
    EXPECT_EQ(CreateDatabase(handle, name.c_str(), "4", ""), ServerExists);
    ASSERT_EQ(OpenDbExA(handle, 2, name.c_str(), 0), 0);
    // Four key bytes and one more, to fit the key length "4" the database was created with.
    // Record() would not do here, since it pads keys to 8 bytes.
    Bytes record = {'k', 'e', 'y', '1', 'v'};
    void* buffer = record.data();
    ASSERT_EQ(NewRec(handle, 2, 0, 5, &buffer), 0);
    std::int32_t records = 0, keyLength = 0, blobs = 0;
    ASSERT_EQ(GetV3FileInfo(handle, name.c_str(), "", &records, &keyLength, &blobs), 0);
    EXPECT_EQ(records, 1);
    EXPECT_EQ(keyLength, 4);
    void* description = nullptr;
    std::uint32_t size = 0;
    ASSERT_EQ(GetDbDescription(handle, 2, &description, &size), 0);
    const std::string text(static_cast<const char*>(description));
    FreePtr(description);
    EXPECT_NE(text.find("description=made by the tests"), std::string::npos) << text;
    EXPECT_EQ(Reindex(handle, 2), 0);

    // The drop removes the other clients of this login's group first, and
    // spares those of another group.
    const std::int32_t sameGroup = LoggedIn(server, "e2e");
    const std::int32_t otherGroup = LoggedIn(server, "elsewhere");
    ASSERT_GE(sameGroup, 0);
    ASSERT_GE(otherGroup, 0);
    ASSERT_EQ(DropDatabase(handle, name.c_str()), 0);
    // Polled, since the drop may be answered before the server has closed the other connection.
    EXPECT_TRUE(ClosedByServer(sameGroup));
    std::int32_t now = 0;
    EXPECT_EQ(GetServerTime(otherGroup, &now), 0);
    EXPECT_EQ(GetCount(handle, 2, 0, &records), ServerNotFound);  // dropped under the number it was open as
    FreeDbHandler(sameGroup);
    FreeDbHandler(otherGroup);
}

// --- Natively only: the server's own process ------------------------------------

class OwnServer : public ::testing::Test {
protected:
    // The tests of this class stop, kill or set up a server of their own, which takes control of
    // its process. The skip in SetUp keeps the body from running where there is none.
    void SetUp() override {
        if (!DevServer::OwnsProcess()) GTEST_SKIP() << "this build talks to a server it did not start";
    }
};

TEST_F(OwnServer, DataSurvivesARestart) {
    // Declared before the server, so it is destroyed after it and the file's owner outlasts the
    // process that uses the file.
    TemporaryStore store("restart.db");
    DevServer::Options options;
    options.data = store.Path();
    DevServer server(options);
    ASSERT_TRUE(server.Running());
    std::int32_t handle = LoggedIn(server);
    ASSERT_GE(handle, 0);
    ASSERT_EQ(OpenDbExA(handle, 1, "kept", 1), 0);
    Bytes record = Record("key", "survives");
    void* buffer = record.data();
    ASSERT_EQ(NewRec(handle, 1, 0, static_cast<std::int32_t>(record.size()), &buffer), 0);
    std::int32_t blob = 0;
    ASSERT_EQ(NewBlob(handle, &blob, 3, "abc"), 0);
    FreeDbHandler(handle);

    server.Stop();
    ASSERT_TRUE(server.Start());
    handle = LoggedIn(server);
    ASSERT_GE(handle, 0);
    // Opened with 0, not 1: a database lost in the restart must fail here and not be quietly made
    // anew.
    ASSERT_EQ(OpenDbExA(handle, 1, "kept", 0), 0);
    Bytes probe = Record("key", std::string(8, '\0'));
    buffer = probe.data();
    ASSERT_EQ(FindRec(handle, 1, 0, static_cast<std::int32_t>(probe.size()), &buffer), 0);
    EXPECT_EQ(probe, record);
    std::uint32_t size = 0;
    void* block = nullptr;
    ASSERT_EQ(FindBlob(handle, blob, &size, &block), 0);
    EXPECT_EQ(std::string(static_cast<const char*>(block), size), "abc");
    FreePtr(block);
    FreeDbHandler(handle);
}

// One thread stores records without pause while the main thread kills the server. After a restart
// on the same store, each write that was answered with success must be found again.
TEST_F(OwnServer, AKillDuringWritesLosesNothingAcknowledged) {
    TemporaryStore store("kill.db");
    DevServer::Options options;
    options.data = store.Path();
    DevServer server(options);
    ASSERT_TRUE(server.Running());
    std::int32_t handle = LoggedIn(server);
    ASSERT_GE(handle, 0);
    ASSERT_EQ(OpenDbExA(handle, 1, "stream", 1), 0);

    std::atomic<std::uint32_t> acknowledged{0};
    std::thread writer([&] {
        for (std::uint32_t i = 0;; ++i) {
            // The four bytes of the counter are the key, so no two records collide and the check
            // after the restart can rebuild each key from its number.
            Bytes record = Record(std::string(reinterpret_cast<const char*>(&i), 4), "payload");
            void* buffer = record.data();
            if (NewRec(handle, 1, 0, static_cast<std::int32_t>(record.size()), &buffer) != 0) return;
            // Raised only after the server has answered 0, so it counts confirmed writes. The
            // write cut off by the kill is never included.
            acknowledged = i + 1;
        }
    });
    while (acknowledged < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.Kill();
    // The writer ends by itself when a call fails on the dead connection. It must be joined before
    // the handle is freed, because it uses that handle until then.
    writer.join();
    FreeDbHandler(handle);

    ASSERT_TRUE(server.Start());
    handle = LoggedIn(server);
    ASSERT_GE(handle, 0);
    ASSERT_EQ(OpenDbExA(handle, 1, "stream", 0), 0);
    std::int32_t count = 0;
    ASSERT_EQ(GetCount(handle, 1, 0, &count), 0);
    // At least, not exactly: the last write may have been stored though its answer was lost, so
    // 200 confirmed writes may leave 201 records.
    EXPECT_GE(static_cast<std::uint32_t>(count), acknowledged.load());
    for (std::uint32_t i = 0; i < acknowledged; ++i) {
        Bytes probe = Record(std::string(reinterpret_cast<const char*>(&i), 4), "payload");
        void* buffer = probe.data();
        ASSERT_EQ(FindRec(handle, 1, 0, static_cast<std::int32_t>(probe.size()), &buffer), 0) << i;
    }
    FreeDbHandler(handle);
}

TEST_F(OwnServer, AnArchiveRestoresTheStoreAsItWas) {
    TemporaryStore store("archived.db");
    DevServer::Options options;
    options.data = store.Path();
    DevServer server(options);
    ASSERT_TRUE(server.Running());
    std::int32_t handle = LoggedIn(server);
    ASSERT_GE(handle, 0);
    ASSERT_EQ(OpenDbExA(handle, 1, "kept", 1), 0);
    Bytes first = Record("first", "");
    void* buffer = first.data();
    ASSERT_EQ(NewRec(handle, 1, 0, 8, &buffer), 0);
    // ArchiveDb takes no file name; this parameter supplies it, so it must be set first.
    ASSERT_EQ(SetServerParam(handle, "archive", "snapshot.archive"), 0);
    ASSERT_EQ(ArchiveDb(handle), 0);
    EXPECT_EQ(ArchiveDb(handle), ServerExists);  // an archive is never overwritten
    // Stored after the archive was made, so the restore must take it away again: the count goes
    // from 2 back to 1.
    Bytes second = Record("second", "");
    buffer = second.data();
    ASSERT_EQ(NewRec(handle, 1, 0, 8, &buffer), 0);

    ASSERT_EQ(RestoreArchive(handle, "snapshot.archive"), 0);
    // The database is opened again after the restore, before anything is asked of it.
    ASSERT_EQ(OpenDbExA(handle, 1, "kept", 0), 0);
    std::int32_t count = 0;
    ASSERT_EQ(GetCount(handle, 1, 0, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(RestoreArchive(handle, "archived.db"), ServerDenied);  // the live file is never an archive
    FreeDbHandler(handle);
}

#ifndef _WIN32
TEST_F(OwnServer, AThousandClientsAtOnce) {
    DevServer::Options options;
    options.workers = 4;
    DevServer server(options);
    ASSERT_TRUE(server.Running());
    // A process has 256 handles; four processes of 250 each.
    constexpr int kProcesses = 4;
    constexpr int kPerProcess = 250;
    std::vector<pid_t> children;
    std::vector<int> reports, releases;
    for (int p = 0; p < kProcesses; ++p) {
        // One pipe carries the child's count of connections to the parent, the other the parent's
        // word that the child may go.
        int report[2], release[2];
        ASSERT_EQ(::pipe(report), 0);
        ASSERT_EQ(::pipe(release), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            // Only this child's own ends stay open here, so that it sees the
            // parent go.
            ::close(report[0]);
            ::close(release[1]);
            // A child inherits the parent's ends of the pipes to the children before it. If it
            // kept a release end open, an earlier child would not see that pipe close when the
            // parent dies.
            for (int fd : reports) ::close(fd);
            for (int fd : releases) ::close(fd);
            std::vector<std::int32_t> handles;
            for (int i = 0; i < kPerProcess; ++i) {
                std::int32_t h = -1;
                // These clients connect but don't log in. A failed one is left out of the count,
                // which shows in the parent's total.
                if (CreateDbHandler(&h) == 0 && Connect(h, server.Address().c_str()) == 0) handles.push_back(h);
            }
            const int connected = static_cast<int>(handles.size());
            char go;
            // Reports, then holds its connections open until the parent writes a byte. If the
            // parent dies, the read returns 0, which is not an error here, and the child still
            // frees its handles and leaves.
            if (::write(report[1], &connected, sizeof connected) != sizeof connected ||
                ::read(release[0], &go, 1) < 0) {
                ::_exit(1);
            }
            for (std::int32_t h : handles) FreeDbHandler(h);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(release[0]);
        children.push_back(child);
        reports.push_back(report[0]);
        releases.push_back(release[1]);
    }
    int total = 0;
    for (int p = 0; p < kProcesses; ++p) {
        int connected = 0;
        // Blocks until that child has tried all its connections, so after this loop all four are
        // done and still holding theirs.
        ASSERT_EQ(::read(reports[p], &connected, sizeof connected), static_cast<ssize_t>(sizeof connected));
        total += connected;
    }
    EXPECT_EQ(total, kProcesses * kPerProcess);
    // With all of them connected, a client logs in and is served at once.
    std::int32_t handle = LoggedIn(server);
    ASSERT_GE(handle, 0);
    char statistic[EngineStatisticBufferSize] = {};
    ASSERT_EQ(EngineStatistic(handle, 0, 0, statistic), 0);
    const char* connections = std::strstr(statistic, "connections=");
    ASSERT_NE(connections, nullptr);
    // The 12 skips "connections=" to reach the number. The least expected is 4 * 250 + 1 = 1001,
    // the one being the client just logged in.
    EXPECT_GE(std::atoi(connections + 12), kProcesses * kPerProcess + 1);
    FreeDbHandler(handle);
    for (int p = 0; p < kProcesses; ++p) {
        // The children are let go only now, after the statistic was read; released earlier, they
        // would have closed the connections it is meant to count.
        ASSERT_EQ(::write(releases[p], "g", 1), 1);
        int status = 0;
        ::waitpid(children[p], &status, 0);
        EXPECT_EQ(status, 0);
        ::close(reports[p]);
        ::close(releases[p]);
    }
}
#endif

}  // namespace

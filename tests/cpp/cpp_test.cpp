// The C++ interface (zurireziz.hpp) over the shipped library, against the
// development server: its results are those the C calls give, its failures
// carry their code and name, it owns what the library hands out (the
// sanitizer builds report any block left behind) and a moved-from handle is
// harmless.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dev_server.h"
#include "stand_in_server.h"
#include "zurireziz.hpp"

namespace {

namespace zr = zurireziz;
using zrtest::DevServer;

// A name of this run's own, so that runs sharing one server never meet.
std::string Unique(const char* stem) {
    // With process id 123456 the third call for "db" gives "db23456c3". The letter keeps the two
    // numbers apart: without it, 1 then 23 and 12 then 3 would both read 123. The counter has no
    // lock, so call this from the main thread, as the thread test does before it starts its
    // workers.
    static int counter = 0;
    return std::string(stem) + std::to_string(zrtest::TestProcessId() % 100000) + "c" + std::to_string(++counter);
}

// The texts are the user, the program, the password and the group, with no address. The server
// gives three of them back in the status record as login1, login2 and login4, which the block
// login test checks.
zr::Credentials Account(const char* password = DevServer::Password()) {
    return {DevServer::User(), "cpp_tests", password, "cpp"};
}

// A record of the default key length: 8 key bytes, then the rest.
std::vector<std::uint8_t> Record(const std::string& key, const std::string& rest) {
    // A longer key is cut to 8 bytes and a shorter one filled with zero bytes, so the rest starts
    // at offset 8 whatever the key: "bbb" with "2" gives bbb, five zero bytes and 2, nine bytes in
    // all.
    std::string record = key.substr(0, 8);
    record.resize(8, '\0');
    record += rest;
    return std::vector<std::uint8_t>(record.begin(), record.end());
}

// Takes three bytes with no regard to length, so the record must hold at least three and the
// tests' keys differ within their first three letters.
std::string Key(const void* record) { return std::string(static_cast<const char*>(record), 3); }

// The result's failure, thrown: the code, its name and the call it carries.
template <class T>
void ExpectThrows(zr::Result<T>& result, zr::Code code, const char* call) {
    // The call name can be read from the result itself, before anything is thrown. The checks in
    // the handler then want the same name from the exception.
    EXPECT_STREQ(result.call(), call);
    try {
        (void)result.value();
        // Reached when value() did not throw, which would otherwise let the test pass without a
        // single check of the error.
        ADD_FAILURE() << "no Error for " << code;
    } catch (const zr::Error& error) {
        EXPECT_EQ(error.code(), code);
        EXPECT_STREQ(error.name(), zr::NameOf(code));
        EXPECT_STREQ(error.call(), call);
        // The message is the call, a colon and the description, such as "FindRec: ServerNotFound
        // (30006)".
        EXPECT_EQ(error.what(), std::string(call) + ": " + zr::Describe(code));
    }
}

// Gives each test a connected handle that is already logged in. The server is declared before the
// handle, so the handle is destroyed first and can still say goodbye to a server that is there.
class Cpp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.Running()) << "no development server";
        zr::Result<zr::Handle> opened = zr::Handle::Open(server.Address());
        // Checked before value() is taken, because value() throws on a failed result and the test
        // would then end in an exception in place of this message.
        ASSERT_TRUE(opened) << opened.code();
        db = std::move(opened).value();
        const zr::Result<void> login = db.Login(Account());
        ASSERT_TRUE(login) << zr::Describe(login.code());
    }

    DevServer server;
    zr::Handle db;
};

TEST_F(Cpp, AHandleFreesItsNumberOnceAndAMovedFromOneIsHarmless) {
    // Kept outside the block so that the number can be tried with the C calls after its owners are
    // gone.
    std::int32_t number = -1;
    {
        zr::Handle first(server.Address());  // created and connected
        number = first.get();
        ASSERT_GE(number, 0);
        // The number passes to second and first is left holding none. One owner at a time is what
        // lets the destructors free the number once.
        zr::Handle second = std::move(first);
        EXPECT_EQ(second.get(), number);
        EXPECT_FALSE(first);
        // The moved-from handle names no handle: each call is refused as the
        // C calls refuse a number that is none, and its end frees nothing.
        zr::Result<std::int32_t> time = first.GetServerTime();
        EXPECT_EQ(time.code(), ResultBadHandle);
        EXPECT_STREQ(time.name(), "ResultBadHandle");
        EXPECT_EQ(first.FindBlob(1).code(), ResultBadHandle);
        EXPECT_EQ(first.Free().code(), ResultBadHandle);
        EXPECT_TRUE(second.GetServerTime());

        // Moved onto a live handle, it frees that one first.
        zr::Handle third = zr::Handle::Open(server.Address()).value();
        const std::int32_t replaced = third.get();
        // Move assignment has two duties: free the number third held, then take over the one from
        // second. The C calls below check both, since the replaced number is refused while the
        // moved one still answers.
        third = std::move(second);
        std::int32_t now = 0;
        EXPECT_EQ(GetServerTime(replaced, &now), ResultBadHandle);
        EXPECT_EQ(GetServerTime(number, &now), ResultOk);

        // Given up and taken back, as any number from the C calls.
        zr::Handle adopted = zr::Handle::Adopt(third.release());
        EXPECT_EQ(GetServerTime(number, &now), ResultOk);
        EXPECT_EQ(adopted.get(), number);
    }
    std::int32_t now = 0;
    EXPECT_EQ(GetServerTime(number, &now), ResultBadHandle);  // freed when its owner went

    // Free says what the goodbye answered: a handle never connected gets
    // ResultNotConnected, as from FreeDbHandler.
    zr::Handle unconnected = zr::Handle::Create().value();
    EXPECT_EQ(unconnected.Free().code(), ResultNotConnected);
    // Free lets go of the number even when the goodbye fails, so the handle is empty here although
    // the line above got an error.
    EXPECT_FALSE(unconnected);
}

TEST_F(Cpp, FailuresCarryTheCodesOfTheCCalls) {
    const std::int32_t h = db.get();
    // Shared by the last two rows, which need a handle that is not connected. The failed Connect
    // in the first of them leaves it so for the second.
    const zr::Handle fresh = zr::Handle::Create().value();  // not connected
    std::int32_t word = 0;
    std::uint32_t size = 0;
    void* block = nullptr;
    // Each row: the C call, then the C++ one in the same state.
    struct Row {
        const char* name;
        std::function<std::int32_t()> c;
        std::function<zr::Code()> cpp;
    };
    // A row passes the same arguments through both interfaces and expects a failure. The two calls
    // of a row can run one after the other because a refused call leaves the state as it was.
    const std::vector<Row> rows = {
        {"a blob that is not there", [&] { return FindBlob(h, 0x7fffff00, &size, &block); },
         [&] { return db.FindBlob(0x7fffff00).code(); }},
        {"SQL on the server's tables", [&] { return SqlOperation(h, "SELECT * FROM zr_accounts", 0); },
         [&] { return db.SqlOperation("SELECT * FROM zr_accounts").code(); }},
        {"a database number out of range", [&] { return OpenDb(h, 99); }, [&] { return db.OpenDb(99).code(); }},
        {"a counter without a name", [&] { return GetNextId(h, "", &word); }, [&] { return db.GetNextId("").code(); }},
        {"a database not open", [&] { return GetCount(h, 24, 0, &word); }, [&] { return db.GetCount(24).code(); }},
        {"a null text", [&] { return OpenBlob(h, 20, nullptr); },
         [&] { return db.OpenBlob(20, static_cast<const char*>(nullptr)).code(); }},
        {"an address without a port", [&] { return Connect(fresh.get(), "host:"); },
         [&] { return fresh.Connect("host:").code(); }},
        {"a call before connecting", [&] { return GetServerTime(fresh.get(), &word); },
         [&] { return fresh.GetServerTime().code(); }},
    };
    for (const Row& row : rows) {
        const std::int32_t expected = row.c();
        // Without this check a row in which both calls succeed would pass as well, and would say
        // nothing about failures.
        EXPECT_NE(expected, ResultOk) << row.name;
        EXPECT_EQ(row.cpp(), expected) << row.name;
    }
    // The refused FindBlob handed out no block, so there is nothing to free.
    EXPECT_EQ(block, nullptr);

    // Thrown, with the code and its name.
    zr::Result<zr::Bytes> missing = db.FindBlob(0x7fffff00);
    ExpectThrows(missing, ServerNotFound, "FindBlob");
    // Reaching through a failed result with * or -> throws just as value() does.
    EXPECT_THROW((void)*missing, zr::Error);
    EXPECT_THROW((void)missing->size(), zr::Error);
    zr::Result<void> denied = db.SqlOperation("DROP TABLE zr_accounts");
    ExpectThrows(denied, ServerDenied, "SqlOperation");
    // value_or is the way to take a result without a throw: the failed one yields the empty Bytes
    // given as the fallback.
    EXPECT_EQ(std::move(missing).value_or(zr::Bytes()).size(), 0u);
    try {
        zr::Handle refused("127.0.0.1:1");
        ADD_FAILURE() << "connected to port 1";
    } catch (const zr::Error& error) {
        // The expected code comes from the C call to the same address, so this holds whatever
        // socket error the machine gives for port 1.
        std::int32_t c = -1;
        ASSERT_EQ(CreateDbHandler(&c), 0);
        EXPECT_EQ(error.code(), Connect(c, "127.0.0.1:1"));
        FreeDbHandler(c);
        // rfind with position 0 can match at the very start alone, so a result of 0 means that the
        // name begins with WSAE.
        EXPECT_EQ(std::string(error.name()).rfind("WSAE", 0), 0u) << error.what();
    }
    // A status the header does not name (another server's) keeps its code.
    const zr::Error other(31234);
    EXPECT_EQ(other.code(), 31234);
    EXPECT_STREQ(other.name(), "");
    EXPECT_STREQ(other.what(), "result 31234");
}

TEST_F(Cpp, TheBlockLoginRefusesWhatTheCLoginRefuses) {
    zr::Handle other = zr::Handle::Create().value();
    const std::string tooLong(32, 'u');
    // The expected code is asked of the C login for each password and not written down, so the two
    // refusals may differ. The C side gets a new handle each time, while other goes through both
    // refusals and must still be able to log in afterwards.
    for (const char* password : {"not-the-password", tooLong.c_str()}) {
        zr::Credentials credentials = Account(password);
        credentials.address = server.Address();
        UserParams block = zr::MakeUserParams(credentials);
        zr::Handle c = zr::Handle::Create().value();
        const std::int32_t expected = InitUserEx(c.get(), &block);
        EXPECT_NE(expected, ResultOk);
        EXPECT_EQ(other.Login(credentials).code(), expected) << password;
    }
    // The handle connects to the block's address when it is not yet, and
    // the server keeps the texts: the same record through both.
    zr::Credentials credentials = Account();
    credentials.address = server.Address();
    ASSERT_TRUE(other.Login(credentials));
    const StatusRecord own = other.GetUserInfo().value();
    StatusRecord viaC = {};
    ASSERT_EQ(GetUserInfo(other.get(), &viaC), 0);
    // Both records describe the same session, so the whole structures are compared and not just
    // the texts checked below.
    EXPECT_EQ(std::memcmp(&own, &viaC, sizeof own), 0);
    EXPECT_STREQ(own.login1, DevServer::User());
    EXPECT_STREQ(own.login2, "cpp_tests");
    EXPECT_STREQ(own.login4, "cpp");
    const zr::Bytes statuses = db.GetStatuses().value();
    bool listed = false;
    // The list is read through db, while the id looked for belongs to other: a client sees the
    // sessions of other connections too.
    for (const StatusRecord& record : statuses.as<StatusRecord>()) listed |= record.connectionId == own.connectionId;
    EXPECT_TRUE(listed);
}

TEST_F(Cpp, TheStringLoginOwnsTheDefaultHandle) {
    // Finds the number that the next created handle will get. It works because a freed number is
    // given out again, lowest first, and Remote must then arrive at the same one.
    std::int32_t lowest = -1;
    ASSERT_EQ(CreateDbHandler(&lowest), 0);
    ASSERT_EQ(FreeDbHandler(lowest), ResultNotConnected);
    {
        zr::Handle remote = zr::Handle::Remote("s", server.Address()).value();
        EXPECT_EQ(remote.get(), lowest);
        // The order matters. After a refused login the mode call must be told that nobody is
        // logged in; after the right login the same call must succeed, and the parameter read back
        // shows the mode that was set.
        EXPECT_EQ(remote.InitUser(DevServer::User(), "strings", "not-the-password", "cpp").code(), ServerLoginFailed);
        EXPECT_EQ(remote.SetOpenMode("s", 1, 1, "text", 0).code(), ServerNotLoggedIn);
        ASSERT_TRUE(remote.InitUser(DevServer::User(), "strings", DevServer::Password(), "cpp"));
        ASSERT_TRUE(remote.SetOpenMode("s", 1, 1, "text", 0));
        EXPECT_STREQ(remote.GetUserInfo().value().login2, "strings");
        EXPECT_STREQ(remote.GetServerParam("session.openmode").value().c_str(), "s");
    }
    // A Handle that holds none is refused there too: it does not log in, nor
    // set the mode of, the default handle that another Handle owns.
    {
        // The block above has freed the default handle, so this one starts without a login.
        zr::Handle remote = zr::Handle::Remote("s", server.Address()).value();
        const zr::Handle none;
        EXPECT_EQ(none.InitUser(DevServer::User(), "strings", DevServer::Password(), "cpp").code(), ResultBadHandle);
        EXPECT_EQ(none.SetOpenMode("s", 1, 1, "text", 0).code(), ResultBadHandle);
        // Still not logged in, although the empty handle was given a valid user and password two
        // calls earlier. Had that login reached the default handle, this would succeed.
        EXPECT_EQ(remote.SetOpenMode("s", 1, 1, "text", 0).code(), ServerNotLoggedIn);
    }
    // Gone with its owner; and one that could not connect leaves none behind.
    std::int32_t now = 0;
    EXPECT_EQ(GetServerTime(lowest, &now), ResultBadHandle);
    zr::Result<zr::Handle> refused = zr::Handle::Remote("s", "127.0.0.1:1");
    // A failed Remote must give its number back. The next created handle getting the same lowest
    // number is the proof.
    EXPECT_LT(refused.code(), -20000);
    std::int32_t next = -1;
    ASSERT_EQ(CreateDbHandler(&next), 0);
    EXPECT_EQ(next, lowest);
    FreeDbHandler(next);
}

TEST_F(Cpp, BytesStayWholeThroughMovesAndNoDataHoldsNoBlock) {
    const std::int32_t number = db.NewBlob(std::string("four")).value();
    zr::Bytes first = db.FindBlob(number).value();
    ASSERT_EQ(first.size(), 4u);
    // Moved on, the block leaves the moved-from Bytes empty, its size too.
    zr::Bytes second = std::move(first);
    // The bytes have gone over to second. first must forget its size along with its pointer, or
    // begin() and end() would still span a block it no longer owns.
    EXPECT_EQ(second.str(), "four");
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(first.begin(), first.end());
    zr::Bytes third = db.FindBlob(number).value();
    third = std::move(second);  // third's own block goes back first
    EXPECT_EQ(third.str(), "four");
    EXPECT_EQ(second.size(), 0u);
    // Viewing an empty Bytes as records gives an empty range, not an access through a null
    // pointer.
    EXPECT_TRUE(second.as<StatusRecord>().empty());
    // Starts as a failure and is then given a value by move, so the assignment has to change the
    // result from one state to the other and still move the two Bytes inside the record.
    zr::Result<zr::SplitRecord> later = zr::Failed{ServerEndOfData};
    zr::SplitRecord split{std::move(third), zr::Bytes()};
    later = std::move(split);
    EXPECT_EQ(later->key.str(), "four");
    EXPECT_EQ(split.key.size(), 0u);

    // A reply without data gives an empty Bytes with no block.
    const std::int32_t empty = db.NewBlob(zr::ConstBuffer()).value();
    // A query that succeeds but has no rows, which is what makes the row data below empty.
    ASSERT_TRUE(db.SqlOperation("SELECT 1 WHERE 0"));
    ASSERT_TRUE(db.OpenDbExA(1, Unique("db"), 1));
    // A record of exactly the 8 key bytes. Splitting it at 8 leaves an empty rest, and splitting
    // at 0 leaves an empty key, so both halves of a SplitRecord get their turn at being empty.
    std::vector<std::uint8_t> keyOnly = Record("key", "");
    ASSERT_TRUE(db.NewRec(1, 0, keyOnly));
    const zr::Bytes blob = db.FindBlob(empty).value();
    const zr::SqlResult rows = db.SqlGetResult().value();
    const zr::SplitRecord record = db.FirstRecEx(1, 0, 8).value();
    const zr::SplitRecord noKey = db.LastRecEx(1, 0, 0).value();
    // Four different calls must agree that no data means a null pointer and size 0, so that
    // callers need one test for it.
    for (const zr::Bytes* reply : {&blob, &rows.rows, &record.rest, &noKey.key}) {
        EXPECT_TRUE(reply->empty());
        EXPECT_EQ(reply->data(), nullptr);
    }
}

TEST_F(Cpp, RecordsAreWrittenFoundAndWalkedAsByTheCCalls) {
    ASSERT_TRUE(db.OpenDbExA(1, Unique("db"), 1));
    // Written out of order, so that the walks below show the order of the keys and not that of the
    // writes.
    for (const char* key : {"bbb", "aaa", "ccc"}) {
        std::vector<std::uint8_t> record = Record(key, std::string("value of ") + key);
        ASSERT_TRUE(db.NewRec(1, 0, record)) << key;
    }
    std::vector<std::uint8_t> duplicate = Record("aaa", "again");
    // The key alone decides: the rest differs from the stored record and the write is still
    // refused.
    EXPECT_EQ(db.NewRec(1, 0, duplicate).code(), ServerExists);

    // Found by key, copied back over the caller's buffer.
    std::vector<std::uint8_t> probe = Record("bbb", std::string(12, '\0'));
    ASSERT_TRUE(db.FindRec(1, 0, probe));
    EXPECT_EQ(probe, Record("bbb", "value of bbb"));

    // Walked both ways, each record in a block of its own; the C walk gives
    // the same records.
    std::vector<std::string> forward, backward, viaC;
    // The loop ends when a step fails, since the result is also the condition. Each new result
    // replaces the one before it and frees that record's block.
    for (zr::Result<zr::Block> r = db.FirstRec(1); r; r = db.NextRec(1)) forward.push_back(Key(r->get()));
    // Stepping once more past the end gives the same answer again, which tells a walk that reached
    // its end from one that was cut off by another failure.
    EXPECT_EQ(db.NextRec(1).code(), ServerEndOfData);
    for (zr::Result<zr::Block> r = db.LastRec(1); r; r = db.PrevRec(1)) backward.push_back(Key(r->get()));
    void* block = nullptr;
    // The C walk hands out a block per record, which the caller must free with FreePtr before the
    // pointer is overwritten by the next step.
    for (std::int32_t r = FirstRec(db.get(), 1, 0, 0, &block); r == 0; r = NextRec(db.get(), 1, 0, 0, &block)) {
        viaC.push_back(Key(block));
        FreePtr(block);
    }
    EXPECT_EQ(forward, (std::vector<std::string>{"aaa", "bbb", "ccc"}));
    EXPECT_EQ(backward, (std::vector<std::string>{"ccc", "bbb", "aaa"}));
    EXPECT_EQ(viaC, forward);

    // Split at the key; all of them as one list, as the C call lists them.
    const zr::SplitRecord last = db.LastRecEx(1, 0, 8).value();
    // The key half keeps its zero bytes: all 8 are there, not just the three letters.
    EXPECT_EQ(std::vector<std::uint8_t>(last.key.begin(), last.key.end()), Record("ccc", ""));
    EXPECT_EQ(last.rest.str(), "value of ccc");
    const zr::Bytes all = db.GetAllRec(1).value();
    std::uint32_t size = 0;
    ASSERT_EQ(GetAllRec(db.get(), 1, 0, &size, &block), 0);
    // Compared with an explicit size, because the keys contain zero bytes at which a C string
    // would end.
    EXPECT_EQ(all.view(), std::string(static_cast<const char*>(block), size));
    FreePtr(block);

    // Written over, deleted, counted.
    std::vector<std::uint8_t> changed = Record("aaa", "new value");
    // The new record is three bytes shorter than the old one. Reading back exactly "new value"
    // shows that nothing of "value of aaa" remains behind it.
    ASSERT_TRUE(db.ModRec(1, 0, changed));
    std::vector<std::uint8_t> key = Record("aaa", "");
    const zr::Result<zr::Bytes> rest = db.FindRecEx(1, 0, key);
    EXPECT_EQ(rest->str(), "new value");
    ASSERT_TRUE(db.DelRec(1, 0, changed));
    // Three written, one deleted; the refused duplicate did not count.
    EXPECT_EQ(db.GetCount(1).value(), 2);
    // The same buffer, whose key no longer exists.
    EXPECT_EQ(db.FindRec(1, 0, changed).code(), ServerNotFound);
}

TEST_F(Cpp, BlobsComeBackWholeAndThroughStreams) {
    std::vector<std::uint8_t> blob(3u << 20);
    // The first term repeats after 256 bytes; the second adds one for each 4096. Bytes 0 and 256
    // are both 0, but byte 4096 is 1, so a lost or swapped page shows. The pattern as a whole
    // comes round after 1 MiB, which the pieces of 1000000 bytes below do not line up with.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
    const std::int32_t number = db.NewBlob(blob).value();
    const zr::Bytes found = db.FindBlob(number).value();
    ASSERT_EQ(found.size(), blob.size());
    EXPECT_EQ(std::memcmp(found.data(), blob.data(), blob.size()), 0);

    // Through a stream, in pieces, read back in the server's pieces.
    const std::int32_t stream = db.CreateBlobStream(13).value();
    // The blob has 3145728 bytes: three full pieces and one of 145728. The last write must be cut
    // to what is left or it would read past the end of the vector.
    for (std::size_t at = 0; at < blob.size(); at += 1000000) {
        const std::size_t piece = blob.size() - at < 1000000 ? blob.size() - at : 1000000;
        ASSERT_TRUE(db.WriteBlobStream(stream, zr::ConstBuffer(blob.data() + at, piece)));
    }
    // The stream is closed for writing first; reading then goes through a second stream opened on
    // the number of the first.
    ASSERT_TRUE(db.CloseBlobStream(stream));
    const std::int32_t reader = db.CreateBlobStream(13, stream).value();
    std::vector<std::uint8_t> back;
    zr::Result<zr::Bytes> piece = db.ReadBlobStream(reader);
    // The pieces are as long as the server makes them, so the loop appends what comes and relies
    // on a failing read to stop it.
    for (; piece; piece = db.ReadBlobStream(reader)) back.insert(back.end(), piece->begin(), piece->end());
    // Makes sure the loop stopped because the data ended. After another failure the code here
    // would differ.
    EXPECT_EQ(piece.code(), ServerEndOfData);
    EXPECT_TRUE(back == blob);
    EXPECT_TRUE(db.DestroyBlobStream(reader));

    ASSERT_TRUE(db.DelBlob(number));
    std::uint32_t size = 0;
    void* block = nullptr;
    // Asks both interfaces for the deleted blob, then pins the code down, so the two cannot agree
    // on a wrong answer.
    EXPECT_EQ(db.FindBlob(number).code(), FindBlob(db.get(), number, &size, &block));
    EXPECT_EQ(db.FindBlob(number).code(), ServerNotFound);

    // A package's output, and none.
    ASSERT_TRUE(db.OpenExtPackage("text"));
    EXPECT_EQ(db.CallExtFnc("text", "upper", "shout").value().str(), "SHOUT");
    const zr::Bytes none = db.CallExtFnc("text", "upper").value();
    // A package that answers without output gives the same empty Bytes as the calls without data:
    // no bytes and no block.
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.data(), nullptr);
}

TEST_F(Cpp, SqlResultsAndCursorsMatchTheCCalls) {
    const std::string table = Unique("t");
    ASSERT_TRUE(db.SqlOperation("CREATE TABLE " + table + "(a INTEGER, b TEXT)"));
    ASSERT_TRUE(db.SqlOperation("INSERT INTO " + table + " VALUES (1, 'one'), (2, 'two'), (3, 'three')"));
    // After a statement that returns no rows the result text is a line with the number of changed
    // rows.
    EXPECT_EQ(db.SqlGetResultText().value().str(), "(3 changes)\n");
    ASSERT_TRUE(db.SqlOperation("SELECT a, b FROM " + table + " ORDER BY a"));

    const zr::SqlResult result = db.SqlGetResult().value();
    // Column names are separated by tabs and have no newline after them, while each row ends in
    // one.
    EXPECT_STREQ(result.columns.c_str(), "a\tb");
    EXPECT_EQ(result.rows.str(), "1\tone\n2\ttwo\n3\tthree\n");
    void* data = nullptr;
    std::int32_t length = 0;
    char* text = nullptr;
    // The C call hands out two blocks, rows and column names, and both must be freed. The rows
    // come with a length; the names end with a zero byte.
    ASSERT_EQ(SqlGetResult(db.get(), 0, 0, &data, &length, &text), 0);
    EXPECT_EQ(result.columns.view(), text);
    EXPECT_EQ(result.rows.view(), std::string(static_cast<const char*>(data), static_cast<std::size_t>(length)));
    FreePtr(data);
    FreePtr(text);
    void* whole = nullptr;
    ASSERT_EQ(SqlGetResultText(db.get(), &whole), 0);
    // Reading leaves the result in place: the same SELECT is read here for the fourth time, and
    // the cursor below is made from it as well.
    EXPECT_EQ(db.SqlGetResultText().value().str(), static_cast<const char*>(whole));
    FreePtr(whole);

    // A cursor from the second row, two rows a fetch; a bookmark takes it
    // back.
    const std::int32_t cursor = db.CursorCreate(1, 2).value();
    // Taken before the first fetch, so it remembers row 2. Going back to it makes the fetch give
    // rows 2 and 3 again, after the cursor had already reported its end.
    const std::int32_t mark = db.BookmarkCreate(cursor).value();
    EXPECT_STREQ(zr::Text(db.CursorOperation(cursor, 0).value()).c_str(), "2\ttwo\n3\tthree\n");
    EXPECT_EQ(db.CursorOperation(cursor, 0).code(), ServerEndOfData);
    ASSERT_TRUE(db.BookmarkOperation(mark, 0));
    EXPECT_STREQ(zr::Text(db.CursorOperation(cursor, 0).value()).c_str(), "2\ttwo\n3\tthree\n");
    ASSERT_TRUE(db.BookmarkDrop(mark));
    ASSERT_TRUE(db.CursorDrop(cursor));
    void* rows = nullptr;
    EXPECT_EQ(db.CursorOperation(cursor, 0).code(), CursorOperation(db.get(), cursor, 0, 0, &rows));
    EXPECT_EQ(db.CursorOperation(cursor, 0).code(), ServerNotFound);

    // Anything else through the handle's number.
    EXPECT_TRUE(zr::Check(WriteDbLog(db.get(), 1, 2, "cpp_tests", "done")));
    EXPECT_EQ(zr::Check(CursorDrop(db.get(), cursor)).code(), ServerNotFound);
}


// Four bytes of a little-endian i32.
std::string Word32(std::int32_t value) {
    std::string bytes(4, '\0');
    // The lowest byte goes first: 258 becomes 2, 1, 0, 0. The mask keeps one byte of the shifted
    // value, so negative numbers come out as their two's complement bytes.
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    return bytes;
}
std::int32_t ReadWord32(const std::uint8_t* bytes) {
    // The bytes are widened to unsigned before the shift, because a last byte of 128 or more
    // shifted by 24 would not fit a signed int. The caller must supply four readable bytes.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                                     static_cast<std::uint32_t>(bytes[2]) << 16 |
                                     static_cast<std::uint32_t>(bytes[3]) << 24);
}
// A list entry: its count, then its bytes.
std::string Entry(const std::string& bytes) { return Word32(static_cast<std::int32_t>(bytes.size())) + bytes; }

std::vector<std::string> Entries(const zr::Bytes& list) {
    std::vector<std::string> entries;
    // Copies the entries, as the views point into the list and the result may outlive it. The walk
    // here is the throwing kind, so a list with a bad count ends in an exception and not in a
    // short vector.
    for (std::string_view entry : list.entries()) entries.emplace_back(entry);
    return entries;
}

TEST(CppErrors, EachCodeHasItsCategoryAndItsExceptionClass) {
    struct Case {
        zr::Code code;
        zr::Category category;
    };
    // One line or more for each category. 31234 has no name in the header and still counts as a
    // server refusal, while the two negative codes are socket and resolver errors and count as
    // connection failures.
    const Case cases[] = {
        {ResultNotConnected, zr::Category::Connection},  {ResultPeerClosed, zr::Category::Connection},
        {-20061, zr::Category::Connection},              {-21001, zr::Category::Connection},
        {ResultVersionMismatch, zr::Category::Connection}, {ServerNotFound, zr::Category::Server},
        {ServerEndOfData, zr::Category::Server},         {31234, zr::Category::Server},
        {ResultBadHandle, zr::Category::Argument},       {ResultBadArgument, zr::Category::Argument},
        {ResultBadLength, zr::Category::Argument},       {ResultBadAddress, zr::Category::Argument},
        {ResultNameTooLong, zr::Category::Argument},     {ResultNameMissing, zr::Category::Argument},
        {ResultNoMemory, zr::Category::Memory},          {ResultBusy, zr::Category::Busy},
        {ResultNoFreeHandle, zr::Category::Other},       {ResultNotSupported, zr::Category::Other},
        {ResultOk, zr::Category::None},
    };
    for (const Case& c : cases) {
        // CategoryOf and the five predicates must tell the same story for a code. For the codes in
        // Other or None this means that all five say no.
        EXPECT_EQ(zr::CategoryOf(c.code), c.category) << c.code;
        EXPECT_EQ(zr::IsConnectionError(c.code), c.category == zr::Category::Connection) << c.code;
        EXPECT_EQ(zr::IsServerRefusal(c.code), c.category == zr::Category::Server) << c.code;
        EXPECT_EQ(zr::IsArgumentError(c.code), c.category == zr::Category::Argument) << c.code;
        EXPECT_EQ(zr::IsMemoryError(c.code), c.category == zr::Category::Memory) << c.code;
        EXPECT_EQ(zr::IsBusy(c.code), c.category == zr::Category::Busy) << c.code;
        // A success has nothing to throw, so the rest of the loop is for failures.
        if (c.code == ResultOk) continue;
        const zr::Result<void> failed = zr::Failed{c.code, "FindRec"};
        EXPECT_EQ(failed.category(), c.category);
        // Thrown as the class of its category, and as Error.
        bool caught = false;
        // The handlers for the derived classes come first and the one for Error last, because the
        // first handler that matches is taken and Error would match them all. A code of the
        // category Other has no class of its own and must arrive as a plain Error.
        try {
            failed.value();
        } catch (const zr::ConnectionError&) {
            caught = c.category == zr::Category::Connection;
        } catch (const zr::ServerRefusal&) {
            caught = c.category == zr::Category::Server;
        } catch (const zr::ArgumentError&) {
            caught = c.category == zr::Category::Argument;
        } catch (const zr::MemoryError&) {
            caught = c.category == zr::Category::Memory;
        } catch (const zr::BusyError&) {
            caught = c.category == zr::Category::Busy;
        } catch (const zr::Error& e) {
            caught = c.category == zr::Category::Other && e.category() == zr::Category::Other;
        }
        EXPECT_TRUE(caught) << c.code;
    }
    // The four forms of a failure: with a call and a name, with a call and no name, with a name
    // and no call, and a result made by Check that keeps the call it was told.
    EXPECT_STREQ(zr::Error(ServerNotFound, "FindRec").what(), "FindRec: ServerNotFound (30006)");
    EXPECT_STREQ(zr::Error(31234, "FindRec").what(), "FindRec: result 31234");
    EXPECT_STREQ(zr::Error(ServerNotFound).what(), "ServerNotFound (30006)");
    EXPECT_STREQ(zr::Check(ServerDenied, "WriteDbLog").call(), "WriteDbLog");
}

TEST_F(Cpp, FailuresFromTheServerAndTheLibrarySayWhichCallAndWhatKind) {
    // Holds no handle, so a call through it fails in the library and not at the server.
    const zr::Handle none;
    zr::Result<zr::Bytes> missing = db.FindBlob(0x7fffff00);
    zr::Result<void> outOfRange = db.OpenDb(99);
    zr::Result<void> nullText = db.OpenBlob(20, static_cast<const char*>(nullptr));
    zr::Result<std::int32_t> noHandle = none.GetCount(1);
    ExpectThrows(missing, ServerNotFound, "FindBlob");
    ExpectThrows(outOfRange, ResultBadArgument, "OpenDb");
    // The null text comes back as ResultNoMemory, the code the C call gives, which is why it is a
    // MemoryError further down and not an ArgumentError.
    ExpectThrows(nullText, ResultNoMemory, "OpenBlob");
    ExpectThrows(noHandle, ResultBadHandle, "GetCount");
    EXPECT_THROW(missing.value(), zr::ServerRefusal);
    EXPECT_THROW(outOfRange.value(), zr::ArgumentError);
    EXPECT_THROW(nullText.value(), zr::MemoryError);
    // The constructor connects by itself, and the exception must name Connect as the call that
    // failed, since the caller wrote no such call.
    try {
        zr::Handle refused("127.0.0.1:1");
        ADD_FAILURE() << "connected to port 1";
    } catch (const zr::ConnectionError& error) {
        EXPECT_STREQ(error.call(), "Connect");
        EXPECT_EQ(std::string(error.what()).rfind("Connect: WSAE", 0), 0u) << error.what();
    }
    // A connection the server closed.
    zr::Handle victim = zr::Handle::Open(server.Address()).value();
    // The victim has to be logged in: KillUser finds its target by the status record that
    // GetUserInfo returns.
    ASSERT_TRUE(victim.Login(Account()));
    ASSERT_TRUE(db.KillUser(victim.GetUserInfo().value()));
    zr::Result<std::int32_t> after = victim.GetServerTime();
    // The reply to KillUser may come before the victim's connection is really gone, so a few calls
    // may still succeed. The loop stops at the first failure and gives up after 50 more tries,
    // when the check below fails.
    for (int i = 0; i < 50 && after; ++i) after = victim.GetServerTime();
    EXPECT_TRUE(zr::IsConnectionError(after.code())) << zr::Describe(after.code());
    EXPECT_STREQ(after.call(), "GetServerTime");
}

// Every entry point the earlier tests do not reach, once each against the
// development server, with what it gives.
TEST_F(Cpp, EveryEntryPointHasATypedCall) {
    // A group of this test's own: DropDatabase removes the other clients of
    // the caller's group.
    const std::string group = Unique("g");
    // This handle logs in separately under a group of its own, while db stays in the group "cpp".
    // The database dropped at the end therefore does not cost the fixture its connection.
    zr::Handle admin = zr::Handle::Open(server.Address()).value();
    ASSERT_TRUE(admin.Login({DevServer::User(), "cpp_tests", DevServer::Password(), group}));
    const std::string name = Unique("typed");
    const std::int32_t n = 2;
    // The text "4" is the key length, which fits the keys k001 to k009; the descriptor read near
    // the end starts with the same 4.
    ASSERT_TRUE(admin.CreateDatabase(name, "4", "typed calls"));
    EXPECT_EQ(admin.CreateDatabase(name, "4", "again").code(), ServerExists);
    ASSERT_TRUE(admin.OpenDbEx(n, name));

    // The older names of the write calls.
    std::string record = "k001" + Word32(1);
    ASSERT_TRUE(admin.New(n, 0, record));
    EXPECT_EQ(admin.New(n, 0, record).code(), ServerExists);
    for (const char* key : {"k002", "k003", "k009"}) {
        // The value is the key's last digit, so k002 holds 2, k003 holds 3 and k009 holds 9. Later
        // checks count on the 2.
        std::string other = key + Word32(key[3] - '0');
        ASSERT_TRUE(admin.NewRec(n, 0, other)) << key;
    }
    std::string changed = "k009" + Word32(90);
    ASSERT_TRUE(admin.Modify(n, 0, changed));
    // Removes k009 again, which leaves k001 to k003 as the records that the counts and lists below
    // expect.
    ASSERT_TRUE(admin.Delete(n, 0, changed));
    EXPECT_EQ(admin.Delete(n, 0, changed).code(), ServerNotFound);

    // Counts and key lists, which share their shapes.
    EXPECT_EQ(admin.GetConditionedCount(n, "k001", "k002").value(), 2);
    // The two bounds must have the same length; four bytes against three is refused as a bad
    // argument.
    EXPECT_EQ(admin.GetConditionedCount(n, "k001", "k02").code(), ResultBadArgument);
    using Keys = std::vector<std::string>;
    const Keys all = {"k001", "k002", "k003"};
    struct ListCase {
        const char* call;
        zr::Result<zr::Bytes> list;
        Keys keys;
    };
    // The initializers run in the order written, so all eight calls are made here and the loop
    // only looks at what they gave. The prefix k00 fits the three keys. FindGreater and FindLess
    // leave out the key they are given, FindBetween keeps both, and the limits of 2 and 1 cut the
    // list from its end.
    ListCase lists[] = {
        {"FindList", admin.FindList("k00", n), all},
        {"Find", admin.Find("k00", n), all},
        {"FindListOr", admin.FindListOr("k00", n, 2), {"k001", "k002"}},
        {"FindGreater", admin.FindGreater("k001", n), {"k002", "k003"}},
        {"FindLess", admin.FindLess("k003", n), {"k001", "k002"}},
        {"FindBetween", admin.FindBetween(n, 0, "k002", "k003"), {"k002", "k003"}},
        {"GetList", admin.GetList(n), all},
        {"GetList at most 1", admin.GetList(n, 1), {"k001"}},
    };
    for (ListCase& c : lists) {
        // The list is taken with * in the next line, which would throw for a failed result, so a
        // failure is reported here with its call.
        ASSERT_TRUE(c.list) << c.call << ": " << zr::Describe(c.list.code());
        EXPECT_EQ(Entries(*c.list), c.keys) << c.call;
    }
    const zr::Bytes whole = admin.FindList("k001", n, 0, 1).value();  // whole records
    // With 1 as the last argument the entry is the record, key and value, and not the key alone as
    // in the cases above.
    EXPECT_EQ(Entries(whole), Keys{"k001" + Word32(1)});
    EXPECT_EQ(admin.FindBetween(n, 0, "k002", "k03").code(), ResultBadArgument);
    EXPECT_EQ(admin.DefineKey(n, 2).code(), ServerExists);  // "k0" for all: nothing changes

    // Fields and counters.
    std::string counted = "k002" + Word32(0);
    ASSERT_TRUE(admin.IncFld(n, 4, 5, counted));
    EXPECT_EQ(counted, "k002" + Word32(7));
    // The key takes bytes 0 to 3, so a field at offset 2 would change it.
    EXPECT_EQ(admin.IncFld(n, 2, 1, counted).code(), ServerMalformed);  // inside the key
    // Derived from the process id, because system fields live on in a shared server. For the same
    // reason the check is relative: adding 0 reads the present value, and adding 3 must give 3
    // more.
    const std::int32_t field = 100 + zrtest::TestProcessId() % 1000;
    const std::int32_t before = admin.IncSysFld(field, 0).value();
    EXPECT_EQ(admin.IncSysFld(field, 3).value(), before + 3);
    const std::int32_t area = 1000 + zrtest::TestProcessId() % 100000;
    const std::int32_t block = admin.WriteData(area, 200, std::string("data block")).value();
    EXPECT_EQ(admin.FindData(area, 200, block).value().str(), "data block");
    EXPECT_EQ(admin.FindData(area, -56, block, 4).value().str(), "data");  // 200 as a signed character
    // The block exists, but under the type 200 and not under 1.
    EXPECT_EQ(admin.FindData(area, 1, block).code(), ServerNotFound);

    // Locks on the current record, and as a list.
    std::string probe = "k001" + Word32(0);
    // LockRecord takes no key. It locks the record that this search has made the current one, so
    // the search must come first.
    ASSERT_TRUE(admin.FindRec(n, 0, probe));
    ASSERT_TRUE(admin.LockRecord(n));
    const StatusRecord self = admin.GetUserInfo().value();
    EXPECT_EQ(admin.WhoMadeLock(n).value().connectionId, self.connectionId);
    const zr::Bytes locks = admin.GetRecLocks().value();
    bool listed = false;
    // An entry starts with the connection id of the holder and ends with the key. The size is
    // tested first, so that reading the leading four bytes and stepping back four from the end
    // stay inside the entry.
    for (std::string_view lock : locks.entries())
        listed |= lock.size() > 4 &&
                  ReadWord32(reinterpret_cast<const std::uint8_t*>(lock.data())) == self.connectionId &&
                  lock.substr(lock.size() - 4) == "k001";
    EXPECT_TRUE(listed);
    ASSERT_TRUE(admin.UnlockRecord(n));
    EXPECT_EQ(admin.UnlockRecord(n).code(), ServerNotFound);
    EXPECT_EQ(admin.WhoMadeLock(n).code(), ServerNotFound);
    // An entry for LockRecords is the database number followed by the key, and the call takes
    // several of them at once.
    ASSERT_TRUE(admin.LockRecords(Entry(Word32(n) + "k002") + Entry(Word32(n) + "k003")));
    // The first list held the lock on k001, which has been released since. Two new locks in its
    // place make one more than before: 1, then 0, then 2.
    EXPECT_EQ(Entries(admin.GetRecLocks().value()).size(), Entries(locks).size() + 1);
    ASSERT_TRUE(admin.UnlockRecords());

    // A transaction: held until it ends.
    EXPECT_FALSE(admin.isFalse().value());
    ASSERT_TRUE(admin.BeginTransaction("typed"));
    EXPECT_TRUE(admin.isFalse().value());
    // An entry of the batch is an operation byte, here 1, then the database number and the record
    // to write, k004 with the value 4.
    ASSERT_TRUE(admin.AddToTransaction(Entry(std::string(1, '\1') + Word32(n) + "k004" + Word32(4))));
    // Still the three old records: the write waits in the transaction and becomes visible with
    // EndTransaction, when the count goes to 4.
    EXPECT_EQ(admin.GetCount(n).value(), 3);
    ASSERT_TRUE(admin.EndTransaction(0));
    EXPECT_FALSE(admin.isFalse().value());
    EXPECT_EQ(admin.GetCount(n).value(), 4);
    EXPECT_EQ(admin.EndTransaction(0).code(), ServerNoTransaction);

    // Relation groups, read back through the server's package.
    const std::int32_t g = 5000 + zrtest::TestProcessId() % 100000 * 2;
    ASSERT_TRUE(admin.NewRelationGroup(g, 3));
    ASSERT_TRUE(admin.NewRelationGroup(g + 1, 1));
    ASSERT_TRUE(admin.AddRelationGroup(g, g + 1));
    EXPECT_EQ(admin.AddRelationGroup(g, g + 1).code(), ServerExists);
    // Makes g the current group, the one AddParent and AddChild write to, since those two calls
    // name no group.
    ASSERT_TRUE(admin.SetRelationGroup(g));
    ASSERT_TRUE(admin.AddParent({1, 2, 3, 4, 5, 6, 7}));
    ASSERT_TRUE(admin.AddChild({7, 6, 5, 4, 3, 2, 1}));
    ASSERT_TRUE(admin.OpenExtPackage("server"));
    const zr::Bytes read = admin.CallExtFnc("server", "group", Word32(g)).value();
    // The checks below read words up to byte 15, so a shorter reply must stop the test here.
    ASSERT_GE(read.size(), 16u);
    EXPECT_EQ(ReadWord32(read.data()), 3);       // kind
    EXPECT_EQ(ReadWord32(read.data() + 4), 1);   // one member
    EXPECT_EQ(ReadWord32(read.data() + 12), 2);  // two links
    // Group 0 stands for none, after which a link has nowhere to go and the server says that
    // nothing is open.
    ASSERT_TRUE(admin.SetRelationGroup(0));
    EXPECT_EQ(admin.AddParent({}).code(), ServerNotOpen);
    ASSERT_TRUE(admin.CloseExtPackage("server"));

    // Users and the server.
    EXPECT_GT(admin.GetMaxuser().value(), 0);
    ASSERT_TRUE(admin.SetCode(std::string("abc")));
    // The parameter shows the code as hexadecimal digits: a, b and c are 61, 62 and 63.
    EXPECT_EQ(admin.GetServerParam("session.code").value().str(), "616263");
    const zr::ServiceNames services = admin.GetServiceNames().value();
    std::vector<std::string> names;
    for (std::string_view text : services.names.texts()) names.emplace_back(text);
    // The count travels beside the names as a number of its own, so both are checked against the
    // same seven.
    EXPECT_EQ(services.count, 7);
    EXPECT_EQ(names, (std::vector<std::string>{"records", "blobs", "streams", "transactions", "sql", "packages", "admin"}));
    // Starts from the record the server gave, so that the one changed text is the difference
    // between what was stored and what is published.
    StatusRecord published = self;
    std::strcpy(published.programName, "typed calls");
    ASSERT_TRUE(admin.SetUserInfo(published));
    EXPECT_STREQ(admin.GetUserInfo().value().programName, "typed calls");
    ASSERT_TRUE(admin.SetEventPtr());
    ASSERT_TRUE(admin.SetEventCookie(5));
    // No event has arrived. The call still succeeds, with an empty list.
    EXPECT_TRUE(admin.GetEvents().value().empty());

    // Blobs cut short.
    const std::int32_t blob = admin.NewBlob(std::string("truncate me")).value();
    // Keeps the first 8 of 11 bytes. A length of 99 lies beyond the end and is refused: the call
    // can shorten a blob but not extend it.
    ASSERT_TRUE(admin.TruncateFile(blob, 8));
    EXPECT_EQ(admin.FindBlob(blob).value().str(), "truncate");
    EXPECT_EQ(admin.TruncateFile(blob, 99).code(), ServerMalformed);

    // Maintenance. The in-memory store has no folder for files.
    EXPECT_NE(admin.EngineStatistic(1).value().str().find("connection="), std::string::npos);
    EXPECT_EQ(admin.EngineStatistic(7).code(), ServerMalformed);
    const zr::Bytes description = admin.GetDbDescription(n).value();
    // The name must be the first line, so the search is tied to position 0 and includes the
    // newline, which keeps a longer name with the same beginning from passing.
    EXPECT_EQ(description.text().rfind("name=" + name + "\n", 0), 0u) << description.text();
    const zr::Bytes store = admin.GetCompanyDataFile().value();
    EXPECT_NE(store.text().find("server=zurireziz-server"), std::string_view::npos);
    EXPECT_EQ(admin.ArchiveDb().code(), ServerDenied);
    EXPECT_EQ(admin.RestoreArchive("../store.archive").code(), ServerDenied);
    const std::string area2 = Unique("area");
    ASSERT_TRUE(admin.CreateTablespace(area2));
    EXPECT_EQ(admin.CreateTablespace(area2).code(), ServerExists);
    ASSERT_TRUE(admin.Reindex(n));
    ASSERT_TRUE(admin.RestoreTimestamps(name, "1000", ""));
    const zr::Bytes restamped = admin.GetDbDescription(n).value();
    // The newlines on both sides make this a whole line, so that created=10001 or another key that
    // ends in "created" does not match.
    EXPECT_NE(restamped.text().find("\ncreated=1000\n"), std::string_view::npos) << restamped.text();
    const zr::FileInfo info = admin.GetV3FileInfo(name, "").value();
    // k001, k002 and k003, and k004 from the transaction.
    EXPECT_EQ(info.records, 4);
    EXPECT_EQ(info.keyLength, 4);
    EXPECT_EQ(info.blobs, 0);
    EXPECT_EQ(admin.GetV3FileInfo(Unique("none"), "").code(), ServerNotFound);
    const zr::Bytes descriptor = admin.GetAllBinaryDescriptor(name).value();
    ASSERT_EQ(descriptor.size(), 36u);
    EXPECT_EQ(ReadWord32(descriptor.data()), 4);
    // With a key of 2 bytes the four records would share the key k0, so the change is refused as a
    // duplicate. The length of 4 keeps them apart and goes through.
    EXPECT_EQ(admin.Restructure(name.c_str(), Word32(2)).code(), ServerExists);
    ASSERT_TRUE(admin.Restructure(name.c_str(), Word32(4)));
    ASSERT_TRUE(admin.WriteDbLog(1, 2, "cpp_tests", "typed calls"));
    ASSERT_TRUE(admin.DropDatabase(name));
    // Dropping it again finds nothing, which shows that the first call removed the name as well.
    EXPECT_EQ(admin.DropDatabase(name).code(), ServerNotFound);

    // The ones kept for old callers.
    for (const zr::Result<void>& old : {zr::legacy::ServerLog(), zr::legacy::UserLogon(), zr::legacy::GetUserStatus(),
                                        zr::legacy::GetUserCount(), zr::legacy::RefreshUser()})
        EXPECT_EQ(old.code(), ResultNotSupported) << old.call();

    // LogoffUser frees the handle as FreeDbHandler does.
    const std::int32_t number = admin.get();
    ASSERT_TRUE(admin.LogoffUser());
    EXPECT_FALSE(admin);
    std::int32_t now = 0;
    EXPECT_EQ(GetServerTime(number, &now), ResultBadHandle);
}

// Walks over records: none, one, many, both ways, and a failure in the
// middle, thrown or kept.
TEST_F(Cpp, RecordWalksEndAtTheEndAndReportAnyOtherFailure) {
    ASSERT_TRUE(db.OpenDbExA(1, Unique("walk"), 1));
    // The walk has a name of its own, since a loop ends in the same way at the last record and at
    // a failure that is kept: ok() after the loop is what tells the two apart.
    const auto keys = [&](zr::Order order) {
        std::vector<std::string> seen;
        auto walk = db.Records(1, order);
        for (const zr::Block& record : walk) seen.push_back(Key(record.get()));
        EXPECT_TRUE(walk.ok()) << zr::Describe(walk.code());
        return seen;
    };
    // Uses the walk that throws, so it needs no check afterwards. An entry reads as key, equals
    // sign and rest, such as "bbb=2".
    const auto splitKeys = [&](zr::Order order) {
        std::vector<std::string> seen;
        for (const zr::SplitRecord& record : db.SplitRecords(1, 8, order))
            seen.push_back(record.key.str().substr(0, 3) + "=" + record.rest.str());
        return seen;
    };
    // An empty database is no failure: the first step finds the end at once and the loop body does
    // not run.
    EXPECT_TRUE(keys(zr::Order::Forward).empty());
    EXPECT_TRUE(splitKeys(zr::Order::Backward).empty());
    std::vector<std::uint8_t> one = Record("bbb", "2");
    ASSERT_TRUE(db.NewRec(1, 0, one));
    EXPECT_EQ(keys(zr::Order::Forward), std::vector<std::string>{"bbb"});
    EXPECT_EQ(splitKeys(zr::Order::Forward), std::vector<std::string>{"bbb=2"});
    for (const char* key : {"ccc", "aaa", "ddd"}) {
        // The rest is the first letter of the key, so "ddd" is later expected as "ddd=d".
        std::vector<std::uint8_t> more = Record(key, std::string(1, key[0]));
        ASSERT_TRUE(db.NewRec(1, 0, more));
    }
    EXPECT_EQ(keys(zr::Order::Forward), (std::vector<std::string>{"aaa", "bbb", "ccc", "ddd"}));
    EXPECT_EQ(keys(zr::Order::Backward), (std::vector<std::string>{"ddd", "ccc", "bbb", "aaa"}));
    EXPECT_EQ(splitKeys(zr::Order::Backward), (std::vector<std::string>{"ddd=d", "ccc=c", "bbb=2", "aaa=a"}));

    // The database closed in the middle: the next step fails.
    std::vector<std::string> seen;
    // With Stop the walk ends quietly on a failure and keeps its code and call for later; by
    // default it throws.
    auto kept = db.Records(1, zr::Order::Forward, zr::OnFailure::Stop);
    for (const zr::Block& record : kept) {
        seen.push_back(Key(record.get()));
        // Closes the database while the second record is in hand. That record is already in a
        // block of its own and stays valid; it is the step to the third that fails.
        if (seen.size() == 2) {
            ASSERT_TRUE(db.CloseDb(1));
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"aaa", "bbb"}));
    EXPECT_EQ(kept.code(), ServerNotOpen);
    EXPECT_STREQ(kept.call(), "NextRec");
    EXPECT_FALSE(kept.ok());
    // Thrown, from the first step as from any other.
    try {
        // Here the very first step fails, as the database is still closed, so the exception comes
        // before the body runs once. Both ADD_FAILURE lines must stay unreached.
        for (const zr::SplitRecord& record : db.SplitRecords(1, 8)) ADD_FAILURE() << record.key.str();
        ADD_FAILURE() << "no Error";
    } catch (const zr::ServerRefusal& error) {
        // The call named is the one that a forward split walk starts with, where the walk above
        // failed in NextRec.
        EXPECT_STREQ(error.what(), "FirstRecEx: ServerNotOpen (30015)");
    }
}

// The escapes of every kind of value, through SqlGetResult and a cursor.
TEST_F(Cpp, SqlRowsDecodeTheirFieldsAndTellNullTextAndBlobApart) {
    // One row with twelve columns, a kind of value in each: NULL, texts with the characters that
    // separate fields and rows, texts with backslashes, blobs, numbers, and texts that merely look
    // like something else.
    ASSERT_TRUE(db.SqlOperation("SELECT NULL AS n, 'a' || char(9) || 'b' AS tab, 'l' || char(10) || 'f' AS lf,"
                                " 'c' || char(13) AS cr, 'back\\slash' AS bs, '\\N' AS slashn, x'00ff7f' AS blob,"
                                " x'' AS noblob, 42 AS i, -1.5 AS r, '' AS empty, 'x''zz''' AS notblob"));
    const zr::SqlResult result = db.SqlGetResult().value();
    ASSERT_FALSE(result.failed());
    std::vector<std::string> columns;
    for (const zr::Field& column : result.Columns()) columns.push_back(column.str());
    EXPECT_EQ(columns, (std::vector<std::string>{"n", "tab", "lf", "cr", "bs", "slashn", "blob", "noblob", "i", "r",
                                                 "empty", "notblob"}));
    using Kind = zr::Field::Kind;
    struct Expected {
        Kind kind;
        std::string value;
    };
    // In the order of the columns. Numbers arrive as text. The text \N must not be taken for NULL,
    // nor x'zz' for a blob, and the empty text, the empty blob and NULL have the same value but
    // three kinds. The blob's length is given because it starts with a zero byte.
    const std::vector<Expected> expected = {
        {Kind::Null, ""},           {Kind::Text, "a\tb"},  {Kind::Text, "l\nf"},          {Kind::Text, "c\r"},
        {Kind::Text, "back\\slash"}, {Kind::Text, "\\N"},  {Kind::Blob, std::string("\0\xff\x7f", 3)},
        {Kind::Blob, ""},           {Kind::Text, "42"},    {Kind::Text, "-1.5"},          {Kind::Text, ""},
        {Kind::Text, "x'zz'"},
    };
    // Shared by the two ways of reading a row, so the plain result and the cursor are held to the
    // same decoding. The size is checked first because the loop indexes the expected list by
    // column.
    const auto check = [&](const zr::Row& row) {
        ASSERT_EQ(row.size(), expected.size()) << row.raw();
        std::size_t i = 0;
        for (const zr::Field& field : row) {
            EXPECT_EQ(field.kind(), expected[i].kind) << columns[i];
            EXPECT_EQ(field.str(), expected[i].value) << columns[i];
            EXPECT_EQ(field.is_null(), i == 0);
            ++i;
        }
        // raw() is the field as sent, before decoding: nine characters here, where str() gave
        // three bytes.
        EXPECT_EQ(row[6].raw(), "x'00ff7f'");
    };
    std::size_t rows = 0;
    for (const zr::Row& row : result.Rows()) {
        check(row);
        ++rows;
    }
    // Guards against a walk without rows, in which check would not have run at all.
    EXPECT_EQ(rows, 1u);
    const std::int32_t cursor = db.CursorCreate(0, 1).value();
    rows = 0;
    for (const zr::Row& row : db.CursorRows(cursor)) {
        check(row);
        ++rows;
    }
    EXPECT_EQ(rows, 1u);
    ASSERT_TRUE(db.CursorDrop(cursor));

    // A failed statement's result is its message.
    EXPECT_EQ(db.SqlOperation("SELECT * FROM no_such_table").code(), ServerSqlError);
    const zr::SqlResult failed = db.SqlGetResult().value();
    EXPECT_TRUE(failed.failed());
    auto none = failed.Rows();
    EXPECT_EQ(none.begin(), none.end());
}

// SQL rows, cursor rows and lists on none, one and many, and a failure in
// the middle.
TEST_F(Cpp, RowsAndListsWalkNoneOneAndManyAndStopOnAFailure) {
    const std::string table = Unique("w");
    ASSERT_TRUE(db.SqlOperation("CREATE TABLE " + table + "(a INTEGER)"));
    ASSERT_TRUE(db.SqlOperation("INSERT INTO " + table + " VALUES (1), (2), (3), (4), (5)"));
    // Joins the first column of the rows into one text, so that "12345" shows number and order of
    // the rows together. The condition "1" is true for each row and "a > 9" for none.
    const auto sqlRows = [&](const std::string& where) {
        EXPECT_TRUE(db.SqlOperation("SELECT a FROM " + table + " WHERE " + where + " ORDER BY a"));
        const zr::SqlResult result = db.SqlGetResult().value();
        std::string seen;
        for (const zr::Row& row : result.Rows()) seen += row[0].str();
        return seen;
    };
    // The same rows through a cursor. The size of a fetch must not show in the outcome: five rows
    // come as 2, 2 and 1, or one at a time, and give the same text.
    const auto cursorRows = [&](const std::string& where, std::int32_t perFetch) {
        EXPECT_TRUE(db.SqlOperation("SELECT a FROM " + table + " WHERE " + where + " ORDER BY a"));
        const std::int32_t cursor = db.CursorCreate(0, perFetch).value();
        std::string seen;
        auto walk = db.CursorRows(cursor, zr::OnFailure::Stop);
        for (const zr::Row& row : walk) seen += row[0].str();
        // Without this a walk cut short by a failure would look like a short table.
        EXPECT_TRUE(walk.ok()) << zr::Describe(walk.code());
        EXPECT_TRUE(db.CursorDrop(cursor));
        return seen;
    };
    EXPECT_EQ(sqlRows("a > 9"), "");
    EXPECT_EQ(sqlRows("a = 3"), "3");
    EXPECT_EQ(sqlRows("1"), "12345");
    EXPECT_EQ(cursorRows("a > 9", 2), "");
    EXPECT_EQ(cursorRows("a = 3", 2), "3");
    EXPECT_EQ(cursorRows("1", 2), "12345");  // three fetches
    EXPECT_EQ(cursorRows("1", 1), "12345");

    // The cursor dropped in the middle.
    ASSERT_TRUE(db.SqlOperation("SELECT a FROM " + table + " ORDER BY a"));
    // Two rows a fetch matter here: when the cursor is dropped at row 1, row 2 has already been
    // fetched.
    const std::int32_t cursor = db.CursorCreate(0, 2).value();
    std::string seen;
    auto kept = db.CursorRows(cursor, zr::OnFailure::Stop);
    for (const zr::Row& row : kept) {
        seen += row[0].str();
        // Drops the cursor once, during the first row. Later rows make seen longer, so the
        // condition does not hold again.
        if (seen.size() == 1) {
            ASSERT_TRUE(db.CursorDrop(cursor));
        }
    }
    EXPECT_EQ(seen, "12");  // the rest of the fetch in hand
    EXPECT_EQ(kept.code(), ServerNotFound);
    EXPECT_STREQ(kept.call(), "CursorOperation");
    try {
        for (const zr::Row& row : db.CursorRows(cursor)) ADD_FAILURE() << row.raw();
        ADD_FAILURE() << "no Error";
    } catch (const zr::ServerRefusal& error) {
        EXPECT_EQ(error.code(), ServerNotFound);
    }

    // Lists: none, one, many, and a count that runs past the end, first
    // and in the middle (the bytes of a blob, as a list).
    struct ListCase {
        const char* name;
        std::string bytes;
        std::vector<std::string> entries;
        zr::Code code;
    };
    // A count has to fit what follows it: 5 before three bytes and 9 before one byte run past the
    // end, and two bytes are too few to be a count at all. Entries before the bad one are still
    // given, so the middle cases yield "a".
    const std::vector<ListCase> cases = {
        {"none", "", {}, ResultOk},
        {"one", Entry("key1"), {"key1"}, ResultOk},
        {"many", Entry("a") + Entry("") + Entry("ccc"), {"a", "", "ccc"}, ResultOk},
        {"past the end first", Word32(5) + "abc", {}, ResultBadLength},
        {"past the end in the middle", Entry("a") + Word32(9) + "b", {"a"}, ResultBadLength},
        {"a count cut short", Entry("a") + std::string(2, '\1'), {"a"}, ResultBadLength},
    };
    for (const ListCase& c : cases) {
        // Sent through the server as a blob, because that turns free bytes into a zr::Bytes that
        // can be walked as a list.
        const zr::Bytes list = db.FindBlob(db.NewBlob(c.bytes).value()).value();
        std::vector<std::string> entries;
        auto walk = list.entries(zr::OnFailure::Stop);
        for (std::string_view entry : walk) entries.emplace_back(entry);
        EXPECT_EQ(entries, c.entries) << c.name;
        EXPECT_EQ(walk.code(), c.code) << c.name;
        if (c.code != ResultOk) {
            // The same list through the throwing walk. ResultBadLength belongs to the argument
            // category, hence the class.
            EXPECT_THROW(Entries(list), zr::ArgumentError) << c.name;
        }
    }
}

TEST_F(Cpp, ATemporaryResultGivesItsValueAwayWhole) {
    // value() of a temporary is the value itself: a range-for keeps it.
    const std::int32_t blob = db.NewBlob(std::string("kept")).value();
    std::string seen;
    // The temporary result is gone before the first pass of the loop where the language is older
    // than C++23. The loop still works because value() gives the Bytes away whole, and the
    // range-for keeps what it is given alive.
    for (std::uint8_t byte : db.FindBlob(blob).value()) seen += static_cast<char>(byte);
    EXPECT_EQ(seen, "kept");
    zr::Bytes moved = *db.FindBlob(blob);
    EXPECT_EQ(moved.view(), "kept");
}

// Each typed call sends byte for byte the request its C entry point sends
// with the same arguments (the stand-in records both), and gives the same
// result. The arguments are all different, so that a word in the wrong place
// shows.
TEST(CppRequests, EachTypedCallSendsTheRequestOfItsCEntryPoint) {
    zrtest::StandInServer standIn;
    zr::Handle db = zr::Handle::Open(standIn.Address()).value();
    const std::int32_t h = db.get();
    // Shared by the C calls of the table as places for blocks and numbers. They must outlive the
    // lambdas, which capture them by reference.
    void* b1 = nullptr;
    void* b2 = nullptr;
    std::uint32_t u = 0;
    std::int32_t w1 = 0, w2 = 0, w3 = 0;
    // The C forms free what they were handed.
    const auto done = [&](std::int32_t code) {
        for (void** block : {&b1, &b2})
            if (*block) FreePtr(std::exchange(*block, nullptr));
        return code;
    };
    // Ten characters and their closing zero fill 11 of the 12 bytes. The length of 11 below
    // therefore sends the zero as part of the record.
    char record[12] = "k001record";
    void* recordPointer = record;
    const std::int32_t recordLength = 11;
    const char key[] = "k001";
    const void* keyPointer = key;
    // A list with one entry: the count 5 in four bytes, then five letters, which is 9 bytes in
    // all. The length has to be passed beside it, as the count contains zero bytes.
    const char batch[] = "\5\0\0\0batch";
    StatusRecord client = {};
    client.connectionId = 77;
    UserParams block = zr::MakeUserParams({"user", "app", "secret", "group", "", "mode"});
    char statistic[EngineStatisticBufferSize] = {};
    StatusRecord owner = {};
    const zr::Link link = {1, 2, 3, 4, 5, 6, 7};
    // Logged in once first: the login publishes the connection's login
    // status, which the first login changes.
    ASSERT_EQ(InitUserEx(h, &block), 0);

    struct Call {
        const char* name;
        std::function<std::int32_t()> c;
        std::function<zr::Code()> cpp;
    };
    // Input lengths are assigned inside the call, as in u = 600, because the same variables
    // receive output and an earlier row may have changed them. Some C calls take their arguments
    // in another order than the typed ones: FindData has 6, 5, 3, 200 where the typed call has 3,
    // 200, 5, 6. GetMaxuser returns its number in place of a code, so its row compares the value.
    const std::vector<Call> calls = {
        {"InitUserEx", [&] { return InitUserEx(h, &block); }, [&] { return db.InitUserEx(block).code(); }},
        {"Login", [&] { return InitUserEx(h, &block); },
         [&] { return db.Login({"user", "app", "secret", "group", "", "mode"}).code(); }},
        {"GetServerTime", [&] { return GetServerTime(h, &w1); }, [&] { return db.GetServerTime().code(); }},
        {"GetMaxuser", [&] { return GetMaxuser(h); }, [&] { return db.GetMaxuser().value_or(-1); }},
        {"GetUserInfo", [&] { return GetUserInfo(h, &owner); }, [&] { return db.GetUserInfo().code(); }},
        {"SetUserInfo", [&] { return SetUserInfo(h, &client); }, [&] { return db.SetUserInfo(client).code(); }},
        {"GetStatuses", [&] { return done(GetStatuses(h, &b1, &u)); }, [&] { return db.GetStatuses().code(); }},
        {"KillUser", [&] { return KillUser(h, &client); }, [&] { return db.KillUser(client).code(); }},
        {"SetCode", [&] { return SetCode(h, 3, "abc"); }, [&] { return db.SetCode("abc").code(); }},
        {"GetServiceNames", [&] { return done(GetServiceNames(h, &b1, &u, &w1)); },
         [&] { return db.GetServiceNames().code(); }},
        {"OpenDb", [&] { return OpenDb(h, 3); }, [&] { return db.OpenDb(3).code(); }},
        {"OpenDbEx", [&] { return OpenDbEx(h, 3, "name"); }, [&] { return db.OpenDbEx(3, "name").code(); }},
        {"OpenDbExA", [&] { return OpenDbExA(h, 3, "name", 5); }, [&] { return db.OpenDbExA(3, "name", 5).code(); }},
        {"CloseDb", [&] { return CloseDb(h, 3); }, [&] { return db.CloseDb(3).code(); }},
        {"NewRec", [&] { return NewRec(h, 3, 4, recordLength, &recordPointer); },
         [&] { return db.NewRec(3, 4, zr::MutableBuffer(record, recordLength)).code(); }},
        {"ModRec", [&] { return ModRec(h, 3, 4, recordLength, &recordPointer); },
         [&] { return db.ModRec(3, 4, zr::MutableBuffer(record, recordLength)).code(); }},
        {"DelRec", [&] { return DelRec(h, 3, 4, recordLength, &recordPointer); },
         [&] { return db.DelRec(3, 4, zr::MutableBuffer(record, recordLength)).code(); }},
        {"FindRec", [&] { return FindRec(h, 3, 4, recordLength, &recordPointer); },
         [&] { return db.FindRec(3, 4, zr::MutableBuffer(record, recordLength)).code(); }},
        {"FindRecNext", [&] { return FindRecNext(h, 3, 4, recordLength, &recordPointer); },
         [&] { return db.FindRecNext(3, 4, zr::MutableBuffer(record, recordLength)).code(); }},
        {"FindRecPrev", [&] { return FindRecPrev(h, 3, 4, recordLength, &recordPointer); },
         [&] { return db.FindRecPrev(3, 4, zr::MutableBuffer(record, recordLength)).code(); }},
        {"New", [&] { return New(h, 3, 4, &recordLength, &recordPointer, 0, 0); },
         [&] { return db.New(3, 4, zr::MutableBuffer(record, recordLength)).code(); }},
        {"Modify", [&] { return Modify(h, 3, 4, &recordLength, &recordPointer, 0, 0); },
         [&] { return db.Modify(3, 4, zr::MutableBuffer(record, recordLength)).code(); }},
        {"Delete", [&] { return Delete(h, 3, 4, &recordLength, &recordPointer, 0, 0); },
         [&] { return db.Delete(3, 4, zr::MutableBuffer(record, recordLength)).code(); }},
        {"FirstRec", [&] { return done(FirstRec(h, 3, 4, 5, &b1)); }, [&] { return db.FirstRec(3, 4, 5).code(); }},
        {"LastRec", [&] { return done(LastRec(h, 3, 4, 5, &b1)); }, [&] { return db.LastRec(3, 4, 5).code(); }},
        {"NextRec", [&] { return done(NextRec(h, 3, 4, 5, &b1)); }, [&] { return db.NextRec(3, 4, 5).code(); }},
        {"PrevRec", [&] { return done(PrevRec(h, 3, 4, 5, &b1)); }, [&] { return db.PrevRec(3, 4, 5).code(); }},
        {"ReadCurrentRec", [&] { return done(ReadCurrentRec(h, 3, 4, 5, &b1)); },
         [&] { return db.ReadCurrentRec(3, 4, 5).code(); }},
        {"StepToRelative", [&] { return StepToRelative(h, 3, -4, 5); },
         [&] { return db.StepToRelative(3, -4, 5).code(); }},
        {"FirstRecEx", [&] { return done(FirstRecEx(h, 3, 4, &w2, &b1, &w1, &b2)); },
         [&] { return db.FirstRecEx(3, 4, w2).code(); }},
        {"LastRecEx", [&] { return done(LastRecEx(h, 3, 4, &w2, &b1, &w1, &b2)); },
         [&] { return db.LastRecEx(3, 4, w2).code(); }},
        {"NextRecEx", [&] { return done(NextRecEx(h, 3, 4, &w2, &b1, &w1, &b2)); },
         [&] { return db.NextRecEx(3, 4, w2).code(); }},
        {"PrevRecEx", [&] { return done(PrevRecEx(h, 3, 4, &w2, &b1, &w1, &b2)); },
         [&] { return db.PrevRecEx(3, 4, w2).code(); }},
        {"FindRecEx", [&] { return done(FindRecEx(h, 3, 4, 4, record, &w1, &b1)); },
         [&] { return db.FindRecEx(3, 4, zr::MutableBuffer(record, 4)).code(); }},
        {"FindByKey", [&] { return done(FindByKey(h, 3, 4, 4, key, 5, &b1)); },
         [&] { return db.FindByKey(3, 4, key, 5).code(); }},
        {"GetAllRec", [&] { return done(GetAllRec(h, 3, 4, &(u = 600), &b1)); },
         [&] { return db.GetAllRec(3, 4, 600).code(); }},
        {"GetCount", [&] { return GetCount(h, 3, 4, &w1); }, [&] { return db.GetCount(3, 4).code(); }},
        {"GetConditionedCount", [&] { return GetConditionedCount(h, 3, 4, &w1, 2, "k1", "k2", 5); },
         [&] { return db.GetConditionedCount(3, "k1", "k2", 4, 5).code(); }},
        {"GetRecSize", [&] { return GetRecSize(h, 3, 4, &w1); }, [&] { return db.GetRecSize(3, 4).code(); }},
        {"FindList", [&] { return done(FindList(h, &(u = 4), &keyPointer, &b1, 3, 4, 5)); },
         [&] { return db.FindList(key, 3, 4, 5).code(); }},
        {"Find", [&] { return done(Find(h, &(u = 4), &keyPointer, &b1, 3, 4, 5)); },
         [&] { return db.Find(key, 3, 4, 5).code(); }},
        {"FindListOr", [&] { return done(FindListOr(h, &(u = 4), &keyPointer, &b1, 3, 4, 5)); },
         [&] { return db.FindListOr(key, 3, 4, 5).code(); }},
        {"FindGreater", [&] { return done(FindGreater(h, &(u = 4), &keyPointer, &b1, 3, 4, 5)); },
         [&] { return db.FindGreater(key, 3, 4, 5).code(); }},
        {"FindLess", [&] { return done(FindLess(h, &(u = 4), &keyPointer, &b1, 3, 4, 5)); },
         [&] { return db.FindLess(key, 3, 4, 5).code(); }},
        {"FindBetween", [&] { return done(FindBetween(h, 3, 4, "k1", "k2", &b1, 5, &(u = 2))); },
         [&] { return db.FindBetween(3, 4, "k1", "k2", 5).code(); }},
        {"GetList", [&] { return done(GetList(h, 3, 4, &u, &b1)); }, [&] { return db.GetList(3, 4).code(); }},
        {"DefineKey", [&] { return DefineKey(h, 3, 4, 5); }, [&] { return db.DefineKey(3, 4, 5).code(); }},
        {"FindData", [&] { return done(FindData(h, &u, &b1, 6, 5, 3, 200)); },
         [&] { return db.FindData(3, 200, 5, 6).code(); }},
        {"WriteData", [&] { return WriteData(h, 4, &keyPointer, &w1, 3, 200); },
         [&] { return db.WriteData(3, 200, key).code(); }},
        {"IncSysFld", [&] { return IncSysFld(h, 3, 4, 5, &w1); }, [&] { return db.IncSysFld(3, 4, 5).code(); }},
        {"IncFld", [&] { return IncFld(h, 3, 4, 5, recordLength, &recordPointer); },
         [&] { return db.IncFld(3, 4, 5, zr::MutableBuffer(record, recordLength)).code(); }},
        {"GetNextId", [&] { return GetNextId(h, "counter", &w1); }, [&] { return db.GetNextId("counter").code(); }},
        {"NewRelationGroup", [&] { return NewRelationGroup(h, 3, 4); },
         [&] { return db.NewRelationGroup(3, 4).code(); }},
        {"AddRelationGroup", [&] { return AddRelationGroup(h, 3, 4); },
         [&] { return db.AddRelationGroup(3, 4).code(); }},
        {"SetRelationGroup", [&] { return SetRelationGroup(h, 3, 4, 5); },
         [&] { return db.SetRelationGroup(3, 4, 5).code(); }},
        {"AddParent", [&] { return AddParent(h, 1, 2, 3, 4, 5, 6, 7); }, [&] { return db.AddParent(link).code(); }},
        {"AddChild", [&] { return AddChild(h, 1, 2, 3, 4, 5, 6, 7); }, [&] { return db.AddChild(link).code(); }},
        {"BeginTransaction", [&] { return BeginTransaction(h, "label", 9, batch); },
         [&] { return db.BeginTransaction("label", zr::ConstBuffer(batch, 9)).code(); }},
        {"AddToTransaction", [&] { return AddToTransaction(h, 9, batch); },
         [&] { return db.AddToTransaction(zr::ConstBuffer(batch, 9)).code(); }},
        {"EndTransaction", [&] { return EndTransaction(h, 1); }, [&] { return db.EndTransaction(1).code(); }},
        {"isFalse", [&] { return isFalse(h); }, [&] { return db.isFalse().code(); }},
        {"LockRecord", [&] { return LockRecord(h, 3, 4, 5); }, [&] { return db.LockRecord(3, 4, 5).code(); }},
        {"UnlockRecord", [&] { return UnlockRecord(h, 3, 4, 5); }, [&] { return db.UnlockRecord(3, 4, 5).code(); }},
        {"WhoMadeLock", [&] { return WhoMadeLock(h, 3, 4, 5, &owner); },
         [&] { return db.WhoMadeLock(3, 4, 5).code(); }},
        {"LockRecords", [&] { return LockRecords(h, 9, batch); },
         [&] { return db.LockRecords(zr::ConstBuffer(batch, 9)).code(); }},
        {"UnlockRecords", [&] { return UnlockRecords(h); }, [&] { return db.UnlockRecords().code(); }},
        {"GetRecLocks", [&] { return done(GetRecLocks(h, &u, &b1)); }, [&] { return db.GetRecLocks().code(); }},
        {"NewBlob", [&] { return NewBlob(h, &w1, 4, key); }, [&] { return db.NewBlob(key).code(); }},
        {"NewBlobEx", [&] { return NewBlobEx(h, 3, &w1, 4, key); }, [&] { return db.NewBlobEx(3, key).code(); }},
        {"FindBlob", [&] { return done(FindBlob(h, 5, &u, &b1)); }, [&] { return db.FindBlob(5).code(); }},
        {"FindBlobEx", [&] { return done(FindBlobEx(h, 3, 5, &u, &b1)); }, [&] { return db.FindBlobEx(3, 5).code(); }},
        {"DelBlob", [&] { return DelBlob(h, 5); }, [&] { return db.DelBlob(5).code(); }},
        {"DelBlobEx", [&] { return DelBlobEx(h, 3, 5); }, [&] { return db.DelBlobEx(3, 5).code(); }},
        {"OpenBlob", [&] { return OpenBlob(h, 3, "area"); }, [&] { return db.OpenBlob(3, "area").code(); }},
        {"TruncateFile", [&] { return TruncateFile(h, 3, 4); }, [&] { return db.TruncateFile(3, 4).code(); }},
        {"CreateBlobStream", [&] { return CreateBlobStream(h, 3, &(w1 = 4)); },
         [&] { return db.CreateBlobStream(3, 4).code(); }},
        {"WriteBlobStream", [&] { return WriteBlobStream(h, 3, 4, key); },
         [&] { return db.WriteBlobStream(3, key).code(); }},
        {"ReadBlobStream", [&] { return done(ReadBlobStream(h, 3, &u, &b1)); },
         [&] { return db.ReadBlobStream(3).code(); }},
        {"CloseBlobStream", [&] { return CloseBlobStream(h, 3, 4); }, [&] { return db.CloseBlobStream(3, 4).code(); }},
        {"DestroyBlobStream", [&] { return DestroyBlobStream(h, 3); },
         [&] { return db.DestroyBlobStream(3).code(); }},
        {"EngineStatistic", [&] { return EngineStatistic(h, 1, 0, statistic); },
         [&] { return db.EngineStatistic(1).code(); }},
        {"GetDbDescription", [&] { return done(GetDbDescription(h, 3, &b1, &u)); },
         [&] { return db.GetDbDescription(3).code(); }},
        {"GetCompanyDataFile", [&] { return done(GetCompanyDataFile(h, &b1, &u)); },
         [&] { return db.GetCompanyDataFile().code(); }},
        {"ArchiveDb", [&] { return ArchiveDb(h); }, [&] { return db.ArchiveDb().code(); }},
        {"RestoreArchive", [&] { return RestoreArchive(h, "file"); }, [&] { return db.RestoreArchive("file").code(); }},
        {"CreateDatabase", [&] { return CreateDatabase(h, "name", "4", "about"); },
         [&] { return db.CreateDatabase("name", "4", "about").code(); }},
        {"DropDatabase", [&] { return DropDatabase(h, "name"); }, [&] { return db.DropDatabase("name").code(); }},
        {"CreateTablespace", [&] { return CreateTablespace(h, "area"); },
         [&] { return db.CreateTablespace("area").code(); }},
        {"Reindex", [&] { return Reindex(h, -1); }, [&] { return db.Reindex(-1).code(); }},
        {"RestoreTimestamps", [&] { return RestoreTimestamps(h, "name", "1", "2"); },
         [&] { return db.RestoreTimestamps("name", "1", "2").code(); }},
        {"GetV3FileInfo", [&] { return GetV3FileInfo(h, "name", "area", &w1, &w2, &w3); },
         [&] { return db.GetV3FileInfo("name", "area").code(); }},
        {"GetAllBinaryDescriptor", [&] { return done(GetAllBinaryDescriptor(h, "name", &b1, &u)); },
         [&] { return db.GetAllBinaryDescriptor("name").code(); }},
        {"Restructure", [&] { return Restructure(h, "name", key, 4); },
         [&] { return db.Restructure("name", key).code(); }},
        {"Restructure without a name", [&] { return Restructure(h, nullptr, key, 4); },
         [&] { return db.Restructure(nullptr, key).code(); }},
        {"WriteDbLog", [&] { return WriteDbLog(h, 3, 4, "source", "message"); },
         [&] { return db.WriteDbLog(3, 4, "source", "message").code(); }},
        {"GetServerParam", [&] { return done(GetServerParam(h, "name", &b1)); },
         [&] { return db.GetServerParam("name").code(); }},
        {"SetServerParam", [&] { return SetServerParam(h, "name", "value"); },
         [&] { return db.SetServerParam("name", "value").code(); }},
        {"OpenExtPackage", [&] { return OpenExtPackage(h, "package"); },
         [&] { return db.OpenExtPackage("package").code(); }},
        {"CloseExtPackage", [&] { return CloseExtPackage(h, "package"); },
         [&] { return db.CloseExtPackage("package").code(); }},
        {"CallExtFnc", [&] { return done(CallExtFnc(h, "package", "function", key, &b1, &(u = 4))); },
         [&] { return db.CallExtFnc("package", "function", key).code(); }},
        {"SqlOperation", [&] { return SqlOperation(h, "SELECT 1", 3); },
         [&] { return db.SqlOperation("SELECT 1", 3).code(); }},
        {"SqlGetResult", [&] { return done(SqlGetResult(h, 0, 0, &b1, &w1, reinterpret_cast<char**>(&b2))); },
         [&] { return db.SqlGetResult().code(); }},
        {"SqlGetResultText", [&] { return done(SqlGetResultText(h, &b1)); },
         [&] { return db.SqlGetResultText().code(); }},
        {"CursorCreate", [&] { return CursorCreate(h, 3, 4, 5, &w1); }, [&] { return db.CursorCreate(3, 4, 5).code(); }},
        {"CursorOperation", [&] { return done(CursorOperation(h, 3, 4, 5, &b1)); },
         [&] { return db.CursorOperation(3, 4, 5).code(); }},
        {"CursorDrop", [&] { return CursorDrop(h, 3); }, [&] { return db.CursorDrop(3).code(); }},
        {"BookmarkCreate", [&] { return BookmarkCreate(h, 3, 4, &w1); }, [&] { return db.BookmarkCreate(3, 4).code(); }},
        {"BookmarkOperation", [&] { return BookmarkOperation(h, 3, 4); },
         [&] { return db.BookmarkOperation(3, 4).code(); }},
        {"BookmarkDrop", [&] { return BookmarkDrop(h, 3); }, [&] { return db.BookmarkDrop(3).code(); }},
    };
    for (const Call& call : calls) {
        // Cleared before each side of the pair, so that the record holds the requests of one call
        // and no others.
        standIn.Clear();
        const std::int32_t viaC = call.c();
        const std::vector<zrtest::Recorded> sentByC = standIn.Requests();
        standIn.Clear();
        const zr::Code viaCpp = call.cpp();
        const std::vector<zrtest::Recorded> sentByCpp = standIn.Requests();
        EXPECT_EQ(viaCpp, viaC) << call.name;
        // A row of the table must send something. Two empty records would be equal and would prove
        // nothing.
        ASSERT_FALSE(sentByC.empty()) << call.name;
        // Must hold before the loop below, which indexes both records with one counter.
        ASSERT_EQ(sentByCpp.size(), sentByC.size()) << call.name;
        for (std::size_t i = 0; i < sentByC.size(); ++i) {
            const zrtest::Bytes& a = sentByC[i].bytes;
            const zrtest::Bytes& b = sentByCpp[i].bytes;
            // Finds the first byte that differs, for the message alone; when one request is the
            // beginning of the other it stops at the shorter length.
            std::size_t at = 0;
            while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
            EXPECT_TRUE(a == b) << call.name << ": request " << i << " differs from byte " << at;
        }
    }
    // What sends nothing answers as its C entry point.
    EXPECT_EQ(db.SetEventPtr().code(), SetEventPtr(h, nullptr));
    EXPECT_EQ(db.SetEventCookie(5).code(), SetEventCookie(h, 5));
    EXPECT_EQ(db.GetEvents().code(), done(GetEvents(h, &b1, &w1)));
    EXPECT_EQ(zr::legacy::ServerLog(1, 2).code(), ServerLog(1, 2));
    EXPECT_EQ(zr::legacy::GetUserCount().code(), GetUserCount());
    standIn.Clear();
    // LogoffUser comes last because it gives up the handle that the calls above use through h and
    // db.
    EXPECT_TRUE(db.LogoffUser());
    ASSERT_TRUE(standIn.WaitForRequests(1));
    EXPECT_EQ(zrtest::DecodeHeader(standIn.Requests()[0].bytes).opcode, 18);  // the goodbye
}

// The pattern docs/cpp.md shows: one handle per thread, each created,
// used and freed in its thread, all at the same time.
TEST_F(Cpp, ThreadsEachWithAHandleOfTheirOwn) {
    // Four threads with 20 records each, in a database per thread.
    constexpr int kThreads = 4, kRecords = 20;
    const std::string address = server.Address();
    // Both vectors get their full size before a thread starts, and a thread writes to its own
    // element alone, so they need no lock. The workers report through them, and the test checks
    // them on its own thread.
    std::vector<std::string> failures(kThreads);
    std::vector<int> walked(kThreads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        // Made here and not in the worker, since the counter inside Unique is not protected
        // against use by several threads.
        const std::string name = Unique("thread");
        // The number, the name and the address are copied into the thread: t and name change or
        // end with this pass of the loop, while the worker runs on. The two vectors outlive the
        // workers, which are joined below.
        workers.emplace_back([t, name, address, &failures, &walked] {
            // If the connection fails, the worker goes on with an empty handle. Login then fails
            // with ResultBadHandle, and the worker reports that failure in the usual way.
            zr::Handle own = zr::Handle::Open(address).value_or(zr::Handle());
            zr::Result<void> step = own.Login(Account());
            // Each step runs if the one before it succeeded, so step holds the first failure, with
            // its call, when the chain ends.
            if (step) step = own.OpenDbExA(1, name, 1);
            for (int i = 0; step && i < kRecords; ++i) {
                // Counting from 100 gives the keys k100 to k119, which are equally long and
                // distinct within the 8 key bytes.
                std::vector<std::uint8_t> record = Record("k" + std::to_string(100 + i), "from " + std::to_string(t));
                step = own.NewRec(1, 0, record);
            }
            if (!step) {
                failures[static_cast<std::size_t>(t)] = zr::Describe(step.code(), step.call());
                return;
            }
            // Stop is needed in a thread: an exception that leaves the thread's function would end
            // the whole program. The failure is kept and written to the thread's text.
            auto records = own.Records(1, zr::Order::Forward, zr::OnFailure::Stop);
            for (const zr::Block& record : records) walked[static_cast<std::size_t>(t)] += record ? 1 : 0;
            if (!records.ok()) failures[static_cast<std::size_t>(t)] = zr::Describe(records.code(), records.call());
        });
    }
    // The joins come before the checks, so the workers have finished writing and have freed their
    // handles when the results are read.
    for (std::thread& worker : workers) worker.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[static_cast<std::size_t>(t)], "") << t;
        // Exactly 20: a smaller number means lost records, a larger one that records of another
        // thread got into this database.
        EXPECT_EQ(walked[static_cast<std::size_t>(t)], kRecords) << t;
    }
}

}  // namespace

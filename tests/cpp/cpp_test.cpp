// The C++ interface (zurireziz.hpp) over the shipped library, against the
// development server: its results are those the C calls give, its failures
// carry their code and name, it owns what the library hands out (the
// sanitizer builds report any block left behind) and a moved-from handle is
// harmless.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dev_server.h"
#include "stand_in_server.h"
#include "zurireziz.hpp"

namespace {

namespace zr = zurireziz;
using zrtest::DevServer;

// A name of this run's own, so that runs sharing one server never meet.
std::string Unique(const char* stem) {
    static int counter = 0;
    return std::string(stem) + std::to_string(zrtest::TestProcessId() % 100000) + "c" + std::to_string(++counter);
}

zr::Credentials Account(const char* password = DevServer::Password()) {
    return {DevServer::User(), "cpp_tests", password, "cpp"};
}

// A record of the default key length: 8 key bytes, then the rest.
std::vector<std::uint8_t> Record(const std::string& key, const std::string& rest) {
    std::string record = key.substr(0, 8);
    record.resize(8, '\0');
    record += rest;
    return std::vector<std::uint8_t>(record.begin(), record.end());
}

std::string Key(const void* record) { return std::string(static_cast<const char*>(record), 3); }

// The result's failure, thrown: the code and name it carries.
template <class T>
void ExpectThrows(zr::Result<T>& result, zr::Code code) {
    try {
        (void)result.value();
        ADD_FAILURE() << "no Error for " << code;
    } catch (const zr::Error& error) {
        EXPECT_EQ(error.code(), code);
        EXPECT_STREQ(error.name(), zr::NameOf(code));
        EXPECT_EQ(error.what(), zr::Describe(code));
    }
}

class Cpp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.Running()) << "no development server";
        zr::Result<zr::Handle> opened = zr::Handle::Open(server.Address());
        ASSERT_TRUE(opened) << opened.code();
        db = std::move(opened).value();
        const zr::Result<void> login = db.Login(Account());
        ASSERT_TRUE(login) << zr::Describe(login.code());
    }

    DevServer server;
    zr::Handle db;
};

TEST_F(Cpp, AHandleFreesItsNumberOnceAndAMovedFromOneIsHarmless) {
    std::int32_t number = -1;
    {
        zr::Handle first(server.Address());  // created and connected
        number = first.get();
        ASSERT_GE(number, 0);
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
    EXPECT_FALSE(unconnected);
}

TEST_F(Cpp, FailuresCarryTheCodesOfTheCCalls) {
    const std::int32_t h = db.get();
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
        EXPECT_NE(expected, ResultOk) << row.name;
        EXPECT_EQ(row.cpp(), expected) << row.name;
    }
    EXPECT_EQ(block, nullptr);

    // Thrown, with the code and its name.
    zr::Result<zr::Bytes> missing = db.FindBlob(0x7fffff00);
    ExpectThrows(missing, ServerNotFound);
    EXPECT_THROW((void)*missing, zr::Error);
    EXPECT_THROW((void)missing->size(), zr::Error);
    zr::Result<void> denied = db.SqlOperation("DROP TABLE zr_accounts");
    ExpectThrows(denied, ServerDenied);
    EXPECT_EQ(std::move(missing).value_or(zr::Bytes()).size(), 0u);
    try {
        zr::Handle refused("127.0.0.1:1");
        ADD_FAILURE() << "connected to port 1";
    } catch (const zr::Error& error) {
        std::int32_t c = -1;
        ASSERT_EQ(CreateDbHandler(&c), 0);
        EXPECT_EQ(error.code(), Connect(c, "127.0.0.1:1"));
        FreeDbHandler(c);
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
    EXPECT_EQ(std::memcmp(&own, &viaC, sizeof own), 0);
    EXPECT_STREQ(own.login1, DevServer::User());
    EXPECT_STREQ(own.login2, "cpp_tests");
    EXPECT_STREQ(own.login4, "cpp");
    const zr::Bytes statuses = db.GetStatuses().value();
    bool listed = false;
    for (const StatusRecord& record : statuses.as<StatusRecord>()) listed |= record.connectionId == own.connectionId;
    EXPECT_TRUE(listed);
}

TEST_F(Cpp, TheStringLoginOwnsTheDefaultHandle) {
    std::int32_t lowest = -1;
    ASSERT_EQ(CreateDbHandler(&lowest), 0);
    ASSERT_EQ(FreeDbHandler(lowest), ResultNotConnected);
    {
        zr::Handle remote = zr::Handle::Remote("s", server.Address()).value();
        EXPECT_EQ(remote.get(), lowest);
        EXPECT_EQ(remote.InitUser(DevServer::User(), "strings", "not-the-password", "cpp").code(), ServerLoginFailed);
        EXPECT_EQ(remote.SetOpenMode("s", 1, 1, "text", 0).code(), ServerNotLoggedIn);
        ASSERT_TRUE(remote.InitUser(DevServer::User(), "strings", DevServer::Password(), "cpp"));
        ASSERT_TRUE(remote.SetOpenMode("s", 1, 1, "text", 0));
        EXPECT_STREQ(remote.GetUserInfo()->login2, "strings");
        EXPECT_STREQ(remote.GetServerParam("session.openmode")->c_str(), "s");
    }
    // A Handle that holds none is refused there too: it does not log in, nor
    // set the mode of, the default handle that another Handle owns.
    {
        zr::Handle remote = zr::Handle::Remote("s", server.Address()).value();
        const zr::Handle none;
        EXPECT_EQ(none.InitUser(DevServer::User(), "strings", DevServer::Password(), "cpp").code(), ResultBadHandle);
        EXPECT_EQ(none.SetOpenMode("s", 1, 1, "text", 0).code(), ResultBadHandle);
        EXPECT_EQ(remote.SetOpenMode("s", 1, 1, "text", 0).code(), ServerNotLoggedIn);
    }
    // Gone with its owner; and one that could not connect leaves none behind.
    std::int32_t now = 0;
    EXPECT_EQ(GetServerTime(lowest, &now), ResultBadHandle);
    zr::Result<zr::Handle> refused = zr::Handle::Remote("s", "127.0.0.1:1");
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
    EXPECT_EQ(second.str(), "four");
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(first.begin(), first.end());
    zr::Bytes third = db.FindBlob(number).value();
    third = std::move(second);  // third's own block goes back first
    EXPECT_EQ(third.str(), "four");
    EXPECT_EQ(second.size(), 0u);
    EXPECT_TRUE(second.as<StatusRecord>().empty());
    zr::Result<zr::SplitRecord> later = zr::Failed{ServerEndOfData};
    zr::SplitRecord split{std::move(third), zr::Bytes()};
    later = std::move(split);
    EXPECT_EQ(later->key.str(), "four");
    EXPECT_EQ(split.key.size(), 0u);

    // A reply without data gives an empty Bytes with no block.
    const std::int32_t empty = db.NewBlob(zr::ConstBuffer()).value();
    ASSERT_TRUE(db.SqlOperation("SELECT 1 WHERE 0"));
    ASSERT_TRUE(db.OpenDbExA(1, Unique("db"), 1));
    std::vector<std::uint8_t> keyOnly = Record("key", "");
    ASSERT_TRUE(db.NewRec(1, 0, keyOnly));
    const zr::Bytes blob = db.FindBlob(empty).value();
    const zr::SqlResult rows = db.SqlGetResult().value();
    const zr::SplitRecord record = db.FirstRecEx(1, 0, 8).value();
    const zr::SplitRecord noKey = db.LastRecEx(1, 0, 0).value();
    for (const zr::Bytes* reply : {&blob, &rows.rows, &record.rest, &noKey.key}) {
        EXPECT_TRUE(reply->empty());
        EXPECT_EQ(reply->data(), nullptr);
    }
}

TEST_F(Cpp, RecordsAreWrittenFoundAndWalkedAsByTheCCalls) {
    ASSERT_TRUE(db.OpenDbExA(1, Unique("db"), 1));
    for (const char* key : {"bbb", "aaa", "ccc"}) {
        std::vector<std::uint8_t> record = Record(key, std::string("value of ") + key);
        ASSERT_TRUE(db.NewRec(1, 0, record)) << key;
    }
    std::vector<std::uint8_t> duplicate = Record("aaa", "again");
    EXPECT_EQ(db.NewRec(1, 0, duplicate).code(), ServerExists);

    // Found by key, copied back over the caller's buffer.
    std::vector<std::uint8_t> probe = Record("bbb", std::string(12, '\0'));
    ASSERT_TRUE(db.FindRec(1, 0, probe));
    EXPECT_EQ(probe, Record("bbb", "value of bbb"));

    // Walked both ways, each record in a block of its own; the C walk gives
    // the same records.
    std::vector<std::string> forward, backward, viaC;
    for (zr::Result<zr::Block> r = db.FirstRec(1); r; r = db.NextRec(1)) forward.push_back(Key(r->get()));
    EXPECT_EQ(db.NextRec(1).code(), ServerEndOfData);
    for (zr::Result<zr::Block> r = db.LastRec(1); r; r = db.PrevRec(1)) backward.push_back(Key(r->get()));
    void* block = nullptr;
    for (std::int32_t r = FirstRec(db.get(), 1, 0, 0, &block); r == 0; r = NextRec(db.get(), 1, 0, 0, &block)) {
        viaC.push_back(Key(block));
        FreePtr(block);
    }
    EXPECT_EQ(forward, (std::vector<std::string>{"aaa", "bbb", "ccc"}));
    EXPECT_EQ(backward, (std::vector<std::string>{"ccc", "bbb", "aaa"}));
    EXPECT_EQ(viaC, forward);

    // Split at the key; all of them as one list, as the C call lists them.
    const zr::SplitRecord last = db.LastRecEx(1, 0, 8).value();
    EXPECT_EQ(std::vector<std::uint8_t>(last.key.begin(), last.key.end()), Record("ccc", ""));
    EXPECT_EQ(last.rest.str(), "value of ccc");
    const zr::Bytes all = db.GetAllRec(1).value();
    std::uint32_t size = 0;
    ASSERT_EQ(GetAllRec(db.get(), 1, 0, &size, &block), 0);
    EXPECT_EQ(all.view(), std::string(static_cast<const char*>(block), size));
    FreePtr(block);

    // Written over, deleted, counted.
    std::vector<std::uint8_t> changed = Record("aaa", "new value");
    ASSERT_TRUE(db.ModRec(1, 0, changed));
    std::vector<std::uint8_t> key = Record("aaa", "");
    const zr::Result<zr::Bytes> rest = db.FindRecEx(1, 0, key);
    EXPECT_EQ(rest->str(), "new value");
    ASSERT_TRUE(db.DelRec(1, 0, changed));
    EXPECT_EQ(db.GetCount(1).value(), 2);
    EXPECT_EQ(db.FindRec(1, 0, changed).code(), ServerNotFound);
}

TEST_F(Cpp, BlobsComeBackWholeAndThroughStreams) {
    std::vector<std::uint8_t> blob(3u << 20);
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
    const std::int32_t number = db.NewBlob(blob).value();
    const zr::Bytes found = db.FindBlob(number).value();
    ASSERT_EQ(found.size(), blob.size());
    EXPECT_EQ(std::memcmp(found.data(), blob.data(), blob.size()), 0);

    // Through a stream, in pieces, read back in the server's pieces.
    const std::int32_t stream = db.CreateBlobStream(13).value();
    for (std::size_t at = 0; at < blob.size(); at += 1000000) {
        const std::size_t piece = blob.size() - at < 1000000 ? blob.size() - at : 1000000;
        ASSERT_TRUE(db.WriteBlobStream(stream, zr::ConstBuffer(blob.data() + at, piece)));
    }
    ASSERT_TRUE(db.CloseBlobStream(stream));
    const std::int32_t reader = db.CreateBlobStream(13, stream).value();
    std::vector<std::uint8_t> back;
    zr::Result<zr::Bytes> piece = db.ReadBlobStream(reader);
    for (; piece; piece = db.ReadBlobStream(reader)) back.insert(back.end(), piece->begin(), piece->end());
    EXPECT_EQ(piece.code(), ServerEndOfData);
    EXPECT_TRUE(back == blob);
    EXPECT_TRUE(db.DestroyBlobStream(reader));

    ASSERT_TRUE(db.DelBlob(number));
    std::uint32_t size = 0;
    void* block = nullptr;
    EXPECT_EQ(db.FindBlob(number).code(), FindBlob(db.get(), number, &size, &block));
    EXPECT_EQ(db.FindBlob(number).code(), ServerNotFound);

    // A package's output, and none.
    ASSERT_TRUE(db.OpenExtPackage("text"));
    EXPECT_EQ(db.CallExtFnc("text", "upper", "shout")->str(), "SHOUT");
    const zr::Bytes none = db.CallExtFnc("text", "upper").value();
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.data(), nullptr);
}

TEST_F(Cpp, SqlResultsAndCursorsMatchTheCCalls) {
    const std::string table = Unique("t");
    ASSERT_TRUE(db.SqlOperation("CREATE TABLE " + table + "(a INTEGER, b TEXT)"));
    ASSERT_TRUE(db.SqlOperation("INSERT INTO " + table + " VALUES (1, 'one'), (2, 'two'), (3, 'three')"));
    EXPECT_EQ(db.SqlGetResultText()->str(), "(3 changes)\n");
    ASSERT_TRUE(db.SqlOperation("SELECT a, b FROM " + table + " ORDER BY a"));

    const zr::SqlResult result = db.SqlGetResult().value();
    EXPECT_STREQ(result.columns.c_str(), "a\tb");
    EXPECT_EQ(result.rows.str(), "1\tone\n2\ttwo\n3\tthree\n");
    void* data = nullptr;
    std::int32_t length = 0;
    char* text = nullptr;
    ASSERT_EQ(SqlGetResult(db.get(), 0, 0, &data, &length, &text), 0);
    EXPECT_EQ(result.columns.view(), text);
    EXPECT_EQ(result.rows.view(), std::string(static_cast<const char*>(data), static_cast<std::size_t>(length)));
    FreePtr(data);
    FreePtr(text);
    void* whole = nullptr;
    ASSERT_EQ(SqlGetResultText(db.get(), &whole), 0);
    EXPECT_EQ(db.SqlGetResultText()->view(), static_cast<const char*>(whole));
    FreePtr(whole);

    // A cursor from the second row, two rows a fetch; a bookmark takes it
    // back.
    const std::int32_t cursor = db.CursorCreate(1, 2).value();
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

}  // namespace

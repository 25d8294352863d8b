// Accounts, durability, access rules, SQL, archives, parameters, packages and
// the client list.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "wire_client.h"

namespace zrtest {
namespace {

// Runs a server as a separate process and checks it from outside: by the exit codes and output of
// its commands, by files on disk and by the replies to protocol calls. The tests on a data file
// start their own servers, because they restart, kill, archive or restore the store. The others
// talk to one server held in common, so what a test leaves there stays visible to the next. Within
// a test the calls build on one another: a client logs in first, and numbers taken from one reply
// are passed into later calls.
const std::map<std::string, std::string> kEnv = {{"ZURIREZIZ_PASSWORD", kPassword}};

// The length comes from the byte vector, so NUL bytes inside or at the end of a payload survive
// and can be compared.
std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A data file with the admin account "admin" and the ordinary account "bob".
class DataFile : public AccountsFile {};

// Exit code 0 stands for success and anything else for failure. The steps share one file and
// depend on their order: bob must still be there for the duplicate add, and gone for the second
// removal.
TEST_F(DataFile, AccountCommandsAddListAndRemove) {
    std::string out;
    EXPECT_EQ(RunServerCommand({"--data", file, "account", "list"}, {}, &out), 0);
    EXPECT_EQ(out, "admin admin\nbob\n");
    EXPECT_NE(RunServerCommand({"--data", file, "account", "add", "bob"}, kEnv, &out), 0) << "exists";
    // The empty environment is the point here: with no password to be had, the command has to fail
    // rather than create an account without one.
    EXPECT_NE(RunServerCommand({"--data", file, "account", "add", "carol"}, {}, &out), 0) << "no password, no terminal";
    // The password is supplied, so the refusal comes from the blank in the name. The listing
    // itself puts a blank between the name and "admin".
    EXPECT_NE(RunServerCommand({"--data", file, "account", "add", "bad name"}, kEnv, &out), 0);
    EXPECT_NE(RunServerCommand({"account", "list"}, kEnv, &out), 0) << "the in-memory store has no accounts to list";
    EXPECT_EQ(RunServerCommand({"--data", file, "account", "remove", "bob"}, {}, &out), 0);
    // Removing an absent account is an error and not a silent success, so a script can notice a
    // mistyped name.
    EXPECT_NE(RunServerCommand({"--data", file, "account", "remove", "bob"}, {}, &out), 0);
    EXPECT_EQ(RunServerCommand({"--data", file, "account", "list"}, {}, &out), 0);
    EXPECT_EQ(out, "admin admin\n");
    // The store keeps a salted hash, never the password.
    std::ifstream raw(file, std::ios::binary);
    // The file is taken as raw bytes, so the search does not depend on how the store lays out its
    // tables.
    const std::string bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(kPassword), std::string::npos);
}

// Three server processes use the same file one after another. The inner scopes end one process
// before the next starts, and the blob number is declared outside them because the second process
// has to find the blob that the first one stored.
TEST_F(DataFile, DataSurvivesARestartAndAHardKill) {
    std::int32_t blob;
    {
        ServerProcess server({"--data", file});
        Db d(server.Port(), "durable");
        ASSERT_EQ(d.c.Call(Op(Opcode::NewRec), B("key00001kept"), 0).header.status, 0);
        ASSERT_EQ(d.c.Call(Op(Opcode::GetNextId), Texts({"ids"})).header.param3, 1);
        blob = d.c.Call(Op(Opcode::NewBlobEx), Bytes(3 << 20, 'b'), 13).header.param3;
        // The client is still connected at this point, so an orderly stop must also cope with open
        // sessions. Stop returns a wait status, in which the exit code has a meaning only if
        // WIFEXITED holds; a death by signal fails the check.
        const int status = server.Stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    {
        ServerProcess server({"--data", file});
        Db d(server.Port(), "durable");
        EXPECT_EQ(Text(d.c.Call(Op(Opcode::FindByKey), B("key00001"), 0).payload), "key00001kept");
        // The counter gave 1 before the restart and must go on with 2. Starting again at 1 would
        // hand out the same number twice.
        EXPECT_EQ(d.c.Call(Op(Opcode::GetNextId), Texts({"ids"})).header.param3, 2);
        EXPECT_EQ(d.c.Call(Op(Opcode::FindBlobEx), {}, 13, 0, blob).payload, Bytes(3 << 20, 'b'));
        // Acknowledged means committed: a kill at once loses nothing.
        ASSERT_EQ(d.c.Call(Op(Opcode::NewRec), B("key00002acked"), 0).header.status, 0);
        // The kill follows the reply directly, with no orderly shutdown in which pending data
        // could still be written.
        server.KillHard();
    }
    ServerProcess server({"--data", file});
    Db d(server.Port(), "durable");
    EXPECT_EQ(Text(d.c.Call(Op(Opcode::FindByKey), B("key00002"), 0).payload), "key00002acked");
}

// Two of the three connections belong to bob, which lets the test tell "my own account" from "my
// own connection" when it comes to KillUser.
TEST_F(DataFile, OnlyAdminsMaintainSetParametersAndRemoveOthers) {
    ServerProcess server({"--data", file});
    Client admin(server.Port());
    Client bob(server.Port());
    Client bob2(server.Port());
    ASSERT_EQ(admin.Login("admin"), 0);
    ASSERT_EQ(bob.Login("bob"), 0);
    ASSERT_EQ(bob2.Login("bob"), 0);
    struct Case {
        Opcode opcode;
        Bytes payload;
        std::int32_t p1;
    };
    // At this point no database "made" exists, yet dropping it as bob must give ServerDenied and
    // not ServerNotFound. The check of rights therefore comes before the lookup, and a refusal
    // does not reveal what exists.
    const Case maintenance[] = {
        {Opcode::CreateDatabase, Texts({"made", "", ""}), 0},
        {Opcode::DropDatabase, Texts({"made"}), 0},
        {Opcode::CreateTablespace, Texts({"space"}), 0},
        {Opcode::Reindex, {}, -1},
        {Opcode::RestoreTimestamps, Texts({"made", "1", "2"}), 0},
        {Opcode::Restructure, I32(4), -1},
        {Opcode::ArchiveDb, {}, 0},
        {Opcode::RestoreArchive, Texts({"archive"}), 0},
        {Opcode::SetServerParam, Texts({"motd", "hello"}), 0},
    };
    // One connection makes all these calls and is used again afterwards, so a refusal must leave
    // the session usable.
    for (const Case& k : maintenance) {
        EXPECT_EQ(bob.Call(Op(k.opcode), k.payload, k.p1).header.status, ServerDenied)
            << zr::wire::OpcodeName(Op(k.opcode));
    }
    EXPECT_EQ(admin.Call(Op(Opcode::CreateDatabase), Texts({"made", "4", "made by admin"})).header.status, 0);
    EXPECT_EQ(bob.Call(Op(Opcode::OpenDbExA), Texts({"made"}), 0).header.status, 0) << "using it is for everyone";

    // KillUser takes a connection number, but the right to use it depends on the account behind
    // that connection: bob may end bob2, though not admin.
    EXPECT_EQ(bob.Call(Op(Opcode::KillUser), I32(admin.connectionId())).header.status, ServerDenied);
    EXPECT_EQ(bob.Call(Op(Opcode::KillUser), I32(bob2.connectionId())).header.status, 0) << "its own account";
    EXPECT_TRUE(bob2.ClosedByServer());
    EXPECT_EQ(admin.Call(Op(Opcode::KillUser), I32(bob.connectionId())).header.status, 0);
    EXPECT_TRUE(bob.ClosedByServer());
    // An admin passes the check of rights, so an unknown connection number comes back as not
    // found.
    EXPECT_EQ(admin.Call(Op(Opcode::KillUser), I32(999999)).header.status, ServerNotFound);
    EXPECT_EQ(admin.Call(Op(Opcode::GetServerTime)).header.status, 0);
}

// Archive names are plain file names in the folder of the data file. The test first tries names
// that must be refused, then takes an archive, changes the store and goes back to the archived
// state.
TEST_F(DataFile, ArchivesStayInsideTheFolderAndRestoreTheStore) {
    ServerProcess server({"--data", file});
    Db d(server.Port(), "archived");
    Client& c = d.c;
    // The names cover climbing out, absolute paths, subfolders and hidden files. The last two are
    // plain names without a separator, so a check for slashes would let them through; "-wal" is
    // the suffix of SQLite's write-ahead log, and writing over a live database or its log would
    // destroy it. Both setting the name and restoring by name have to refuse them.
    for (const char* name : {"../outside", "/tmp/abs", "sub/dir", "..", ".hidden", "store.db", "store.db-wal"}) {
        EXPECT_EQ(c.Call(Op(Opcode::SetServerParam), Texts({"archive", name})).header.status, ServerDenied) << name;
        EXPECT_EQ(c.Call(Op(Opcode::RestoreArchive), Texts({name})).header.status, ServerDenied) << name;
    }
    ASSERT_EQ(c.Call(Op(Opcode::NewRec), B("key00001before"), 0).header.status, 0);
    // ArchiveDb carries no name of its own here. It uses this parameter, which is why the
    // parameter must be set first and why the second ArchiveDb runs into the same file.
    ASSERT_EQ(c.Call(Op(Opcode::SetServerParam), Texts({"archive", "snapshot.zr"})).header.status, 0);
    ASSERT_EQ(c.Call(Op(Opcode::ArchiveDb)).header.status, 0);
    EXPECT_TRUE(std::filesystem::exists(dir.File("snapshot.zr")));
    EXPECT_EQ(c.Call(Op(Opcode::ArchiveDb)).header.status, ServerExists) << "an archive is never overwritten";

    // Written after the archive was taken, so its absence later proves that the restore replaced
    // the store and did not merge into it.
    ASSERT_EQ(c.Call(Op(Opcode::NewRec), B("key00002after"), 0).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::RestoreArchive), Texts({"missing.zr"})).header.status, ServerNotFound);
    ASSERT_EQ(c.Call(Op(Opcode::RestoreArchive), Texts({"snapshot.zr"})).header.status, 0);
    ASSERT_EQ(c.Call(Op(Opcode::OpenDbExA), Texts({"archived"}), 0).header.status, 0) << "numbers went with the old store";
    // One record is left of the two written: key00001 was in the archive, key00002 was not.
    EXPECT_EQ(c.Call(Op(Opcode::GetCount), {}, 0).header.param3, 1);
    EXPECT_EQ(c.Call(Op(Opcode::FindByKey), B("key00002"), 0).header.status, ServerNotFound);

    // The in-memory store has no folder unless it is given one.
    ServerProcess memory;
    Client m(memory.Port());
    ASSERT_EQ(m.Login("admin"), 0);
    EXPECT_EQ(m.Call(Op(Opcode::ArchiveDb)).header.status, ServerDenied);
}

// Tests on this fixture reach the same running server, so they use database and table names of
// their own and must not count on an empty store.
class Shared : public ::testing::Test {
protected:
    static ServerProcess& Server() { return SharedServer("admin"); }
};

// Checks first what client SQL may not touch, then how results are turned into text, and last how
// a cursor walks over a result. The later parts read the result left by the SELECT before them, so
// another statement put in between would change what they see.
TEST_F(Shared, ClientSqlIsKeptAwayFromTheServersTables) {
    Client c(Server().Port());
    ASSERT_EQ(c.Login("admin"), 0);
    // The table must exist before the list runs: the trigger below is attached to it, and its
    // refusal should come from the trigger's body and not from a missing table.
    ASSERT_EQ(c.Call(Op(Opcode::SqlOperation), Texts({"CREATE TABLE fruit(name, n)"})).header.status, 0);
    // SQLite compares table names without regard to case and accepts them quoted or with a schema
    // in front, so the spellings vary. Views and triggers would reach the tables indirectly.
    // ATTACH and VACUUM INTO open files at a path the client picks, and BEGIN or SAVEPOINT would
    // leave a transaction open after the request.
    const char* const denied[] = {
        "SELECT * FROM zr_accounts",
        "SELECT hash FROM ZR_ACCOUNTS",
        "SELECT hash FROM ZR_accounts",
        "SELECT hash FROM Zr_Accounts",
        "INSERT INTO zr_records(db, key, data) VALUES(1, x'00', x'00')",
        "UPDATE zr_params SET value='x'",
        "DELETE FROM zr_log",
        "DROP TABLE zr_blobs",
        "CREATE TABLE zr_mine(a)",
        "CREATE INDEX zr_i ON zr_records(key)",
        "CREATE VIEW peek AS SELECT * FROM zr_accounts",
        "CREATE VIEW peek AS SELECT * FROM main.\"ZR_ACCOUNTS\"",
        "CREATE TRIGGER t AFTER INSERT ON fruit BEGIN DELETE FROM zr_log; END",
        "CREATE TEMP TABLE t(a)",
        "ATTACH DATABASE '/tmp/x.db' AS x",
        "VACUUM INTO '/tmp/copy-of-everything.db'",
        "SELECT * FROM pragma_table_info('zr_accounts')",
        "PRAGMA writable_schema=ON",
        "BEGIN",
        "SAVEPOINT s",
    };
    for (const char* sql : denied) {
        EXPECT_EQ(c.Call(Op(Opcode::SqlOperation), Texts({sql})).header.status, ServerDenied) << sql;
    }
    // A syntax error has a status different from a refusal, and its text can be fetched
    // afterwards. The rfind with position 0 tests whether the text starts with "error: ".
    EXPECT_EQ(c.Call(Op(Opcode::SqlOperation), Texts({"SELEKT 1"})).header.status, ServerSqlError);
    EXPECT_EQ(Text(c.Call(Op(Opcode::SqlGetResultText)).payload).rfind("error: ", 0), 0u);
    // Both statements are harmless on their own; what is refused is sending two in one request.
    EXPECT_EQ(c.Call(Op(Opcode::SqlOperation), Texts({"SELECT 1; SELECT 2"})).header.status, ServerMalformed);

    // The values are picked for the text format: a real tab inside a string, a NULL, a blob and a
    // fraction.
    ASSERT_EQ(c.Call(Op(Opcode::SqlOperation),
                     Texts({"INSERT INTO fruit VALUES('apple', 3), ('pear\tx', NULL), (x'00ff', 1.5)"}))
                  .header.status,
              0);
    // The NUL is added as a character because a string literal would be cut off at it.
    EXPECT_EQ(Text(c.Call(Op(Opcode::SqlGetResultText)).payload), std::string("(3 changes)\n") + '\0');
    // A statement that changes no rows says so, whatever came before it.
    ASSERT_EQ(c.Call(Op(Opcode::SqlOperation), Texts({"CREATE TABLE empty(x)"})).header.status, 0);
    // SQLite's own change counter would still say 3 here, since CREATE TABLE does not reset it.
    EXPECT_EQ(Text(c.Call(Op(Opcode::SqlGetResultText)).payload), std::string("(0 changes)\n") + '\0');
    ASSERT_EQ(c.Call(Op(Opcode::SqlOperation), Texts({"SELECT name, n FROM fruit ORDER BY rowid"})).header.status, 0);
    const Reply result = c.Call(Op(Opcode::SqlGetResult));
    // The column names end with a NUL and the rows follow, with tabs between columns. A tab inside
    // a value becomes a backslash and "t", and NULL becomes \N, so neither can be mistaken for a
    // separator or for ordinary text.
    EXPECT_EQ(Text(result.payload), std::string("name\tn") + '\0' + "apple\t3\npear\\tx\t\\N\nx'00ff'\t1.5\n");

    // A cursor over the result, two rows a fetch, with a bookmark.
    const Reply cursor = c.Call(Op(Opcode::CursorCreate), {}, 0, 2);
    ASSERT_EQ(cursor.header.status, 0);
    // The new cursor's number comes back in the dataLength field, as does the bookmark's below.
    const std::int32_t id = cursor.header.dataLength;
    EXPECT_EQ(Text(c.Call(Op(Opcode::CursorOperation), {}, id, 0).payload), "apple\t3\npear\\tx\t\\N\n" + std::string(1, '\0'));
    // Taken after the first two rows, so the bookmark stands before the third. The cursor then
    // runs to its end, and going back to the mark has to deliver the third row again.
    const std::int32_t mark = c.Call(Op(Opcode::BookmarkCreate), {}, id).header.dataLength;
    EXPECT_EQ(Text(c.Call(Op(Opcode::CursorOperation), {}, id, 0).payload), "x'00ff'\t1.5\n" + std::string(1, '\0'));
    EXPECT_EQ(c.Call(Op(Opcode::CursorOperation), {}, id, 0).header.status, ServerEndOfData);
    EXPECT_EQ(c.Call(Op(Opcode::BookmarkOperation), {}, mark, 0).header.status, 0);
    EXPECT_EQ(Text(c.Call(Op(Opcode::CursorOperation), {}, id, 0).payload), "x'00ff'\t1.5\n" + std::string(1, '\0'));
    EXPECT_EQ(ReadI32(c.Call(Op(Opcode::CursorOperation), {}, id, 4).payload, 0), 3);
    EXPECT_EQ(c.Call(Op(Opcode::BookmarkDrop), {}, mark).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::CursorDrop), {}, id).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::CursorOperation), {}, id, 0).header.status, ServerNotFound);
}

TEST_F(Shared, ParametersStatisticsAndDescriptions) {
    Db d(Server().Port(), "described");
    Client& c = d.c;
    EXPECT_EQ(Text(c.Call(Op(Opcode::GetServerParam), Texts({"version"})).payload), std::string("6.6.6.430") + '\0');
    EXPECT_EQ(Text(c.Call(Op(Opcode::GetServerParam), Texts({"session.user"})).payload), std::string("admin") + '\0');
    // An unknown name is refused for reading and for setting, while app.colour is accepted without
    // having been defined here. A known name with a bad value, such as "many" for maxusers, is
    // malformed and not missing.
    EXPECT_EQ(c.Call(Op(Opcode::GetServerParam), Texts({"no.such"})).header.status, ServerNotFound);
    EXPECT_EQ(c.Call(Op(Opcode::SetServerParam), Texts({"no.such", "1"})).header.status, ServerNotFound);
    EXPECT_EQ(c.Call(Op(Opcode::SetServerParam), Texts({"maxusers", "many"})).header.status, ServerMalformed);
    EXPECT_EQ(c.Call(Op(Opcode::SetServerParam), Texts({"app.colour", "blue"})).header.status, 0);
    EXPECT_EQ(Text(c.Call(Op(Opcode::GetServerParam), Texts({"app.colour"})).payload), std::string("blue") + '\0');
    EXPECT_EQ(c.Call(Op(Opcode::SetServerParam), Texts({"maxusers", "77"})).header.status, 0);
    // This call returns its value in the status field, so 77 is the answer and not an error code.
    EXPECT_EQ(c.Call(Op(Opcode::GetMaxuser)).header.status, 77);
    EXPECT_EQ(c.Call(Op(Opcode::SetCode), B("\x01\x02")).header.status, 0);
    // The two bytes 0x01 and 0x02 are shown as hexadecimal digits, which keeps unprintable codes
    // readable.
    EXPECT_EQ(Text(c.Call(Op(Opcode::GetServerParam), Texts({"session.code"})).payload), std::string("0102") + '\0');

    for (std::int32_t which : {0, 1}) {
        const Reply stats = c.Call(Op(Opcode::EngineStatistic), {}, which);
        ASSERT_EQ(stats.header.status, 0);
        // The limit includes the closing NUL that the next line checks.
        EXPECT_LE(stats.payload.size(), std::size_t{EngineStatisticBufferSize});
        EXPECT_EQ(stats.payload.back(), 0);
    }
    ASSERT_EQ(c.Call(Op(Opcode::NewRec), B("key00001abc"), 0).header.status, 0);
    const std::string description = Text(c.Call(Op(Opcode::GetDbDescription), {}, 0).payload);
    // The 11 bytes are the key and the data together: 8 for "key00001" and 3 for "abc".
    EXPECT_NE(description.find("name=described\nkeyLength=8\nrecords=1\nbytes=11\n"), std::string::npos);
    ASSERT_EQ(c.Call(Op(Opcode::OpenBlob), Texts({"described-blobs"}), 2).header.status, 0);
    ASSERT_EQ(c.Call(Op(Opcode::NewBlobEx), B("blob"), 2).header.status, 0);
    const Reply info = c.Call(Op(Opcode::GetV3FileInfo), Texts({"described", "described-blobs"}));
    EXPECT_EQ(info.header.param1, 1);
    EXPECT_EQ(info.header.param2, 8);
    EXPECT_EQ(info.header.param3, 1);
    EXPECT_EQ(c.Call(Op(Opcode::GetV3FileInfo), Texts({"described", "no-such-area"})).header.status, ServerNotFound);
    const Reply binary = c.Call(Op(Opcode::GetAllBinaryDescriptor), Texts({"described"}));
    ASSERT_EQ(binary.payload.size(), 36u);
    EXPECT_EQ(ReadI32(binary.payload, 0), 8);
    EXPECT_EQ(ReadI32(binary.payload, 4), 1);
    const Reply names = c.Call(Op(Opcode::GetServiceNames));
    EXPECT_EQ(names.header.param1, 7);
    // Eight characters are compared, the seven of "records" and the NUL that ends the name.
    EXPECT_EQ(Text(names.payload).substr(0, 8), std::string("records") + '\0');
    EXPECT_EQ(c.Call(Op(Opcode::DropDatabase), Texts({"described"})).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::GetCount), {}, 0).header.status, ServerNotFound) << "dropped under it";
}

// A package has to be opened by the session before its functions can be called, and closing it
// takes that right away again.
TEST_F(Shared, ExtensionPackagesMustBeOpenedAndExist) {
    Client c(Server().Port());
    ASSERT_EQ(c.Login("admin"), 0);
    EXPECT_EQ(c.Call(Op(Opcode::OpenExtPackage), Texts({"nosuch"})).header.status, ServerNoPackage);
    EXPECT_EQ(c.Call(Op(Opcode::CallExtFnc), Texts({"text", "upper"}) + B("abc")).header.status, ServerNotOpen);
    ASSERT_EQ(c.Call(Op(Opcode::OpenExtPackage), Texts({"text"})).header.status, 0);
    ASSERT_EQ(c.Call(Op(Opcode::OpenExtPackage), Texts({"checksum"})).header.status, 0);
    struct Case {
        const char* package;
        const char* function;
        Bytes input;
        std::int32_t status;
        Bytes output;
    };
    // "nosuch" was not opened either, yet it gives ServerNoPackage, so existence is checked before
    // openness. The value 0xCBF43926 is the well-known CRC-32 check value for "123456789"; it does
    // not fit a positive 32-bit integer, hence the cast. Failed calls must return an empty
    // payload.
    const Case cases[] = {
        {"text", "upper", B("abc"), 0, B("ABC")},
        {"text", "reverse", B("abc"), 0, B("cba")},
        {"text", "length", B("abcd"), 0, I32(4)},
        {"text", "nosuch", B("abc"), ServerNoPackage, {}},
        {"checksum", "crc32", B("123456789"), 0, I32(static_cast<std::int32_t>(0xCBF43926u))},
        {"nosuch", "upper", B("abc"), ServerNoPackage, {}},
    };
    for (const Case& k : cases) {
        const Reply r = c.Call(Op(Opcode::CallExtFnc), Texts({k.package, k.function}) + k.input);
        EXPECT_EQ(r.header.status, k.status) << k.package << "." << k.function;
        EXPECT_EQ(r.payload, k.output) << k.package << "." << k.function;
    }
    EXPECT_EQ(c.Call(Op(Opcode::CloseExtPackage), Texts({"text"})).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::CloseExtPackage), Texts({"text"})).header.status, ServerNotOpen);
    EXPECT_EQ(c.Call(Op(Opcode::CallExtFnc), Texts({"text", "upper"})).header.status, ServerNotOpen);
}

TEST_F(Shared, TheClientListShowsPublishedRecordsAndTheCallersOwn) {
    Client a(Server().Port());
    Client b(Server().Port());
    ASSERT_EQ(a.Login("admin"), 0);
    ASSERT_EQ(b.Login("admin"), 0);
    // The braces set the whole record to zero. It is compared byte by byte later, so the space
    // behind the short strings must hold known values.
    StatusRecord published{};
    std::strcpy(published.login1, "alice");
    std::strcpy(published.login4, "payroll");
    std::strcpy(published.programName, "admin_test");
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&published);
    ASSERT_EQ(a.Call(Op(Opcode::SetUserInfo), Bytes(raw, raw + sizeof published)).header.status, 0);
    // The record was sent with connection number 0, and the server must put in the real one. As
    // raw points at this struct, the change shows up in the expected bytes copied next.
    published.connectionId = a.connectionId();
    const Bytes expected(raw, raw + sizeof published);

    EXPECT_EQ(a.Call(Op(Opcode::GetUserInfo)).payload, expected);
    const Bytes list = b.Call(Op(Opcode::GetStatuses)).payload;
    // The reply is a run of records of fixed size. A remainder would make the loop below read past
    // the end.
    ASSERT_EQ(list.size() % sizeof(StatusRecord), 0u);
    bool seenA = false, seenB = false;
    for (std::size_t at = 0; at < list.size(); at += sizeof(StatusRecord)) {
        const Bytes one(list.begin() + static_cast<std::ptrdiff_t>(at),
                        list.begin() + static_cast<std::ptrdiff_t>(at + sizeof(StatusRecord)));
        StatusRecord r;
        std::memcpy(&r, one.data(), sizeof r);
        // The server may have other connections too, so records are found by connection number and
        // not by position.
        if (r.connectionId == a.connectionId()) seenA = one == expected;
        if (r.connectionId == b.connectionId()) seenB = std::string(r.login1) == "admin" && r.loginStatus == 0;
    }
    EXPECT_TRUE(seenA) << "the record as published";
    EXPECT_TRUE(seenB) << "one the server makes for a connection that published none";
    EXPECT_EQ(b.Call(Op(Opcode::KillUser), I32(a.connectionId())).header.status, 0);
    EXPECT_TRUE(a.ClosedByServer());
}

}  // namespace
}  // namespace zrtest

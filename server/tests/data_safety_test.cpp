// What keeps one client's data from landing on another's: one server per
// data file (and no other program in it while that runs), numbers never
// handed out twice nor surviving the store they were made in, deletes that
// wait for readers, key changes under locks, archives checked before they
// replace the store, and kills that are done when they are answered.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <chrono>
#include <functional>
#include <fstream>
#include <thread>

#include "wire_client.h"

namespace zrtest {
namespace {

const std::map<std::string, std::string> kEnv = {{"ZURIREZIZ_PASSWORD", kPassword}};
// Blob calls use this area number without opening it first, and that still holds after a restore.
// Area numbers that a client picked itself, such as the 5 that bob opens as "default", end with
// the store they were opened in.
constexpr std::int32_t kDefaultArea = 13;

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Runs SQL on a file with SQLite itself (for archives the tests craft).
void Sql(const std::string& file, const std::string& sql) {
    // The ASSERT on opening leaves only this helper, not the calling test. One call may hold
    // several statements parted by semicolons: SQLite runs them in order and stops at the first
    // that fails. The error text stays null on success, which the message below allows for and
    // sqlite3_free accepts.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// A data file with the admin account "admin" and the ordinary account "bob".
class DataSafety : public AccountsFile {};

// --- One server per data file --------------------------------------------------------------

TEST_F(DataSafety, ASecondServerOnTheDataFileIsRefusedUntilTheFirstEnds) {
    auto first = std::make_unique<ServerProcess>(std::vector<std::string>{"--data", file});
    // The pid ties the refusal to this very process, so a message about some other holder or a
    // general start-up failure does not pass.
    const std::string inUse = "the data file is in use by another server (pid " + std::to_string(first->Pid()) + ")";
    bool refused = false;
    try {
        // The constructor throws when the server does not come up, and the exception carries the
        // server's own words. The flag is needed because a second server that started normally
        // would skip the handler and its checks.
        ServerProcess second({"--data", file});
    } catch (const std::runtime_error& e) {
        refused = true;
        EXPECT_NE(std::string(e.what()).find(inUse), std::string::npos) << e.what();
    }
    ASSERT_TRUE(refused) << "a second server started on the same data file";
    std::string out;
    // The same start once more as a plain command, to pin the exit status 2 as well as the text.
    EXPECT_EQ(RunServerCommand({"--listen", "127.0.0.1:0", "--data", file}, kEnv, &out), 2);
    EXPECT_NE(out.find(inUse), std::string::npos) << out;
    // One command that only reads and two that write, as all of them must be refused. That the
    // writes really did nothing shows further down: the list printed after the kill still has bob
    // and has no carol.
    const std::vector<std::vector<std::string>> commands = {
        {"account", "list"}, {"account", "add", "carol"}, {"account", "remove", "bob"}};
    for (const auto& command : commands) {
        std::vector<std::string> args = {"--data", file};
        args.insert(args.end(), command.begin(), command.end());
        EXPECT_EQ(RunServerCommand(args, kEnv, &out), 2) << command[1];
        EXPECT_NE(out.find(inUse), std::string::npos) << command[1] << ": " << out;
    }
    // Nor does SQLite itself get in, in another program.
    sqlite3* other = nullptr;
    // SQLite opens a file lazily, so this succeeds even though the file is held. The lock is met
    // only when the first statement reads, and as no busy timeout is set, SQLITE_BUSY comes back
    // at once.
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "SELECT count(*) FROM zr_accounts", nullptr, nullptr, nullptr), SQLITE_BUSY);
    sqlite3_close(other);
    // The first server did not notice, and a hard kill gives the file free.
    Client c(first->Port());
    EXPECT_EQ(c.Login("bob"), 0);
    // The process gets no chance to tidy up, so whatever keeps others out has to vanish with the
    // process itself. A marker left on disk would make the next command fail.
    first->KillHard();
    EXPECT_EQ(RunServerCommand({"--data", file, "account", "list"}, kEnv, &out), 0);
    EXPECT_EQ(out, "admin admin\nbob\n");
    ServerProcess again({"--data", file});
    Client d(again.Port());
    EXPECT_EQ(d.Login("bob"), 0);
}

// --- Numbers that outlive what they named ------------------------------------------------

TEST_F(DataSafety, DatabaseAndBlobNumbersAreNeverHandedOutAgain) {
    ServerProcess server({"--data", file});
    Client admin(server.Port());
    Client bob(server.Port());
    ASSERT_EQ(admin.Login("admin"), 0);
    ASSERT_EQ(bob.Login("bob"), 0);
    // An open number of a dropped database names nothing, not the next one made.
    ASSERT_EQ(admin.Call(Op(Opcode::CreateDatabase), Texts({"first", "", ""})).header.status, 0);
    ASSERT_EQ(admin.Call(Op(Opcode::CreateDatabase), Texts({"dropped", "", ""})).header.status, 0);
    // Bob picks 4 as his own number for the database; it stays open on his connection while admin
    // drops the database behind it.
    ASSERT_EQ(bob.Call(Op(Opcode::OpenDbExA), Texts({"dropped"}), 4).header.status, 0);
    ASSERT_EQ(admin.Call(Op(Opcode::DropDatabase), Texts({"dropped"})).header.status, 0);
    // "dropped" had the highest number, 2. Numbering by "highest present plus one" would give 2 to
    // this database as well, and bob's open number 4 would then lead into it. It has to become 3.
    ASSERT_EQ(admin.Call(Op(Opcode::CreateDatabase), Texts({"made-after", "", ""})).header.status, 0);
    EXPECT_EQ(bob.Call(Op(Opcode::NewRec), B("key00001stale"), 4).header.status, ServerNotFound);
    // The refused status alone would not show that nothing was written, so admin opens the new
    // database and counts its records.
    ASSERT_EQ(admin.Call(Op(Opcode::OpenDbExA), Texts({"made-after"}), 0).header.status, 0);
    EXPECT_EQ(admin.Call(Op(Opcode::GetCount), {}, 0).header.param3, 0) << "the stale number wrote into it";

    // A blob's number is not taken again, also across an archive and its restore.
    ASSERT_EQ(admin.Call(Op(Opcode::SetServerParam), Texts({"archive", "numbers.archive"})).header.status, 0);
    // The archive is taken here on purpose: it knows databases up to number 3 and none of the
    // blobs made below.
    ASSERT_EQ(admin.Call(Op(Opcode::ArchiveDb)).header.status, 0);
    std::int32_t last = 0;
    // Each blob is deleted before the next is made, so the area never holds an older one to count
    // on from. A number derived from the blobs present would repeat, and the strict comparison
    // would fail in the second round.
    for (int i = 0; i < 3; ++i) {
        const std::int32_t n = admin.Call(Op(Opcode::NewBlobEx), B("blob"), kDefaultArea).header.param3;
        EXPECT_GT(n, last);
        ASSERT_EQ(admin.Call(Op(Opcode::DelBlobEx), {}, kDefaultArea, 0, n).header.status, 0);
        last = n;
    }
    // This uses up number 4 after the archive was taken, so only the store about to be replaced
    // knows that 4 is spent.
    ASSERT_EQ(admin.Call(Op(Opcode::CreateDatabase), Texts({"temporary", "", ""})).header.status, 0);
    ASSERT_EQ(admin.Call(Op(Opcode::DropDatabase), Texts({"temporary"})).header.status, 0);
    ASSERT_EQ(admin.Call(Op(Opcode::RestoreArchive), Texts({"numbers.archive"})).header.status, 0);
    // The restored data has no trace of the three deleted blobs. The number can be above the last
    // one only if the restore carries the live store's counters over.
    EXPECT_GT(admin.Call(Op(Opcode::NewBlobEx), B("blob"), kDefaultArea).header.param3, last);
    ASSERT_EQ(admin.Call(Op(Opcode::CreateDatabase), Texts({"after-restore", "", ""})).header.status, 0);
    // The archive was made after the drop, so the restore must not bring this database back.
    // Without the trailing 1 in the call, opening does not create a missing database.
    EXPECT_EQ(bob.Call(Op(Opcode::OpenDbExA), Texts({"dropped"}), 4).header.status, ServerNotFound);
    // The server keeps other programs out of the file while it runs, so it must end before the
    // query reads it.
    server.Stop();
    // first 1, dropped 2, made-after 3, temporary 4: the restored store goes on after the highest.
    EXPECT_EQ(QueryNumber(file, "SELECT id FROM zr_databases WHERE name='after-restore'"), 5);
}

TEST_F(DataSafety, ASessionsNumbersNameNothingOnceTheStoreIsReplaced) {
    ServerProcess server({"--data", file});
    Client admin(server.Port());
    ASSERT_EQ(admin.Login("admin"), 0);
    // The trailing 1 lets the open create the database when it does not exist yet. Later opens
    // leave it out, so they succeed only on a database that is really there.
    ASSERT_EQ(admin.Call(Op(Opcode::OpenDbExA), Texts({"kept"}), 0, 0, 1).header.status, 0);
    ASSERT_EQ(admin.Call(Op(Opcode::NewRec), B("key00001archived"), 0).header.status, 0);
    // This blob is made before the archive and so exists both before and after the restore. That
    // makes it the harder case for the read stream below: its number is valid again, yet the old
    // stream must not be.
    const std::int32_t restoredBlob = admin.Call(Op(Opcode::NewBlobEx), B("restored blob"), kDefaultArea).header.param3;
    ASSERT_EQ(admin.Call(Op(Opcode::NewRelationGroup), {}, 7, 1).header.status, 0);
    ASSERT_EQ(admin.Call(Op(Opcode::SetServerParam), Texts({"archive", "before.archive"})).header.status, 0);
    ASSERT_EQ(admin.Call(Op(Opcode::ArchiveDb)).header.status, 0);

    // Bob holds numbers, a position, a lock, streams and a transaction, all
    // made in the store that is about to be replaced.
    Client bob(server.Port());
    ASSERT_EQ(bob.Login("bob"), 0);
    ASSERT_EQ(bob.Call(Op(Opcode::OpenDbExA), Texts({"kept"}), 3).header.status, 0);
    // Locking works on the current record, so the position has to be set first. Both the position
    // and the lock are tried again after the restore.
    ASSERT_EQ(bob.Call(Op(Opcode::FirstRec), {}, 3).header.status, 0);
    ASSERT_EQ(bob.Call(Op(Opcode::LockRecord), {}, 3).header.status, 0);
    ASSERT_EQ(bob.Call(Op(Opcode::OpenBlob), Texts({"default"}), 5).header.status, 0);
    // Blob number 0 starts a new blob, and the reply's param2 gives its number. With an existing
    // number, as three lines below, the same call opens that blob for reading and returns the
    // number unchanged. Streams are then addressed by it.
    const std::int32_t writing = bob.Call(Op(Opcode::CreateBlobStream), {}, 5, 0).header.param2;
    ASSERT_GT(writing, 0);
    ASSERT_EQ(bob.Call(Op(Opcode::WriteBlobStream), B("half"), writing).header.status, 0);
    ASSERT_EQ(bob.Call(Op(Opcode::CreateBlobStream), {}, 5, restoredBlob).header.param2, restoredBlob);
    ASSERT_EQ(bob.Call(Op(Opcode::SetRelationGroup), {}, 7).header.status, 0);
    ASSERT_EQ(bob.Call(Op(Opcode::BeginTransaction), Texts({"held"})).header.status, 0);
    // Inside the transaction this answers 0 although the record is only held. It must never arrive
    // in the restored store, which the count of 1 checks later.
    ASSERT_EQ(bob.Call(Op(Opcode::NewRec), B("key00002held"), 3).header.status, 0);

    ASSERT_EQ(admin.Call(Op(Opcode::RestoreArchive), Texts({"before.archive"})).header.status, 0);

    // Each case becomes one call on bob's old connection. p1 and p2 are the call's first two
    // number parameters, and the reply must carry the status and no payload.
    struct Case {
        const char* what;
        Opcode opcode;
        Bytes payload;
        std::int32_t p1, p2;
        std::int32_t status;
    };
    // The order matters for the last two cases. The first EndTransaction fails with ServerNotFound
    // because the held record names a database of the old store, but it still ends the
    // transaction. Only therefore does the second one find no transaction at all.
    const Case cases[] = {
        {"the database number", Opcode::ModRec, B("key00001changed"), 3, 0, ServerNotOpen},
        {"the position", Opcode::ReadCurrentRec, {}, 3, 0, ServerNotOpen},
        {"the lock", Opcode::UnlockRecord, {}, 3, 0, ServerNotOpen},
        {"the area number", Opcode::NewBlobEx, B("x"), 5, 0, ServerNotOpen},
        {"the write stream", Opcode::WriteBlobStream, B("more"), writing, 0, ServerNotOpen},
        {"the read stream", Opcode::ReadBlobStream, {}, restoredBlob, 0, ServerNotOpen},
        {"the relation group", Opcode::AddParent, Bytes(28, 1), 0, 0, ServerNotOpen},
        {"the held changes", Opcode::EndTransaction, {}, 0, 0, ServerNotFound},
        {"the transaction is over", Opcode::EndTransaction, {}, 0, 0, ServerNoTransaction},
    };
    for (const Case& k : cases) {
        const Reply r = bob.Call(Op(k.opcode), k.payload, k.p1, k.p2);
        EXPECT_EQ(r.header.status, k.status) << k.what;
        EXPECT_TRUE(r.payload.empty()) << k.what;
    }
    // The restoring connection's numbers went too; opened again they work,
    // and nothing of bob's reached the restored data.
    EXPECT_EQ(admin.Call(Op(Opcode::GetCount), {}, 0).header.status, ServerNotOpen);
    ASSERT_EQ(admin.Call(Op(Opcode::OpenDbExA), Texts({"kept"}), 0).header.status, 0);
    // Only the archived record counts: 1, not 2, as bob's held key00002 is gone with his
    // transaction.
    EXPECT_EQ(admin.Call(Op(Opcode::GetCount), {}, 0).header.param3, 1);
    EXPECT_EQ(Text(admin.Call(Op(Opcode::FindByKey), B("key00001"), 0).payload), "key00001archived");
    EXPECT_EQ(admin.Call(Op(Opcode::GetRecLocks)).payload, Bytes()) << "locks of the old store are gone";
    // This is the record bob had locked before the restore. Taking the lock shows that it is free
    // in fact and not merely absent from the list above.
    EXPECT_EQ(admin.Call(Op(Opcode::FirstRec), {}, 0).header.status, 0);
    EXPECT_EQ(admin.Call(Op(Opcode::LockRecord), {}, 0).header.status, 0);
    const Reply fresh = admin.Call(Op(Opcode::NewBlobEx), B("made after the restore"), kDefaultArea);
    ASSERT_EQ(fresh.header.status, 0);
    // Bob's unfinished blob was numbered after the archive, so the restored data does not know
    // that number. Were it given out again, bob's connection would hold a stale number for
    // somebody else's new blob, and clearing up his unfinished one could delete it.
    EXPECT_GT(fresh.header.param3, writing) << "the number of bob's unfinished blob";

    // Bob's end deletes nothing of the restored store.
    ASSERT_EQ(bob.Call(Op(Opcode::Goodbye)).header.status, 0);
    EXPECT_TRUE(bob.ClosedByServer());
    Client probe(server.Port());
    ASSERT_EQ(probe.Login("admin"), 0);
    // The connection closes before the server is necessarily done with bob's session. Waiting
    // until just two status records are left, admin and probe, makes sure that his clean-up has
    // run; checking the blobs earlier could pass too soon.
    EXPECT_TRUE(Eventually([&] { return probe.Call(Op(Opcode::GetStatuses)).payload.size() == 2 * sizeof(StatusRecord); }));
    EXPECT_EQ(Text(probe.Call(Op(Opcode::FindBlobEx), {}, kDefaultArea, 0, restoredBlob).payload), "restored blob");
    EXPECT_EQ(Text(probe.Call(Op(Opcode::FindBlobEx), {}, kDefaultArea, 0, fresh.header.param3).payload),
              "made after the restore");
}

// The archive holds admin and an ordinary bob. Against the live accounts that means one login
// whose account disappears, carol, and one whose rights shrink, bob. Both stay connected across
// the restore.
TEST_F(DataSafety, LoginsFollowTheAccountsOfTheRestoredStore) {
    {
        // The block ends this server before the account commands below, which are refused while a
        // server has the data file.
        ServerProcess server({"--data", file});
        Client admin(server.Port());
        ASSERT_EQ(admin.Login("admin"), 0);
        ASSERT_EQ(admin.Call(Op(Opcode::SetServerParam), Texts({"archive", "accounts.archive"})).header.status, 0);
        ASSERT_EQ(admin.Call(Op(Opcode::ArchiveDb)).header.status, 0);
    }
    // Since the archive: carol is new, bob became an admin.
    ASSERT_EQ(RunServerCommand({"--data", file, "account", "add", "carol"}, kEnv), 0);
    // Bob becomes an admin by being removed and added again with the flag.
    ASSERT_EQ(RunServerCommand({"--data", file, "account", "remove", "bob"}, kEnv), 0);
    ASSERT_EQ(RunServerCommand({"--data", file, "account", "add", "bob", "--admin"}, kEnv), 0);
    ServerProcess server({"--data", file});
    Client admin(server.Port()), bob(server.Port()), carol(server.Port());
    ASSERT_EQ(admin.Login("admin"), 0);
    ASSERT_EQ(bob.Login("bob"), 0);
    ASSERT_EQ(carol.Login("carol"), 0);
    // Shows that bob has admin rights on this connection before the restore. Otherwise the
    // ServerDenied afterwards would prove nothing.
    ASSERT_EQ(bob.Call(Op(Opcode::CreateDatabase), Texts({"by-bob", "", ""})).header.status, 0);
    ASSERT_EQ(admin.Call(Op(Opcode::RestoreArchive), Texts({"accounts.archive"})).header.status, 0);
    EXPECT_EQ(carol.Call(Op(Opcode::GetServerParam), Texts({"session.user"})).header.status, ServerNotLoggedIn);
    // This call answers without a login, so it tells a login that was withdrawn from a connection
    // that was dropped.
    EXPECT_EQ(carol.Call(Op(Opcode::GetServerTime)).header.status, 0) << "still connected";
    EXPECT_EQ(bob.Call(Op(Opcode::CreateDatabase), Texts({"by-bob-again", "", ""})).header.status, ServerDenied);
    // Bob keeps his login and loses only the admin right. The text in the reply ends with a zero
    // byte, which the comparison has to include.
    EXPECT_EQ(Text(bob.Call(Op(Opcode::GetServerParam), Texts({"session.user"})).payload), std::string("bob") + '\0');
}

// --- A delete while the blob is being sent ---------------------------------------------------

TEST_F(DataSafety, ABlobDeletedWhileItIsFoundIsSentWholeOrNotAtAll) {
    ServerProcess server({"--data", file});
    Client writer(server.Port());
    Client reader(server.Port());
    Client deleter(server.Port());
    for (Client* c : {&writer, &reader, &deleter}) ASSERT_EQ(c->Login("admin"), 0);
    // More than the sockets between them hold: the reply is still on its way
    // when the delete is answered, as the reader takes it only then.
    const Bytes content(std::size_t{12} << 20, 'z');
    int sent = 0, gone = 0;
    for (int i = 0; i < 16; ++i) {
        const std::int32_t n = writer.Call(Op(Opcode::NewBlobEx), content, kDefaultArea).header.param3;
        ASSERT_GT(n, 0);
        // The find comes right after the delete, or a little later.
        deleter.Send(Client::Request(Op(Opcode::DelBlobEx), {}, kDefaultArea, 0, n));
        // The delay goes through 0, 200, 400 and 600 microseconds, four rounds of each, to move
        // the find across the moment of the delete. The loop spins because a sleep this short may
        // last much longer than asked.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200 * (i % 4));
        while (std::chrono::steady_clock::now() < until) {
        }
        reader.Send(Client::Request(Op(Opcode::FindBlobEx), {}, kDefaultArea, 0, n));
        // The order of the two receives is the point: the delete's answer is taken while the
        // reader has not yet read a byte. Reading the blob first would remove the overlap.
        EXPECT_EQ(deleter.Receive().header.status, 0);
        const Reply found = reader.Receive();
        ASSERT_NE(found.header.opcode, -1) << "the reply was cut (round " << i << ")";
        // Timing decides between the two outcomes, so both are accepted in every round and the
        // counts only appear in the final message. What is not accepted is a mixture, such as a
        // good status with part of the content.
        if (found.header.status == 0) {
            EXPECT_TRUE(found.payload == content);
            ++sent;
        } else {
            EXPECT_EQ(found.header.status, ServerNotFound);
            EXPECT_TRUE(found.payload.empty());
            ++gone;
        }
        // The delete was answered with 0, so the number has to stop naming the blob even in rounds
        // where the reader still got it whole. It may take a moment, hence the polling.
        EXPECT_TRUE(Eventually([&] {
            return reader.Call(Op(Opcode::FindBlobEx), {}, kDefaultArea, 0, n).header.status == ServerNotFound;
        }));
    }
    server.Stop();
    // A delete that waited for a reader must still be carried out. Any chunk left in the file
    // would belong to a blob that no number reaches any more.
    EXPECT_EQ(QueryNumber(file, "SELECT count(*) FROM zr_chunks"), 0) << "sent " << sent << ", gone " << gone;
}

// --- Key changes under locks --------------------------------------------------------------------

TEST_F(DataSafety, DefineKeyKeepsOtherConnectionsLocks) {
    ServerProcess server({"--data", file});
    Client bob(server.Port());
    Client other(server.Port());
    ASSERT_EQ(bob.Login("bob"), 0);
    ASSERT_EQ(other.Login("bob"), 0);
    for (Client* c : {&bob, &other}) ASSERT_EQ(c->Call(Op(Opcode::OpenDbExA), Texts({"keyed"}), 0, 0, 1).header.status, 0);
    ASSERT_EQ(bob.Call(Op(Opcode::NewRec), B("key00001one"), 0).header.status, 0);
    ASSERT_EQ(bob.Call(Op(Opcode::NewRec), B("key00002two"), 0).header.status, 0);
    ASSERT_EQ(bob.Call(Op(Opcode::FirstRec), {}, 0).header.status, 0);
    // The lock lands on key00001, where FirstRec has just put bob's position.
    ASSERT_EQ(bob.Call(Op(Opcode::LockRecord), {}, 0).header.status, 0);

    // The same length changes nothing: bob's lock holds.
    EXPECT_EQ(other.Call(Op(Opcode::DefineKey), {}, 0, 8).header.status, 0);
    // The change names its record by the key at the start of the payload, so it needs no position,
    // and it runs into bob's lock.
    EXPECT_EQ(other.Call(Op(Opcode::ModRec), B("key00001mine"), 0).header.status, ServerLocked);
    // Another length while bob holds a lock there is refused, and changes nothing.
    EXPECT_EQ(other.Call(Op(Opcode::DefineKey), {}, 0, 9).header.status, ServerLocked);
    // A refused key change must leave the old length in force, so it is read back instead of
    // trusting the status.
    const std::string described = Text(other.Call(Op(Opcode::GetDbDescription), {}, 0).payload);
    EXPECT_NE(described.find("keyLength=8\n"), std::string::npos) << described;
    EXPECT_EQ(bob.Call(Op(Opcode::UnlockRecord), {}, 0).header.status, 0) << "still bob's";
    // Its own locks do not stand in the way; they go with the old keys.
    ASSERT_EQ(other.Call(Op(Opcode::FirstRec), {}, 0).header.status, 0);
    ASSERT_EQ(other.Call(Op(Opcode::LockRecord), {}, 0).header.status, 0);
    EXPECT_EQ(other.Call(Op(Opcode::DefineKey), {}, 0, 9).header.status, 0);
    EXPECT_EQ(other.Call(Op(Opcode::GetRecLocks)).payload, Bytes());
    // With nine key bytes the key of "key00001one" is "key00001o". Finding it that way shows that
    // the keys were cut anew from the stored records, and that bob's open number outlived the
    // change.
    EXPECT_EQ(Text(bob.Call(Op(Opcode::FindByKey), B("key00001o"), 0).payload), "key00001one");
}

// --- Archives -------------------------------------------------------------------------------------

TEST_F(DataSafety, RestoreTakesOnlyRegularFilesWithTheServersOwnSchema) {
    ServerProcess server({"--data", file});
    Client c(server.Port());
    ASSERT_EQ(c.Login("admin"), 0);
    ASSERT_EQ(c.Call(Op(Opcode::OpenDbExA), Texts({"live"}), 0, 0, 1).header.status, 0);
    ASSERT_EQ(c.Call(Op(Opcode::SqlOperation), Texts({"CREATE TABLE fruit(name TEXT, n INTEGER)"})).header.status, 0);
    ASSERT_EQ(c.Call(Op(Opcode::SqlOperation), Texts({"CREATE INDEX fruit_n ON fruit(n)"})).header.status, 0);
    ASSERT_EQ(c.Call(Op(Opcode::SqlOperation), Texts({"CREATE VIEW big AS SELECT name FROM fruit WHERE n > 2"}))
                  .header.status,
              0);
    ASSERT_EQ(c.Call(Op(Opcode::SqlOperation),
                     Texts({"CREATE TRIGGER count_up AFTER INSERT ON fruit BEGIN UPDATE fruit SET n=n+1 WHERE "
                            "rowid=new.rowid; END"}))
                  .header.status,
              0);
    ASSERT_EQ(c.Call(Op(Opcode::SetServerParam), Texts({"archive", "good.archive"})).header.status, 0);
    ASSERT_EQ(c.Call(Op(Opcode::ArchiveDb)).header.status, 0);
    // Written after the archive, so the record count tells the stores apart for the rest of the
    // test: 1 is the live store, 0 the restored one.
    ASSERT_EQ(c.Call(Op(Opcode::NewRec), B("key00001live"), 0).header.status, 0);

    const std::string good = dir.File("good.archive");
    TempDir outside;
    // A perfectly good archive, but in another folder. The link to it must be refused for where it
    // leads, not for what it holds.
    std::filesystem::copy_file(good, outside.File("elsewhere.archive"));
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        std::int32_t status;
    };
    auto crafted = [&](const std::string& sql) {
        // sql is copied into the inner function because it refers to a temporary that is gone by
        // the time the case runs. good is only referred to, and so has to outlive the table of
        // cases.
        return [&, sql](const std::string& path) {
            // Starting from a good archive leaves the added statements as the only difference, so
            // a refusal can have no other cause.
            std::filesystem::copy_file(good, path);
            Sql(path, sql);
        };
    };
    // What is wrong inside the file, or a file of the wrong kind, gives ServerMalformed. Links
    // give ServerDenied whatever they lead to, even a good archive in the same folder.
    const Case cases[] = {
        {"trigger-on-server-table",
         crafted("CREATE TABLE pub(h); CREATE TRIGGER leak AFTER INSERT ON zr_log BEGIN "
                 "INSERT INTO pub SELECT hash FROM zr_accounts; END"),
         ServerMalformed},
        {"trigger-reading-server-table",
         crafted("CREATE TRIGGER leak AFTER INSERT ON fruit BEGIN INSERT INTO fruit SELECT hash, 0 FROM zr_accounts; END"),
         ServerMalformed},
        {"view-of-server-table", crafted("CREATE VIEW peek AS SELECT * FROM zr_accounts"), ServerMalformed},
        {"foreign-server-table", crafted("CREATE TABLE zr_extra(a)"), ServerMalformed},
        {"foreign-index", crafted("CREATE INDEX zr_accounts_admin ON zr_accounts(admin)"), ServerMalformed},
        {"changed-server-table", crafted("DROP TABLE zr_log; CREATE TABLE zr_log(id INTEGER PRIMARY KEY)"),
         ServerMalformed},
        {"missing-server-table", crafted("DROP TABLE zr_params"), ServerMalformed},
        {"virtual-table", crafted("CREATE VIRTUAL TABLE notes USING fts5(body)"), ServerMalformed},
        {"only-the-marker",
         [](const std::string& path) {
             // The schema marker is there, but no other server table is. The marker by itself must
             // not be enough.
             Sql(path, "CREATE TABLE zr_meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);"
                       "INSERT INTO zr_meta VALUES('schema', '1')");
         },
         ServerMalformed},
        {"not-sqlite", [](const std::string& path) { std::ofstream(path) << "hello"; }, ServerMalformed},
        {"a-folder", [](const std::string& path) { std::filesystem::create_directory(path); }, ServerMalformed},
        {"link-to-the-live-file", [&](const std::string& path) { std::filesystem::create_symlink(file, path); },
         ServerDenied},
        {"link-outside",
         [&](const std::string& path) { std::filesystem::create_symlink(outside.File("elsewhere.archive"), path); },
         ServerDenied},
        {"link-to-a-good-archive", [&](const std::string& path) { std::filesystem::create_symlink(good, path); },
         ServerDenied},
        {"hard-link-to-the-live-file",
         [&](const std::string& path) { std::filesystem::create_hard_link(file, path); }, ServerDenied},
    };
    for (const Case& k : cases) {
        const std::string name = std::string(k.name) + ".archive";
        k.make(dir.File(name));
        EXPECT_EQ(c.Call(Op(Opcode::RestoreArchive), Texts({name})).header.status, k.status) << k.name;
        // The live store is untouched.
        EXPECT_EQ(c.Call(Op(Opcode::GetCount), {}, 0).header.param3, 1) << k.name;
    }
    Client bob(server.Port());
    EXPECT_EQ(bob.Login("bob"), 0) << "the accounts are the live ones";

    // The archive the server made, with what client SQL made in it, restores.
    ASSERT_EQ(c.Call(Op(Opcode::RestoreArchive), Texts({"good.archive"})).header.status, 0);
    ASSERT_EQ(c.Call(Op(Opcode::OpenDbExA), Texts({"live"}), 0).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::GetCount), {}, 0).header.param3, 0);
    // The value 2 is chosen so that the view alone would not show it, as it asks for n > 2. The
    // restored trigger raises it to 3, so "fig" appears only if table, trigger and view all came
    // back and work.
    ASSERT_EQ(c.Call(Op(Opcode::SqlOperation), Texts({"INSERT INTO fruit VALUES('fig', 2)"})).header.status, 0);
    ASSERT_EQ(c.Call(Op(Opcode::SqlOperation), Texts({"SELECT name FROM big"})).header.status, 0);
    // The result is the column name, a zero byte and then one line per row.
    EXPECT_EQ(Text(c.Call(Op(Opcode::SqlGetResult)).payload), std::string("name") + '\0' + "fig\n");
}

// --- KillUser -----------------------------------------------------------------------------------

TEST_F(DataSafety, KillUserAnswersOnceTheVictimIsClosed) {
    // Two workers: connections take turns, so the victim and the busy
    // client share one worker and the killer has the other.
    ServerProcess server({"--data", file, "--workers", "2"});
    // The order of these three lines matters: as connections take turns on two workers, the first
    // and third share one. Swapping killer and busy would leave the victim's worker idle and the
    // kill easy.
    Client victim(server.Port());
    Client killer(server.Port());
    Client busy(server.Port());
    // All three use the ordinary account bob, so the kill is one connection ending another of the
    // same account, without admin rights.
    for (Client* c : {&victim, &killer, &busy}) ASSERT_EQ(c->Login("bob"), 0);
    for (Client* c : {&victim, &killer}) ASSERT_EQ(c->Call(Op(Opcode::OpenDbExA), Texts({"locked"}), 0, 0, 1).header.status, 0);
    ASSERT_EQ(victim.Call(Op(Opcode::NewRec), B("key00001held"), 0).header.status, 0);
    // No position is set here: the record just made is the current one.
    ASSERT_EQ(victim.Call(Op(Opcode::LockRecord), {}, 0).header.status, 0);
    // The victim's worker is busy for a while when the kill comes.
    busy.Send(Client::Request(Op(Opcode::SqlOperation),
                              Texts({"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<1500000) "
                                     "SELECT count(*) FROM c"})));
    ::usleep(50000);
    // The answer may come only when the victim is really closed, so this call has to wait for the
    // busy worker. An answer sent as soon as the kill was noted would show up in the lock check
    // below.
    EXPECT_EQ(killer.Call(Op(Opcode::KillUser), I32(victim.connectionId())).header.status, 0);
    ASSERT_EQ(killer.Call(Op(Opcode::FindByKey), B("key00001"), 0).header.status, 0);
    // Tried once and without polling. Waiting for the lock to come free would hide a kill that was
    // answered too early.
    EXPECT_EQ(killer.Call(Op(Opcode::LockRecord), {}, 0).header.status, 0) << "the victim's lock is gone";
    EXPECT_TRUE(victim.ClosedByServer());
    // The statement only keeps the worker busy: a slow build may see it reach
    // its time budget instead of its end.
    const std::int32_t busyStatus = busy.Receive().header.status;
    EXPECT_TRUE(busyStatus == 0 || busyStatus == ServerSqlError) << busyStatus;
}

}  // namespace
}  // namespace zrtest

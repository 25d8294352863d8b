// Databases and records: order, walking, finding, lists and counts,
// counters, transactions, locks and relation groups.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "wire_client.h"

namespace zrtest {
namespace {

// One server process, started on first use, serves the tests of this program that call this. State
// carries over from test to test, so each test opens databases under names of its own and does not
// reuse another's counters or group numbers.
ServerProcess& Shared() { return SharedServer("records"); }

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Unpacks a length-prefixed list with Entries, so that a whole reply can be compared with a
// literal vector, order included.
std::vector<std::string> TextEntries(const Bytes& list) {
    std::vector<std::string> out;
    for (const Bytes& e : Entries(list)) out.push_back(Text(e));
    return out;
}

// ASSERT_EQ returns from this helper only: after a refused insert the calling test goes on with
// fewer records.
void Fill(Client& c, std::int32_t db, const std::vector<std::string>& records) {
    for (const std::string& r : records) ASSERT_EQ(c.Call(Op(Opcode::NewRec), B(r), db).header.status, 0) << r;
}

TEST(Records, AreKeptInKeyOrderAndWalkedWithAPosition) {
    Db d(Shared().Port(), "walk");
    Client& c = d.c;
    // The first 8 bytes are the key. The records go in as 3, 1, 2, so a walk that yields 1, 2, 3
    // shows key order and not order of arrival.
    Fill(c, 0, {"key00003three", "key00001one", "key00002two"});
    // Other data under the key of key00002two: the key alone makes a duplicate.
    EXPECT_EQ(c.Call(Op(Opcode::NewRec), B("key00002again"), 0).header.status, ServerExists);

    EXPECT_EQ(Text(c.Call(Op(Opcode::FirstRec), {}, 0).payload), "key00001one");
    EXPECT_EQ(Text(c.Call(Op(Opcode::NextRec), {}, 0).payload), "key00002two");
    EXPECT_EQ(Text(c.Call(Op(Opcode::ReadCurrentRec), {}, 0).payload), "key00002two");
    EXPECT_EQ(Text(c.Call(Op(Opcode::NextRec), {}, 0).payload), "key00003three");
    EXPECT_EQ(c.Call(Op(Opcode::NextRec), {}, 0).header.status, ServerEndOfData);
    EXPECT_EQ(Text(c.Call(Op(Opcode::ReadCurrentRec), {}, 0).payload), "key00003three") << "the end keeps the position";
    EXPECT_EQ(Text(c.Call(Op(Opcode::PrevRec), {}, 0).payload), "key00002two");
    EXPECT_EQ(Text(c.Call(Op(Opcode::LastRec), {}, 0).payload), "key00003three");
    // The step is signed and counts records: from the third, -2 lands on the first.
    EXPECT_EQ(c.Call(Op(Opcode::StepToRelative), {}, 0, -2).header.status, 0);
    EXPECT_EQ(Text(c.Call(Op(Opcode::ReadCurrentRec), {}, 0).payload), "key00001one");
    // Two records follow the first, so a step of 5 fails and the position stays on key00001one, 8
    // + 3 = 11 bytes long. The NextRec at the end of the test confirms that it did not move.
    EXPECT_EQ(c.Call(Op(Opcode::StepToRelative), {}, 0, 5).header.status, ServerEndOfData);
    const Reply size = c.Call(Op(Opcode::GetRecSize), {}, 0);
    EXPECT_EQ(size.header.param3, 11);

    // A second connection has its own position in the same database.
    Db other(Shared().Port(), "walk", 7);
    // The same database is number 7 here and number 0 on the first connection: the number belongs
    // to the connection that opened it.
    EXPECT_EQ(Text(other.c.Call(Op(Opcode::LastRec), {}, 7).payload), "key00003three");
    EXPECT_EQ(Text(c.Call(Op(Opcode::NextRec), {}, 0).payload), "key00002two");
}

TEST(Records, AreFoundChangedAndDeletedByTheirKey) {
    Db d(Shared().Port(), "find");
    Client& c = d.c;
    Fill(c, 0, {"key00001one", "key00005five", "key00009nine"});
    // One lookup: the payload sent, then the status and the payload expected back, empty where the
    // lookup fails.
    struct Case {
        Opcode opcode;
        std::string sent;
        std::int32_t status;
        std::string back;
    };
    // FindRec takes a key padded to the size of the buffer the record must fit: key00005five has
    // 12 bytes, so 14 sent bytes are enough and the bare 8 are not. FindByKey and FindRecEx send
    // just the key and still get the longer record. A neighbour can be asked for from a key that
    // is absent: the next after key00002 is key00005five. Seven bytes are malformed for FindRecEx,
    // as the keys have 8.
    const Case cases[] = {
        {Opcode::FindRec, "key00005......", 0, "key00005five"},
        {Opcode::FindRec, "key00004......", ServerNotFound, ""},
        {Opcode::FindRec, "key00005", ServerTooLarge, ""},  // the buffer the request sent is too small
        {Opcode::FindRecNext, "key00005......", 0, "key00009nine"},
        {Opcode::FindRecNext, "key00002......", 0, "key00005five"},
        {Opcode::FindRecPrev, "key00005......", 0, "key00001one"},
        {Opcode::FindRecPrev, "key00001......", ServerEndOfData, ""},
        {Opcode::FindByKey, "key00009", 0, "key00009nine"},
        {Opcode::FindRecEx, "key00001", 0, "key00001one"},
        {Opcode::FindRecEx, "key0000", ServerMalformed, ""},
    };
    for (const Case& k : cases) {
        const Reply r = c.Call(Op(k.opcode), B(k.sent), 0);
        EXPECT_EQ(r.header.status, k.status) << zr::wire::OpcodeName(Op(k.opcode)) << " " << k.sent;
        EXPECT_EQ(Text(r.payload), k.back) << zr::wire::OpcodeName(Op(k.opcode)) << " " << k.sent;
    }
    // The first 8 bytes pick the record to change, and its size may change too: 12 bytes become
    // 13.
    EXPECT_EQ(c.Call(Op(Opcode::ModRec), B("key00005FIVE!"), 0).header.status, 0);
    EXPECT_EQ(Text(c.Call(Op(Opcode::FindByKey), B("key00005"), 0).payload), "key00005FIVE!");
    // Changing an absent key is refused and does not add the record, as the count below confirms:
    // three records less one deleted.
    EXPECT_EQ(c.Call(Op(Opcode::ModRec), B("key00006six"), 0).header.status, ServerNotFound);
    EXPECT_EQ(c.Call(Op(Opcode::DelRec), B("key00001"), 0).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::DelRec), B("key00001"), 0).header.status, ServerNotFound);
    EXPECT_EQ(c.Call(Op(Opcode::GetCount), {}, 0).header.param3, 2);
    // Number 3 was not opened on this connection. After CloseDb, number 0 gets the same answer.
    EXPECT_EQ(c.Call(Op(Opcode::GetCount), {}, 3).header.status, ServerNotOpen);
    EXPECT_EQ(c.Call(Op(Opcode::CloseDb), {}, 0).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::GetCount), {}, 0).header.status, ServerNotOpen);
}

// Eight connections insert into one database at the same time. A write that meets another has to
// wait and then succeed, so any status but 0 counts as a failure.
TEST(Records, ConcurrentWritersQueueInsteadOfFailing) {
    constexpr int kWriters = 8, kEach = 150;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w, &failures] {
            Db d(Shared().Port(), "contended");
            for (int i = 0; i < kEach; ++i) {
                // Starting at 1000 keeps the number at four digits. With 8-byte keys, w0-1000data
                // is stored under w0-1000d: writer and number both lie inside the key, so no two
                // inserts collide.
                const std::string key = "w" + std::to_string(w) + "-" + std::to_string(1000 + i);
                if (d.c.Call(Op(Opcode::NewRec), B(key + "data"), 0).header.status != 0) failures++;
            }
        });
    }
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(failures, 0);
    Db d(Shared().Port(), "contended");
    // A new connection counts 8 * 150 = 1200 records, so the inserts reported as done were really
    // stored.
    EXPECT_EQ(d.c.Call(Op(Opcode::GetCount), {}, 0).header.param3, kWriters * kEach);
}

// The third parameter decides: with 0 a missing database is an error, with 1 it is created. The
// last call passes 0 again and succeeds because the call before it created the database.
TEST(Records, OpenDbCreatesOnlyWhenAsked) {
    Client c(Shared().Port());
    ASSERT_EQ(c.Login("admin"), 0);
    EXPECT_EQ(c.Call(Op(Opcode::OpenDbExA), Texts({"not-there"}), 1, 0, 0).header.status, ServerNotFound);
    EXPECT_EQ(c.Call(Op(Opcode::OpenDbExA), Texts({"not-there"}), 1, 0, 1).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::OpenDbExA), Texts({"not-there"}), 2, 0, 0).header.status, 0);
}

TEST(Records, SplitReadsBeginWithTheKey) {
    Db d(Shared().Port(), "split");
    Client& c = d.c;
    Fill(c, 0, {"key00001one", "key00002two"});
    Bytes h = Client::Request(Op(Opcode::FirstRecEx), {}, 0);
    MessageHeader header;
    std::memcpy(&header, h.data(), sizeof header);
    // For these reads dataLength is the key length and not the size of a payload. Call would set
    // it to the payload's size, 0, so the header is edited by hand and sent with CallWith.
    header.dataLength = 8;
    Reply r = c.CallWith(header, {});
    EXPECT_EQ(Text(r.payload), "key00001one");
    header.opcode = Op(Opcode::NextRecEx);
    EXPECT_EQ(Text(c.CallWith(header, {}).payload), "key00002two");
    header.dataLength = 9;  // longer than the database's keys
    EXPECT_EQ(c.CallWith(header, {}).header.status, ServerMalformed);
}

TEST(Records, ListsRangesAndCounts) {
    Db d(Shared().Port(), "lists");
    Client& c = d.c;
    Fill(c, 0, {"apple001a", "apple002b", "banana01c", "cherry01d", "cherry02e"});
    using V = std::vector<std::string>;
    // Keys take 8 bytes and the data one, so apple001a is listed as apple001. FindList matches the
    // beginning of a key.
    EXPECT_EQ(TextEntries(c.Call(Op(Opcode::FindList), B("apple"), 0).payload), (V{"apple001", "apple002"}));
    // A third parameter of 1 returns whole records instead of keys.
    EXPECT_EQ(TextEntries(c.Call(Op(Opcode::FindList), B("cherry"), 0, 0, 1).payload), (V{"cherry01d", "cherry02e"}));
    EXPECT_EQ(TextEntries(c.Call(Op(Opcode::FindGreater), B("banana01"), 0).payload), (V{"cherry01", "cherry02"}));
    // The second parameter limits the entries, counted from the low end: apple001 and apple002 are
    // both less, and the first of them is returned, not the nearest.
    EXPECT_EQ(TextEntries(c.Call(Op(Opcode::FindLess), B("banana01"), 0, 1).payload), (V{"apple001"}));
    // The payload is two 8-byte keys joined without a separator, and both ends belong to the
    // range. Three bytes cannot be split that way.
    EXPECT_EQ(TextEntries(c.Call(Op(Opcode::FindBetween), B("apple002cherry01"), 0).payload),
              (V{"apple002", "banana01", "cherry01"}));
    EXPECT_EQ(c.Call(Op(Opcode::FindBetween), B("odd"), 0).header.status, ServerMalformed);
    EXPECT_EQ(TextEntries(c.Call(Op(Opcode::GetList), {}, 0, 2).payload), (V{"apple001", "apple002"}));
    EXPECT_EQ(TextEntries(c.Call(Op(Opcode::GetAllRec), {}, 0).payload),
              (V{"apple001a", "apple002b", "banana01c", "cherry01d", "cherry02e"}));
    EXPECT_TRUE(c.Call(Op(Opcode::FindList), B("zzz"), 0).payload.empty());
    // The same 16 bytes and the same inclusive ends: apple002, banana01 and cherry01.
    EXPECT_EQ(c.Call(Op(Opcode::GetConditionedCount), B("apple002cherry01"), 0).header.param3, 3);
    EXPECT_EQ(c.Call(Op(Opcode::GetCount), {}, 0).header.param3, 5);
}

TEST(Records, ANewKeyLengthRebuildsTheKeysOrChangesNothing) {
    Db d(Shared().Port(), "rekey");
    Client& c = d.c;
    Fill(c, 0, {"ab000001x", "ab000002y", "cd000001z"});
    // Cut to 2 bytes the keys would be ab, ab and cd. The request is refused as a whole, and the
    // count below is still 3.
    EXPECT_EQ(c.Call(Op(Opcode::DefineKey), {}, 0, 2).header.status, ServerExists) << "ab would be there twice";
    EXPECT_EQ(c.Call(Op(Opcode::GetCount), {}, 0).header.param3, 3);
    EXPECT_EQ(c.Call(Op(Opcode::DefineKey), {}, 0, 10).header.status, ServerMalformed) << "records of 9 bytes";
    // A key may take up the whole record. From here on lookups need 9 bytes, which is why the
    // 8-byte key that fitted before is malformed.
    EXPECT_EQ(c.Call(Op(Opcode::DefineKey), {}, 0, 9).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::FindByKey), B("ab000002y"), 0).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::FindByKey), B("ab000002"), 0).header.status, ServerMalformed);
}

TEST(Records, CountersIdentifiersFieldsAndDataBlocksPersistAcrossConnections) {
    Db d(Shared().Port(), "counters");
    Client& c = d.c;
    Client other(Shared().Port());
    ASSERT_EQ(other.Login("admin"), 0);
    // Each name has a sequence of its own, starting at 1 and shared by the connections. The exact
    // numbers hold as long as no other test on this server uses these names.
    EXPECT_EQ(c.Call(Op(Opcode::GetNextId), Texts({"orders"})).header.param3, 1);
    EXPECT_EQ(other.Call(Op(Opcode::GetNextId), Texts({"orders"})).header.param3, 2);
    EXPECT_EQ(c.Call(Op(Opcode::GetNextId), Texts({"invoices"})).header.param3, 1);

    // The new total comes back in the header's dataLength, not in a payload. It goes from 0 to 10,
    // then 10 - 3 = 7, and adding 0 reads it without a change.
    EXPECT_EQ(c.Call(Op(Opcode::IncSysFld), {}, 4, 10).header.dataLength, 10);
    EXPECT_EQ(other.Call(Op(Opcode::IncSysFld), {}, 4, -3).header.dataLength, 7);
    EXPECT_EQ(other.Call(Op(Opcode::IncSysFld), {}, 4, 0).header.dataLength, 7);

    Fill(c, 0, {std::string("counter1") + std::string(4, '\0')});
    // Adds 5 to the integer at offset 8, right behind the key. Both requests send a zero there,
    // yet the results are 5 and then 10: the server adds to the stored value, not to the one sent.
    const Reply inc = c.Call(Op(Opcode::IncFld), B("counter1") + Bytes(4, 0), 0, 8, 5);
    EXPECT_EQ(inc.header.status, 0);
    EXPECT_EQ(ReadI32(inc.payload, 8), 5);
    EXPECT_EQ(ReadI32(c.Call(Op(Opcode::IncFld), B("counter1") + Bytes(4, 0), 0, 8, 5).payload, 8), 10);
    // Four bytes from offset 6 would cover the last two bytes of the key.
    EXPECT_EQ(c.Call(Op(Opcode::IncFld), B("counter1") + Bytes(4, 0), 0, 6, 1).header.status, ServerMalformed)
        << "the key's own bytes";

    const Reply written = c.Call(Op(Opcode::WriteData), B("block one"), 3, 'k');
    EXPECT_EQ(written.header.status, 0);
    // The server picks the number, so the test takes the first one as its base and checks that the
    // next block follows it.
    const std::int32_t number = written.header.param3;
    EXPECT_EQ(c.Call(Op(Opcode::WriteData), B("block two"), 3, 'k').header.param3, number + 1);
    EXPECT_EQ(Text(other.Call(Op(Opcode::FindData), {}, 3, 'k', number).payload), "block one");
    EXPECT_EQ(other.Call(Op(Opcode::FindData), {}, 3, 'j', number).header.status, ServerNotFound) << "other tag";
}

// A batch entry: operation, database number, record.
Bytes Batch(std::uint8_t op, std::int32_t db, const std::string& record) {
    // With braces this is a single byte of value op; parentheses would make op zero bytes.
    Bytes body = Bytes{op} + I32(db) + B(record);
    // The length leaves itself out: for key00001one the body is 1 + 4 + 11 = 16 and the entry
    // takes 20 bytes.
    return I32(static_cast<std::int32_t>(body.size())) + body;
}

TEST(Transactions, HoldChangesUntilTheyCommitAsOne) {
    Db a(Shared().Port(), "txn");
    Db b(Shared().Port(), "txn");
    // Whatever the name suggests, this opcode answers 1 while the connection has a transaction
    // open and 0 otherwise.
    EXPECT_EQ(a.c.Call(Op(Opcode::isFalse)).header.status, 0);
    // Changes get in by three ways: a batch behind the name given here, a plain NewRec while the
    // transaction is open, and AddToTransaction. The count of 3 after the commit needs one record
    // from each.
    ASSERT_EQ(a.c.Call(Op(Opcode::BeginTransaction), Texts({"first"}) + Batch(1, 0, "key00001one")).header.status, 0);
    EXPECT_EQ(a.c.Call(Op(Opcode::isFalse)).header.status, 1);
    EXPECT_EQ(a.c.Call(Op(Opcode::NewRec), B("key00002two"), 0).header.status, 0);
    EXPECT_EQ(a.c.Call(Op(Opcode::AddToTransaction), Batch(1, 0, "key00003three")).header.status, 0);
    // A second begin is refused and leaves the open transaction as it was: the commit below still
    // stores its three records.
    EXPECT_EQ(a.c.Call(Op(Opcode::BeginTransaction), Texts({"nested"})).header.status, ServerExists);
    EXPECT_EQ(b.c.Call(Op(Opcode::GetCount), {}, 0).header.param3, 0) << "nothing is seen before the commit";
    // A first parameter of 0 commits; the next test passes 1 to roll back.
    EXPECT_EQ(a.c.Call(Op(Opcode::EndTransaction), {}, 0).header.status, 0);
    EXPECT_EQ(b.c.Call(Op(Opcode::GetCount), {}, 0).header.param3, 3);
    EXPECT_EQ(a.c.Call(Op(Opcode::isFalse)).header.status, 0);
}

TEST(Transactions, ARollBackAFailureOrADisconnectChangesNothing) {
    Db a(Shared().Port(), "txn-fail");
    Fill(a.c, 0, {"key00001one"});
    // Rolled back.
    ASSERT_EQ(a.c.Call(Op(Opcode::BeginTransaction), Texts({""})).header.status, 0);
    EXPECT_EQ(a.c.Call(Op(Opcode::NewRec), B("key00002two"), 0).header.status, 0);
    EXPECT_EQ(a.c.Call(Op(Opcode::EndTransaction), {}, 1).header.status, 0);
    // One change of several fails: none is kept.
    ASSERT_EQ(a.c.Call(Op(Opcode::BeginTransaction), Texts({""})).header.status, 0);
    EXPECT_EQ(a.c.Call(Op(Opcode::NewRec), B("key00003three"), 0).header.status, 0);
    EXPECT_EQ(a.c.Call(Op(Opcode::NewRec), B("key00001again"), 0).header.status, 0) << "held, checked at the end";
    // The duplicate comes to light at the commit. A failed commit also closes the transaction, so
    // the second EndTransaction finds none.
    EXPECT_EQ(a.c.Call(Op(Opcode::EndTransaction), {}, 0).header.status, ServerExists);
    EXPECT_EQ(a.c.Call(Op(Opcode::EndTransaction), {}, 0).header.status, ServerNoTransaction);
    // The connection goes before committing.
    {
        Db b(Shared().Port(), "txn-fail");
        ASSERT_EQ(b.c.Call(Op(Opcode::BeginTransaction), Texts({""})).header.status, 0);
        // The end of this block destroys b and closes its socket with the transaction still open.
        EXPECT_EQ(b.c.Call(Op(Opcode::NewRec), B("key00004four"), 0).header.status, 0);
    }
    // One list settles the three cases: key00002 was rolled back, key00003 fell with the
    // duplicate, and key00004 went with its connection.
    EXPECT_EQ(TextEntries(a.c.Call(Op(Opcode::GetList), {}, 0).payload), std::vector<std::string>{"key00001"});
    // The list of keys would not show whether key00001again had replaced the data.
    EXPECT_EQ(Text(a.c.Call(Op(Opcode::FindByKey), B("key00001"), 0).payload), "key00001one");
}

// Value-initialising the struct zeroes the fields not set here, which matters because the lock
// test compares whole records as bytes. The names must fit their fields, as strcpy does not check.
StatusRecord Published(const char* login1) {
    StatusRecord r{};
    std::strcpy(r.login1, login1);
    std::strcpy(r.login4, "lockers");
    r.statusWord1 = 1;
    std::strcpy(r.programName, "records_test");
    return r;
}

Bytes RecordBytes(const StatusRecord& r) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&r);
    return Bytes(raw, raw + sizeof r);
}

TEST(Locks, BelongToTheirConnectionAndGoWithIt) {
    Db b(Shared().Port(), "locks");
    Fill(b.c, 0, {"key00001one", "key00002two"});
    // LockRecord takes no key: it locks the record at the connection's position, so both
    // connections first move to key00001. The 11 bytes sent are exactly the size of key00001one.
    ASSERT_EQ(b.c.Call(Op(Opcode::FindRec), B("key00001xxx"), 0).header.status, 0);
    {
        Db a(Shared().Port(), "locks");
        StatusRecord mine = Published("alice");
        ASSERT_EQ(a.c.Call(Op(Opcode::SetUserInfo), RecordBytes(mine)).header.status, 0);
        ASSERT_EQ(a.c.Call(Op(Opcode::FindRec), B("key00001xxx"), 0).header.status, 0);
        EXPECT_EQ(a.c.Call(Op(Opcode::LockRecord), {}, 0).header.status, 0);
        EXPECT_EQ(a.c.Call(Op(Opcode::LockRecord), {}, 0).header.status, 0) << "again by its owner";

        // While a holds the lock, b can neither take it, change or delete the record, nor release
        // the lock.
        EXPECT_EQ(b.c.Call(Op(Opcode::LockRecord), {}, 0).header.status, ServerLocked);
        EXPECT_EQ(b.c.Call(Op(Opcode::ModRec), B("key00001new"), 0).header.status, ServerLocked);
        EXPECT_EQ(b.c.Call(Op(Opcode::DelRec), B("key00001"), 0).header.status, ServerLocked);
        EXPECT_EQ(b.c.Call(Op(Opcode::UnlockRecord), {}, 0).header.status, ServerLocked);
        const Reply who = b.c.Call(Op(Opcode::WhoMadeLock), {}, 0);
        ASSERT_EQ(who.payload.size(), sizeof(StatusRecord));
        // The server puts the connection's id into the record it hands out; the rest must come
        // back as a published it.
        mine.connectionId = a.c.connectionId();
        EXPECT_EQ(who.payload, RecordBytes(mine));
        const std::vector<Bytes> locks = Entries(b.c.Call(Op(Opcode::GetRecLocks)).payload);
        ASSERT_EQ(locks.size(), 1u);
        // A lock is listed as the owner's connection id, the database name with its zero byte, and
        // the key.
        EXPECT_EQ(locks[0], I32(a.c.connectionId()) + Texts({"locks"}) + B("key00001"));

        // A set of records is taken whole or not at all.
        const Bytes both = I32(12) + I32(0) + B("key00002") + I32(12) + I32(0) + B("key00001");
        // Each entry is a length of 12, a 4-byte database number and an 8-byte key. The free
        // key00002 stands before the held key00001, so taking locks one by one would leave a
        // second lock behind; the count of 1 below rules that out.
        EXPECT_EQ(b.c.Call(Op(Opcode::LockRecords), both).header.status, ServerLocked);
        EXPECT_EQ(Entries(b.c.Call(Op(Opcode::GetRecLocks)).payload).size(), 1u);
    }
    // The owner went: its lock went with it.
    EXPECT_TRUE(Eventually([&] { return b.c.Call(Op(Opcode::WhoMadeLock), {}, 0).header.status == ServerNotFound; }));
    // The wait above is needed because the server learns of a closed connection in its own time.
    EXPECT_EQ(b.c.Call(Op(Opcode::ModRec), B("key00001new"), 0).header.status, 0);
    const Bytes both = I32(12) + I32(0) + B("key00002") + I32(12) + I32(0) + B("key00001");
    EXPECT_EQ(b.c.Call(Op(Opcode::LockRecords), both).header.status, 0);
    EXPECT_EQ(Entries(b.c.Call(Op(Opcode::GetRecLocks)).payload).size(), 2u);
    EXPECT_EQ(b.c.Call(Op(Opcode::UnlockRecords)).header.status, 0);
    EXPECT_TRUE(b.c.Call(Op(Opcode::GetRecLocks)).payload.empty());
}

TEST(Relations, GroupsCollectMembersAndLinks) {
    Client c(Shared().Port());
    ASSERT_EQ(c.Login("admin"), 0);
    Bytes words;
    // AddParent and AddChild get the same seven integers, 28 bytes, which come back unchanged in
    // the reply at the end.
    for (int i = 1; i <= 7; ++i) words = words + I32(i);
    // Members go to the group chosen with SetRelationGroup, so until that call the request has no
    // target.
    EXPECT_EQ(c.Call(Op(Opcode::AddParent), words).header.status, ServerNotOpen) << "no group chosen yet";
    EXPECT_EQ(c.Call(Op(Opcode::NewRelationGroup), {}, 501, 9).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::NewRelationGroup), {}, 501, 9).header.status, ServerExists);
    EXPECT_EQ(c.Call(Op(Opcode::NewRelationGroup), {}, 502, 1).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::AddRelationGroup), {}, 501, 502).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::AddRelationGroup), {}, 501, 599).header.status, ServerNotFound);
    EXPECT_EQ(c.Call(Op(Opcode::SetRelationGroup), {}, 501).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::AddParent), words).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::AddChild), words).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::SetRelationGroup), {}, 599).header.status, ServerNotFound);

    ASSERT_EQ(c.Call(Op(Opcode::OpenExtPackage), Texts({"server"})).header.status, 0);
    const Reply group = c.Call(Op(Opcode::CallExtFnc), Texts({"server", "group"}) + I32(501));
    ASSERT_EQ(group.header.status, 0);
    // The reply holds the 9 given at creation, a count of 1 and the linked group 502, then a count
    // of 2 and the members: 0 before the parent's words, 1 before the child's.
    EXPECT_EQ(group.payload, I32(9) + I32(1) + I32(502) + I32(2) + I32(0) + words + I32(1) + words);
}

}  // namespace
}  // namespace zrtest

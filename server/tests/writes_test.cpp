// Many writers at once: each request's result is what it would be alone,
// acknowledged changes are committed, transactions apply whole or not at all,
// and a record lock sees no change while it is held.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "wire_client.h"

namespace zrtest {
namespace {

const std::map<std::string, std::string> kEnv = {{"ZURIREZIZ_PASSWORD", kPassword}};

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// An 8-byte key: a letter, a two-digit client and a number.
std::string Key(char kind, int client, int i) {
    char key[16];
    std::snprintf(key, sizeof key, "%c%02d%05d", kind, client, i);
    return key;
}

// A change of a transaction, to the database opened as `db`.
Bytes Change(std::uint8_t op, const std::string& record, std::int32_t db = 0) {
    const Bytes body = Bytes{op} + I32(db) + B(record);
    return I32(static_cast<std::int32_t>(body.size())) + body;
}

// A request and its reply's header, or false once the server is gone.
bool Exchange(Client& client, const Bytes& request, MessageHeader& reply) {
    if (::send(client.fd(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return false;
    }
    auto* into = reinterpret_cast<std::uint8_t*>(&reply);
    for (std::size_t got = 0; got < sizeof reply;) {
        pollfd p{client.fd(), POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return false;
        const ssize_t n = ::recv(client.fd(), into + got, sizeof reply - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return reply.length == sizeof reply;
}

// A change's reply carries its status and nothing else.
void ExpectBareReply(const Reply& r, std::int32_t opcode) {
    EXPECT_EQ(r.header.opcode, opcode);
    EXPECT_EQ(r.header.length, 56u);
    EXPECT_EQ(r.header.dataLength, 0);
    EXPECT_EQ(r.header.param1, 0);
    EXPECT_EQ(r.header.param2, 0);
    EXPECT_EQ(r.header.param3, 0);
    EXPECT_TRUE(r.payload.empty());
}

TEST(Writes, EachOfManyWritersGetsTheResultItWouldGetAlone) {
    ServerProcess server;
    constexpr int kClients = 8, kShared = 60;
    // Every client tries to make each shared key and its own keys, and now
    // and then commits a transaction that cannot apply.
    std::vector<std::vector<std::int32_t>> shared(kClients);
    std::atomic<int> ownFailures{0}, transactionResults{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            Db d(server.Port(), "alone");
            for (int i = 0; i < kShared; ++i) {
                const Reply s = d.c.Call(Op(Opcode::NewRec), B(Key('s', 0, i) + "by" + std::to_string(c)), 0);
                ExpectBareReply(s, Op(Opcode::NewRec));
                shared[c].push_back(s.header.status);
                const Reply own = d.c.Call(Op(Opcode::NewRec), B(Key('o', c, i) + "own"), 0);
                ExpectBareReply(own, Op(Opcode::NewRec));
                if (own.header.status != 0) ownFailures++;
                if (i % 10 == 0) {
                    const Bytes batch = Change(1, Key('t', c, i) + "never") + Change(2, Key('m', c, i) + "missing");
                    EXPECT_EQ(d.c.Call(Op(Opcode::BeginTransaction), Texts({"doomed"}) + batch).header.status, 0);
                    const Reply end = d.c.Call(Op(Opcode::EndTransaction), {}, 0);
                    ExpectBareReply(end, Op(Opcode::EndTransaction));
                    if (end.header.status == ServerNotFound) transactionResults++;
                }
            }
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(ownFailures, 0);
    EXPECT_EQ(transactionResults, kClients * kShared / 10);

    Db d(server.Port(), "alone");
    for (int i = 0; i < kShared; ++i) {
        int winner = -1, made = 0;
        for (int c = 0; c < kClients; ++c) {
            if (shared[c][i] == 0) {
                winner = c;
                made++;
            } else {
                EXPECT_EQ(shared[c][i], ServerExists);
            }
        }
        ASSERT_EQ(made, 1) << "shared key " << i;
        EXPECT_EQ(Text(d.c.Call(Op(Opcode::FindByKey), B(Key('s', 0, i)), 0).payload),
                  Key('s', 0, i) + "by" + std::to_string(winner));
    }
    // The failed transactions left nothing behind.
    EXPECT_EQ(d.c.Call(Op(Opcode::GetCount), {}, 0).header.param3, kShared + kClients * kShared);
    EXPECT_EQ(d.c.Call(Op(Opcode::FindByKey), B(Key('t', 0, 0)), 0).header.status, ServerNotFound);
}

// The change time of a database as GetDbDescription gives it.
std::int64_t ChangedTime(Client& c, int number) {
    const Reply r = c.Call(Op(Opcode::GetDbDescription), {}, number);
    const std::string text = Text(r.payload);
    const std::size_t at = text.find("\nchanged=");
    return r.header.status == 0 && at != std::string::npos ? std::stoll(text.substr(at + 9)) : -1;
}

TEST(Writes, OnlyTheChangesThatWereKeptMarkTheirDatabaseChanged) {
    ServerProcess server;
    Db admin(server.Port(), "kept", 0);
    ASSERT_EQ(admin.c.Call(Op(Opcode::OpenDbExA), Texts({"undone"}), 1, 0, 1).header.status, 0);
    ASSERT_EQ(admin.c.Call(Op(Opcode::NewRec), B(Key('d', 0, 0) + "first"), 1).header.status, 0);
    for (const char* name : {"kept", "undone"}) {
        ASSERT_EQ(admin.c.Call(Op(Opcode::RestoreTimestamps), Texts({name, "", "1000"})).header.status, 0);
    }
    // Writers at once, so that their changes share commits: each adds to
    // "kept", and fails to add to "undone", alone and in a transaction
    // whose first change would apply.
    constexpr int kClients = 8, kRounds = 40;
    std::vector<std::thread> clients;
    std::atomic<int> kept{0}, refused{0};
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            Db d(server.Port(), "kept", 0);
            EXPECT_EQ(d.c.Call(Op(Opcode::OpenDbExA), Texts({"undone"}), 1, 0, 1).header.status, 0);
            for (int i = 0; i < kRounds; ++i) {
                if (d.c.Call(Op(Opcode::NewRec), B(Key('d', 0, 0) + "again"), 1).header.status == ServerExists) {
                    refused++;
                }
                const Bytes changes = Change(1, Key('n', c, i) + "never", 1) + Change(2, Key('m', c, i) + "missing", 1);
                EXPECT_EQ(d.c.Call(Op(Opcode::BeginTransaction), Texts({"doomed"}) + changes).header.status, 0);
                if (d.c.Call(Op(Opcode::EndTransaction), {}, 0).header.status == ServerNotFound) refused++;
                if (d.c.Call(Op(Opcode::NewRec), B(Key('k', c, i) + "new"), 0).header.status == 0) kept++;
            }
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(kept, kClients * kRounds);
    EXPECT_EQ(refused, 2 * kClients * kRounds);
    EXPECT_GT(ChangedTime(admin.c, 0), 1000);
    EXPECT_EQ(ChangedTime(admin.c, 1), 1000);
}

TEST(Writes, AcknowledgedChangesOfManyWritersSurviveAHardKill) {
    TempDir dir;
    const std::string file = dir.File("store.db");
    ASSERT_EQ(RunServerCommand({"--data", file, "account", "add", "admin", "--admin"}, kEnv), 0);
    constexpr int kClients = 8;
    std::vector<int> acknowledged(kClients, 0);
    {
        ServerProcess server({"--data", file});
        std::atomic<int> ready{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                Client client(server.Port());
                if (client.Login("admin") != 0 ||
                    client.Call(Op(Opcode::OpenDbExA), Texts({"durable"}), 0, 0, 1).header.status != 0) {
                    ADD_FAILURE() << "client " << c << " cannot start";
                    ready++;
                    return;
                }
                ready++;
                // Until the server is gone: a request without a reply ends it.
                for (int i = 0; !stop && i < 99999; ++i) {
                    MessageHeader h{};
                    if (!Exchange(client, Client::Request(Op(Opcode::NewRec), B(Key('k', c, i) + "acked"), 0), h)) {
                        break;
                    }
                    if (h.status != 0) {
                        ADD_FAILURE() << "status " << h.status;
                        break;
                    }
                    acknowledged[c] = i + 1;
                }
            });
        }
        while (ready < kClients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        server.KillHard();
        stop = true;
        for (std::thread& t : clients) t.join();
    }
    ServerProcess server({"--data", file});
    Db d(server.Port(), "durable");
    int total = 0;
    for (int c = 0; c < kClients; ++c) {
        total += acknowledged[c];
        if (acknowledged[c] == 0) continue;
        const Bytes range = B(Key('k', c, 0)) + B(Key('k', c, acknowledged[c] - 1));
        EXPECT_EQ(d.c.Call(Op(Opcode::GetConditionedCount), range, 0).header.param3, acknowledged[c]) << "client " << c;
    }
    EXPECT_GT(total, kClients) << "the writers wrote";
}

// A batch of `op` on the records r0000000 (the locked one, first: its check
// comes long before the commit) to r`count`, each made of its key and `value`.
Bytes Batch(std::uint8_t op, int count, const std::string& value) {
    Bytes batch;
    for (int i = 0; i <= count; ++i) {
        const Bytes change = Change(op, Key('r', 0, i) + value);
        batch.insert(batch.end(), change.begin(), change.end());
    }
    return batch;
}

// While one connection holds a lock on a record and reads it twice, another
// changes that record as fast as it can, in large transactions and alone:
// the two reads always agree. On the file store, where readers never wait
// for a writer.
TEST(Locks, ALockedRecordDoesNotChangeWhileItIsHeld) {
    TempDir dir;
    const std::string file = dir.File("store.db");
    ASSERT_EQ(RunServerCommand({"--data", file, "account", "add", "admin", "--admin"}, kEnv), 0);
    ServerProcess server({"--data", file});
    constexpr int kOthers = 5000;
    const std::string target = Key('r', 0, 0);
    {
        Db setup(server.Port(), "held");
        ASSERT_EQ(setup.c.Call(Op(Opcode::BeginTransaction), Texts({"setup"}) + Batch(1, kOthers, "0")).header.status, 0);
        ASSERT_EQ(setup.c.Call(Op(Opcode::EndTransaction), {}, 0).header.status, 0);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> changes{0}, transactions{0};
    std::thread writer([&] {
        Db w(server.Port(), "held");
        for (int round = 1; !stop; ++round) {
            const std::string value = std::to_string(round);
            const Bytes batch = Batch(2, kOthers, value);
            EXPECT_EQ(w.c.Call(Op(Opcode::BeginTransaction), Texts({"large"}) + batch).header.status, 0);
            const std::int32_t end = w.c.Call(Op(Opcode::EndTransaction), {}, 0).header.status;
            EXPECT_TRUE(end == 0 || end == ServerLocked) << end;
            if (end == 0) {
                changes++;
                transactions++;
            }
            for (int i = 0; i < 20; ++i) {
                const std::int32_t s = w.c.Call(Op(Opcode::ModRec), B(target + value + "." + std::to_string(i)), 0)
                                           .header.status;
                EXPECT_TRUE(s == 0 || s == ServerLocked) << s;
                if (s == 0) changes++;
            }
        }
    });
    Db reader(server.Port(), "held");
    int held = 0, changedUnderLock = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(reader.c.Call(Op(Opcode::FindRec), B(target + std::string(32, ' ')), 0).header.status, 0);
        const std::int32_t lock = reader.c.Call(Op(Opcode::LockRecord), {}, 0).header.status;
        ASSERT_EQ(lock, 0);
        held++;
        const Bytes first = reader.c.Call(Op(Opcode::FindRec), B(target + std::string(32, ' ')), 0).payload;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const Bytes second = reader.c.Call(Op(Opcode::FindRec), B(target + std::string(32, ' ')), 0).payload;
        if (first != second) changedUnderLock++;
        ASSERT_EQ(reader.c.Call(Op(Opcode::UnlockRecord), {}, 0).header.status, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    writer.join();
    EXPECT_EQ(changedUnderLock, 0) << "of " << held << " locks held";
    EXPECT_GT(held, 10);
    EXPECT_GT(changes, 10) << "the record kept changing while it was not locked";
    EXPECT_GT(transactions, 0);
}

// Changes made outside the writer's batches (here: making a database as it
// is opened) get their turn while many write as fast as they can.
TEST(Writes, AChangeOutsideTheBatchesIsNotStarvedByManyWriters) {
    TempDir dir;
    const std::string file = dir.File("store.db");
    ASSERT_EQ(RunServerCommand({"--data", file, "account", "add", "admin", "--admin"}, kEnv), 0);
    ServerProcess server({"--data", file});
    constexpr int kClients = 8;
    std::atomic<bool> stop{false};
    std::atomic<int> writing{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            Db d(server.Port(), "busy");
            writing++;
            for (int i = 0; !stop && i < 999999; ++i) {
                if (d.c.Call(Op(Opcode::NewRec), B(Key('b', c, i) + "busy"), 0).header.status != 0) break;
            }
        });
    }
    while (writing < kClients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Client c(server.Port());
    ASSERT_EQ(c.Login("admin"), 0);
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const Reply opened = c.Call(Op(Opcode::OpenDbExA), Texts({"new" + std::to_string(i)}), i, 0, 1);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(opened.header.status, 0);
        EXPECT_LT(took, std::chrono::seconds(5)) << "database " << i;
    }
    stop = true;
    for (std::thread& t : clients) t.join();
}

// A client SQL change that runs past its time budget is cut off and undone
// alone: the other writers' changes, made meanwhile, all stay.
TEST(Writes, AnSqlChangeCutOffAtItsBudgetUndoesNothingOfOthers) {
    ServerProcess server;
    {
        Client c(server.Port());
        ASSERT_EQ(c.Login("admin"), 0);
        ASSERT_EQ(c.Call(Op(Opcode::SqlOperation), Texts({"CREATE TABLE slow(x)"})).header.status, 0);
    }
    std::atomic<bool> sqlDone{false};
    std::thread sql([&] {
        Client c(server.Port());
        ASSERT_EQ(c.Login("admin"), 0);
        // Counts for ever, inserting nothing: only the budget ends it.
        const Reply r = c.Call(Op(Opcode::SqlOperation),
                               Texts({"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                                      "INSERT INTO slow SELECT i FROM n WHERE i < 0"}));
        EXPECT_EQ(r.header.status, ServerSqlError);
        sqlDone = true;
    });
    constexpr int kClients = 4;
    std::atomic<int> made{0};
    std::vector<std::thread> writers;
    for (int c = 0; c < kClients; ++c) {
        writers.emplace_back([&, c] {
            Db d(server.Port(), "beside");
            for (int i = 0; !sqlDone || i < 20; ++i) {
                ASSERT_EQ(d.c.Call(Op(Opcode::NewRec), B(Key('b', c, i) + "kept"), 0).header.status, 0);
                made++;
            }
        });
    }
    sql.join();
    for (std::thread& t : writers) t.join();
    Db d(server.Port(), "beside");
    EXPECT_EQ(d.c.Call(Op(Opcode::GetCount), {}, 0).header.param3, made.load());
}

}  // namespace
}  // namespace zrtest

// zurireziz_server_bench: small records written and found through the
// library against the development server, for one client and for sixteen
// client processes; beside SQLite doing the same inserts and lookups in
// process with the same durability, and beside the raw round trip.
//
// Prints one table and exits 0 whatever the figures are; 1 only when it
// cannot set up (no server, no login, no database).
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dev_server.h"
#include "stand_in_server.h"
#include "test_net.h"
#include "zurireziz.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace net = zrtest::net;
using zrtest::Header;

constexpr int kKeyBytes = 8;
constexpr int kRecordBytes = 32;
constexpr int kRecords = 20000;
constexpr std::int32_t kDb = 1;
constexpr int kRounds = 5;
constexpr double kRoundSeconds = 0.5;
constexpr int kProcesses = 16;
constexpr double kProcessSeconds = 1.0;
// Rounds of the rows of client processes: in each, the two ways of a ratio
// run one after the other, the first changing every round.
constexpr int kProcessRounds = 3;
// Inserts per commit in the batched in-process row: about what the server's
// writer gathers from sixteen writers.
constexpr int kBatch = 16;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Record i: its big-endian index as the key, then a pattern.
std::vector<std::uint8_t> Record(std::uint32_t i) {
    std::vector<std::uint8_t> record(kRecordBytes);
    for (int b = 0; b < kKeyBytes; ++b) record[b] = static_cast<std::uint8_t>(b < 4 ? 0 : i >> (8 * (7 - b)));
    for (int b = kKeyBytes; b < kRecordBytes; ++b) record[b] = static_cast<std::uint8_t>(i + b);
    return record;
}

// Calls per second of work done for about `seconds`, `batch` calls at a time.
double Rate(double seconds, const std::function<bool()>& call) {
    const Clock::time_point start = Clock::now();
    long calls = 0;
    while (Since(start) < seconds) {
        for (int i = 0; i < 64; ++i) {
            if (!call()) return 0;
        }
        calls += 64;
    }
    return calls / Since(start);
}

// A handle logged in to the server with the database open.
std::int32_t Client(const std::string& address) {
    std::int32_t handle = -1;
    if (CreateDbHandler(&handle) != ResultOk) return -1;
    UserParams block = {};
    block.size = sizeof block;
    block.version = 4;
    std::strcpy(block.login1, zrtest::DevServer::User());
    std::strcpy(block.login2, "bench");
    std::strcpy(block.login3, zrtest::DevServer::Password());
    std::strcpy(block.serverAddress, address.c_str());
    if (InitUserEx(handle, &block) != ResultOk || OpenDbExA(handle, kDb, "bench", 1) != ResultOk) {
        FreeDbHandler(handle);
        return -1;
    }
    return handle;
}

bool LibraryFind(std::int32_t handle, std::mt19937& random) {
    std::vector<std::uint8_t> record = Record(random() % kRecords);
    void* buffer = record.data();
    return FindRec(handle, kDb, 0, kRecordBytes, &buffer) == ResultOk;
}

// Stores records 0 to kRecords - 1, the ones LibraryFind looks for, each
// in a NewRec of its own; returns their rate, or 0 when one fails.
double Load(std::int32_t handle) {
    const Clock::time_point start = Clock::now();
    for (std::uint32_t i = 0; i < kRecords; ++i) {
        std::vector<std::uint8_t> record = Record(i);
        void* buffer = record.data();
        if (NewRec(handle, kDb, 0, kRecordBytes, &buffer) != ResultOk) {
            std::fprintf(stderr, "zurireziz_server_bench: record %u not stored\n", i);
            return 0;
        }
    }
    return kRecords / Since(start);
}

// The same request bytes the library sends, on a raw socket: a handshake, a
// login and the database opened first.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : socket_(net::ConnectLoopback(port)) {
        net::SetNoDelay(socket_);
        Header handshake = {};
        handshake.length = sizeof handshake;
        handshake.opcode = 105;
        Header reply = {};
        if (!Exchange(handshake, {}, &reply)) return;
        template_ = reply;
        template_.status = 0;
        std::vector<std::uint8_t> texts;
        for (const char* text : {zrtest::DevServer::User(), "bench", zrtest::DevServer::Password(), ""}) {
            texts.insert(texts.end(), text, text + std::strlen(text) + 1);
        }
        const char name[] = "bench";
        ready_ = Call(17, 0, 0, texts) && Call(15, kDb, 1, std::vector<std::uint8_t>(name, name + sizeof name));
    }
    ~RawClient() { net::Close(socket_); }

    bool Ready() const { return ready_; }

    bool Find(std::mt19937& random) { return Call(4, kDb, 0, Record(random() % kRecords)); }

private:
    bool Call(std::int32_t opcode, std::int32_t param1, std::int32_t param3, const std::vector<std::uint8_t>& payload) {
        Header request = template_;
        request.opcode = opcode;
        request.param1 = param1;
        request.param3 = param3;
        request.dataLength = static_cast<std::int32_t>(payload.size());
        request.length = static_cast<std::uint32_t>(sizeof request + payload.size());
        Header reply = {};
        return Exchange(request, payload, &reply) && reply.status == 0;
    }

    bool Exchange(const Header& request, const std::vector<std::uint8_t>& payload, Header* reply) {
        std::vector<std::uint8_t> message(sizeof request + payload.size());
        std::memcpy(message.data(), &request, sizeof request);
        if (!payload.empty()) std::memcpy(message.data() + sizeof request, payload.data(), payload.size());
        if (!net::SendAll(socket_, message.data(), message.size()) || !net::RecvAll(socket_, reply, sizeof *reply)) {
            return false;
        }
        if (reply->length < sizeof *reply) return false;
        body_.resize(reply->length - sizeof *reply);
        return body_.empty() || net::RecvAll(socket_, body_.data(), body_.size());
    }

    net::Socket socket_;
    Header template_ = {};
    std::vector<std::uint8_t> body_;
    bool ready_ = false;
};

// One loopback round trip of 56 bytes each way, answered by a thread that
// does nothing else: what the network costs alone.
class Echo {
public:
    Echo() {
        std::uint16_t port = 0;
        listener_ = net::ListenLoopback(port);
        client_ = net::ConnectLoopback(port);
        server_ = net::Accept(listener_);
        net::SetNoDelay(client_);
        net::SetNoDelay(server_);
        thread_ = std::thread([this] {
            Header header;
            while (net::RecvAll(server_, &header, sizeof header) && net::SendAll(server_, &header, sizeof header)) {
            }
        });
    }
    ~Echo() {
        net::Shutdown(client_);
        net::Shutdown(server_);
        thread_.join();
        net::Close(client_);
        net::Close(server_);
        net::Close(listener_);
    }
    bool RoundTrip() {
        Header header = {};
        header.length = sizeof header;
        return net::SendAll(client_, &header, sizeof header) && net::RecvAll(client_, &header, sizeof header);
    }

private:
    net::Socket listener_, client_, server_;
    std::thread thread_;
};

// SQLite doing the same work in process, in WAL mode with the server's
// synchronous setting, each insert its own transaction.
struct InProcess {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* find = nullptr;
    std::uint32_t next = 0;

    explicit InProcess(const std::string& path) {
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     "CREATE TABLE records(key BLOB PRIMARY KEY, record BLOB) WITHOUT ROWID;",
                     nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO records VALUES(?, ?)", -1, &insert, nullptr);
        sqlite3_prepare_v2(db, "SELECT record FROM records WHERE key = ?", -1, &find, nullptr);
    }
    ~InProcess() {
        sqlite3_finalize(insert);
        sqlite3_finalize(find);
        sqlite3_close(db);
    }
    bool Insert(std::uint32_t i) { return InsertRecord(Record(i)); }
    bool InsertRecord(const std::vector<std::uint8_t>& record) {
        sqlite3_bind_blob(insert, 1, record.data(), kKeyBytes, SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert, 2, record.data(), kRecordBytes, SQLITE_TRANSIENT);
        const bool done = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
        return done;
    }
    bool Find(std::mt19937& random) {
        const std::vector<std::uint8_t> record = Record(random() % kRecords);
        sqlite3_bind_blob(find, 1, record.data(), kKeyBytes, SQLITE_TRANSIENT);
        const bool found = sqlite3_step(find) == SQLITE_ROW;
        sqlite3_reset(find);
        return found;
    }
};

// SQLite committing records as the server's writer commits a batch: many
// in one transaction, each in a savepoint of its own, into a table of the
// shape of the server's record table; on a file in WAL mode with the
// server's synchronous setting and nobody folding the log back meanwhile
// (the server leaves that to a connection of its own), or in memory.
struct Batched {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;

    explicit Batched(const std::string& where) {
        sqlite3_open_v2(where.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;"
                     "CREATE TABLE records(id INTEGER PRIMARY KEY, db INTEGER NOT NULL, key BLOB NOT NULL,"
                     " data BLOB NOT NULL, UNIQUE(db, key))",
                     nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO records(db, key, data) VALUES(1, ?, ?)", -1, &insert, nullptr);
    }
    ~Batched() {
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }
    bool Commit(const std::vector<std::vector<std::uint8_t>>& records) {
        bool done = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        for (const auto& record : records) {
            done = sqlite3_exec(db, "SAVEPOINT one", nullptr, nullptr, nullptr) == SQLITE_OK && done;
            sqlite3_bind_blob(insert, 1, record.data(), kKeyBytes, SQLITE_TRANSIENT);
            sqlite3_bind_blob(insert, 2, record.data(), kRecordBytes, SQLITE_TRANSIENT);
            done = sqlite3_step(insert) == SQLITE_DONE && done;
            sqlite3_reset(insert);
            done = sqlite3_exec(db, "RELEASE one", nullptr, nullptr, nullptr) == SQLITE_OK && done;
        }
        return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && done;
    }
};

// Record `i` of writer `writer` in run `run`: keys no other writer of any
// run uses, and none of the records the readers find.
std::vector<std::uint8_t> WriterRecord(int run, int writer, std::uint32_t i) {
    std::vector<std::uint8_t> record = Record(i);
    record[0] = static_cast<std::uint8_t>(1 + run);
    record[1] = static_cast<std::uint8_t>(writer);
    return record;
}

struct Rates {
    double reads = 0;
    double writes = 0;
};

// Calls per second of `readers` client processes finding records and
// `writers` client processes each adding new ones, all at once.
Rates Processes(const std::string& address, int readers, int writers) {
    static int runs = 0;
    const int run = runs++;
    std::vector<int> pipes;
    std::vector<pid_t> children;
    for (int p = 0; p < readers + writers; ++p) {
        int ends[2];
        if (::pipe(ends) != 0) return {};
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ends[0]);
            const std::int32_t handle = Client(address);
            std::mt19937 random(static_cast<unsigned>(p + 1));
            std::uint32_t next = 0;
            auto write = [&] {
                std::vector<std::uint8_t> record = WriterRecord(run, p, next++);
                void* buffer = record.data();
                return NewRec(handle, kDb, 0, kRecordBytes, &buffer) == ResultOk;
            };
            double rate = 0;
            if (handle >= 0 && p < readers) rate = Rate(kProcessSeconds, [&] { return LibraryFind(handle, random); });
            if (handle >= 0 && p >= readers) rate = Rate(kProcessSeconds, write);
            if (handle >= 0) FreeDbHandler(handle);
            if (::write(ends[1], &rate, sizeof rate) != sizeof rate) rate = 0;
            ::_exit(0);
        }
        ::close(ends[1]);
        pipes.push_back(ends[0]);
        children.push_back(child);
    }
    Rates total;
    for (int p = 0; p < readers + writers; ++p) {
        double rate = 0;
        if (::read(pipes[p], &rate, sizeof rate) == sizeof rate) (p < readers ? total.reads : total.writes) += rate;
        ::close(pipes[p]);
        ::waitpid(children[p], nullptr, 0);
    }
    return total;
}

// Reads per second of `processes` client processes reading at once.
double ProcessesReading(const std::string& address, int processes) { return Processes(address, processes, 0).reads; }

double ProcessesWriting(const std::string& address, int processes) { return Processes(address, 0, processes).writes; }

// Two ways taking turns for `rounds` rounds, the first changing every
// round: the medians of their rates and of the ratio second / first.
struct Turns {
    double first = 0, second = 0, ratio = 0;
};
Turns TakeTurns(const std::function<double()>& first, const std::function<double()>& second,
                int rounds = kProcessRounds) {
    std::vector<double> a, b, ratios;
    for (int round = 0; round < rounds; ++round) {
        double x, y;
        if (round % 2 == 0) {
            x = first();
            y = second();
        } else {
            y = second();
            x = first();
        }
        a.push_back(x);
        b.push_back(y);
        ratios.push_back(x > 0 ? y / x : 0);
    }
    return {Median(a), Median(b), Median(ratios)};
}

// One client's NewRec time against its FindRec time, the two taking turns
// for kRounds rounds: the median of the rounds' ratios. The new records
// take keys of their own, none of those found.
double WriteToReadTime(std::int32_t handle, std::mt19937& random) {
    std::uint32_t next = 0;
    auto write = [&] {
        std::vector<std::uint8_t> record = Record(next++);
        record[0] = 0xFF;
        void* buffer = record.data();
        return NewRec(handle, kDb, 0, kRecordBytes, &buffer) == ResultOk;
    };
    auto read = [&] { return LibraryFind(handle, random); };
    return TakeTurns([&] { return Rate(kRoundSeconds, write); }, [&] { return Rate(kRoundSeconds, read); }, kRounds)
        .ratio;
}

}  // namespace

int main(int argc, char** argv) {
    // "writes": only the rows of writers in processes of their own;
    // "mixed": only those of readers beside writers.
    const bool writesOnly = argc > 1 && std::strcmp(argv[1], "writes") == 0;
    const bool mixedOnly = argc > 1 && std::strcmp(argv[1], "mixed") == 0;
    const bool some = writesOnly || mixedOnly;
    const zrtest::TemporaryStore store("bench.db");
    const zrtest::TemporaryStore localStore("local.db");
    const zrtest::TemporaryStore batchedStore("batched.db");
    zrtest::DevServer::Options options;
    options.data = store.Path();
    options.workers = static_cast<int>(std::max(2L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    zrtest::DevServer server(options);
    if (!server.Running()) {
        std::fprintf(stderr, "zurireziz_server_bench: the server did not start\n");
        return 1;
    }
    const std::int32_t handle = Client(server.Address());
    if (handle < 0) {
        std::fprintf(stderr, "zurireziz_server_bench: cannot log in to %s\n", server.Address().c_str());
        return 1;
    }
    InProcess local(localStore.Path());

    // Writes: each record its own committed change, through the library and
    // in process.
    const double libraryWrites = Load(handle);
    if (libraryWrites == 0) return 1;
    const Clock::time_point localStart = Clock::now();
    for (std::uint32_t i = 0; i < kRecords; ++i) local.Insert(i);
    const double localWrites = kRecords / Since(localStart);
    // kBatch records of as many writers to a commit, as the server's writer
    // commits when sixteen write at once: what it can reach at most.
    auto batchedRate = [](const std::string& where) {
        Batched batched(where);
        const Clock::time_point start = Clock::now();
        for (std::uint32_t i = 0; i < kRecords / kBatch; ++i) {
            std::vector<std::vector<std::uint8_t>> records;
            for (int w = 0; w < kBatch; ++w) records.push_back(WriterRecord(100, w, i));
            if (!batched.Commit(records)) return 0.0;
        }
        return kRecords / kBatch * kBatch / Since(start);
    };
    const double fileBatched = batchedRate(batchedStore.Path());
    const double memoryBatched = batchedRate("file:/batched?vfs=memdb");

    // Reads and round trips, taking turns in rounds.
    RawClient raw(static_cast<std::uint16_t>(std::stoi(server.Address().substr(server.Address().rfind(':') + 1))));
    Echo echo;
    std::mt19937 random(7);
    std::vector<double> libraryReads, rawReads, localReads, echoes, ratios;
    for (int round = 0; round < (some ? 1 : kRounds); ++round) {
        libraryReads.push_back(Rate(kRoundSeconds, [&] { return LibraryFind(handle, random); }));
        rawReads.push_back(raw.Ready() ? Rate(kRoundSeconds, [&] { return raw.Find(random); }) : 0);
        localReads.push_back(Rate(kRoundSeconds, [&] { return local.Find(random); }));
        echoes.push_back(Rate(kRoundSeconds, [&] { return echo.RoundTrip(); }));
        ratios.push_back(libraryReads.back() > 0 ? echoes.back() / libraryReads.back() : 0);
    }
    const double fileWriteToRead = WriteToReadTime(handle, random);
    FreeDbHandler(handle);
    const std::string& address = server.Address();
    const Turns reads = some ? Turns() : TakeTurns([&] { return ProcessesReading(address, 1); },
                                                   [&] { return ProcessesReading(address, kProcesses); });

    // Writers in processes of their own, on the file store and in memory;
    // then half the processes reading beside half writing.
    const Turns fileWrites = mixedOnly ? Turns() : TakeTurns([&] { return ProcessesWriting(address, 1); },
                                                             [&] { return ProcessesWriting(address, kProcesses); });
    zrtest::DevServer::Options memoryOptions;
    memoryOptions.workers = options.workers;
    zrtest::DevServer memory(memoryOptions);
    const std::int32_t memoryHandle = memory.Running() ? Client(memory.Address()) : -1;
    if (memoryHandle < 0) {
        std::fprintf(stderr, "zurireziz_server_bench: the in-memory server did not start\n");
        return 1;
    }
    const double memoryLoad = Load(memoryHandle);
    const double memoryWriteToRead = memoryLoad > 0 ? WriteToReadTime(memoryHandle, random) : 0;
    FreeDbHandler(memoryHandle);
    const Turns memoryWrites =
        mixedOnly ? Turns()
                  : TakeTurns([&] { return ProcessesWriting(memory.Address(), 1); },
                              [&] { return ProcessesWriting(memory.Address(), kProcesses); });
    std::vector<double> writesBeside;
    const Turns mixed = writesOnly ? Turns()
                                   : TakeTurns([&] { return ProcessesReading(address, kProcesses / 2); },
                                               [&] {
                                                   const Rates both = Processes(address, kProcesses / 2, kProcesses / 2);
                                                   writesBeside.push_back(both.writes);
                                                   return both.reads;
                                               });

    std::printf("zurireziz_server_bench: %d records of %d bytes (key %d), server %s with %d workers\n\n", kRecords,
                kRecordBytes, kKeyBytes, server.Address().c_str(), options.workers);
    std::printf("| measure | rate (/s) | per call (us) |\n|---|---|---|\n");
    auto row = [](const char* name, double rate) {
        std::printf("| %s | %.0f | %.1f |\n", name, rate, rate > 0 ? 1e6 / rate : 0.0);
    };
    row("NewRec through the library, 1 client", libraryWrites);
    row("INSERT in process (WAL, synchronous=NORMAL)", localWrites);
    row("INSERT in process, 16 writers' records to a commit, file", fileBatched);
    row("INSERT in process, 16 writers' records to a commit, in memory", memoryBatched);
    row("FindRec through the library, 1 client", Median(libraryReads));
    row("the same request bytes on a raw socket", Median(rawReads));
    row("SELECT by key in process", Median(localReads));
    row("raw loopback round trip of 56 bytes", Median(echoes));
    row("FindRec, 1 client process", reads.first);
    row("FindRec, 16 client processes together", reads.second);
    row("NewRec, 1 client process, file store", fileWrites.first);
    row("NewRec, 16 client processes together, file store", fileWrites.second);
    row("NewRec, 1 client process, in memory", memoryWrites.first);
    row("NewRec, 16 client processes together, in memory", memoryWrites.second);
    row("FindRec, 8 client processes reading alone", mixed.first);
    row("FindRec, 8 client processes beside 8 writing", mixed.second);
    row("NewRec, 8 client processes beside 8 reading", writesBeside.empty() ? 0 : Median(writesBeside));
    std::printf("\n| ratio | value | target |\n|---|---|---|\n");
    std::printf("| library FindRec time / raw round trip time | %.2f | <= 1.5 |\n", Median(ratios));
    std::printf("| library FindRec time / the same bytes raw | %.2f | |\n",
                Median(rawReads) > 0 ? Median(rawReads) / Median(libraryReads) : 0.0);
    std::printf("| 16 processes / 1 process, reads | %.2f | >= 8 |\n", reads.ratio);
    std::printf("| library NewRec time / FindRec time, 1 client, file store | %.2f | <= 1.3 |\n", fileWriteToRead);
    std::printf("| library NewRec time / FindRec time, 1 client, in memory | %.2f | <= 1.3 |\n", memoryWriteToRead);
    std::printf("| 16 processes / 1 process, writes, file store | %.2f | >= 5 |\n", fileWrites.ratio);
    std::printf("| 16 processes / 1 process, writes, in memory | %.2f | >= 5 |\n", memoryWrites.ratio);
    std::printf("| reads beside writers / reads alone, 8 processes | %.2f | >= 0.8 |\n", mixed.ratio);
    // How far writes could scale here: SQLite's own batched inserts against
    // one writing client's rate.
    std::printf("| batched INSERT in process / 1 process's NewRec, file store | %.2f | the most the ratio can be |\n",
                fileWrites.first > 0 ? fileBatched / fileWrites.first : 0.0);
    std::printf("| batched INSERT in process / 1 process's NewRec, in memory | %.2f | the most the ratio can be |\n",
                memoryWrites.first > 0 ? memoryBatched / memoryWrites.first : 0.0);
    return 0;
}

// The request fuzzer: arbitrary request streams from up to eight clients at
// once, fed to the server's own connections (connection.h) from memory, each
// input against a fresh in-memory store that has the accounts of the server
// tests. No socket, no thread: replies are taken as soon as they are queued,
// password checks run between two chunks of the input, as a helper thread
// would run them between two events.
//
// An input is a sequence of chunks; each begins with a control byte:
//
//   bits 0-2  the client (0 to 7); a client that is not connected connects,
//             64 times an input at the most (after that, the chunks of a
//             client that is not connected are skipped: a connection for
//             every byte made inputs that run for seconds)
//   bits 3-4  0: sends the bytes that follow: a u16 little-endian count, then
//                that many bytes (fewer where the input ends first)
//             1: stops reading its replies, or starts again
//             2: sends nothing more (a half close); replies still come
//             3: hangs up
//   bits 5-6  on connecting: 0 as it is, 1 logged in as admin, 2 logged in
//             as the ordinary account bob, 3 logged in as admin with the
//             block login; the login is a real request the client sends
//   bit 7     of the first byte only: the trace is on
//
// Besides the sanitizers, every input checks that each client's replies
// frame (a length of at least a header, the connection's own id), and that
// once every client is gone nothing is left behind: no client in the list,
// no record lock, no blob half written or waiting to be deleted, no blob
// piece without its blob, and the store passes SQLite's quick check.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "accounts.h"
#include "connection.h"
#include "registry.h"
#include "store.h"
#include "wire/wire.h"

namespace {

using namespace zrs;
using zr::wire::kHeaderSize;
using zr::wire::MessageHeader;
using zr::wire::Opcode;

// The server tests' password, so that recorded logins succeed.
const char* const kPassword = "pw-for-tests";
constexpr std::size_t kClients = 8;
constexpr int kMaxConnects = 64;
const std::uint8_t kLoopback[16] = {127, 0, 0, 1};

[[noreturn]] void Fault(const std::string& what) {
    std::fprintf(stderr, "request fuzzer: %s\n", what.c_str());
    std::abort();
}

Bytes Message(Opcode opcode, const Bytes& payload) {
    MessageHeader h{};
    h.length = static_cast<std::uint32_t>(kHeaderSize + payload.size());
    h.opcode = static_cast<std::int32_t>(opcode);
    h.clientId = 289 * 65536 + 4242;
    h.dataLength = static_cast<std::int32_t>(payload.size());
    Bytes out(kHeaderSize);
    std::memcpy(out.data(), &h, kHeaderSize);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes LoginRequest(int how) {
    if (how == 3) {
        UserParams block{};
        block.size = sizeof block;
        block.version = 4;
        std::strcpy(block.login1, "admin");
        std::strcpy(block.login2, "fuzz");
        std::strcpy(block.login3, kPassword);
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&block);
        return Message(Opcode::BlockLogin, Bytes(raw, raw + sizeof block));
    }
    Bytes texts;
    for (const char* t : {how == 1 ? "admin" : "bob", "fuzz", kPassword, "group"}) {
        texts.insert(texts.end(), t, t + std::strlen(t) + 1);
    }
    return Message(Opcode::StringLogin, texts);
}

// One client: the carrier of its connection, taking its replies from memory.
class Client final : public Connection::Carrier {
public:
    Client(Store& store, Registry& registry, const Config& config)
        : link(*this, store, registry, config, 0, kLoopback) {}

    void Send() override {
        if (!stalled) Drain();
        if (!link.Ended() && (link.Done() || link.Finished())) link.End();
    }
    void Close() override { link.End(); }
    void Offload(std::function<std::int32_t()> work) override { offloaded.push_back(std::move(work)); }
    void Trace(const std::string&) override {}  // made, so that the decoder runs; not shown

    // Takes every reply byte there is, as a client that reads at once.
    void Drain() {
        const std::uint8_t* data;
        std::size_t size;
        while (!link.Ended()) {
            if (!link.NextOutput(data, size)) {
                link.End();
                return;
            }
            if (size == 0) return;
            received.insert(received.end(), data, data + size);
            link.Sent(size);
            CheckReplies();
        }
    }

    // Every whole reply read so far frames and carries the connection's id.
    void CheckReplies() {
        while (received.size() - checked >= kHeaderSize) {
            MessageHeader h;
            std::memcpy(&h, received.data() + checked, kHeaderSize);
            if (h.length < kHeaderSize || h.length > kMaxMessage) {
                Fault("a reply's length is " + std::to_string(h.length));
            }
            if (h.connectionId != link.Id()) Fault("a reply carries another connection's id");
            if (received.size() - checked < h.length) return;
            checked += h.length;
        }
        // Whole replies need not be kept.
        if (checked == received.size()) {
            received.clear();
            checked = 0;
        }
    }

    // Runs what waits on this client: a password check, bytes that waited.
    // True when anything happened.
    bool Step() {
        bool moved = false;
        if (!offloaded.empty() && !link.Ended()) {
            auto work = std::move(offloaded.front());
            offloaded.erase(offloaded.begin());
            link.Resume(work());
            moved = true;
        }
        if (link.Ended()) return moved;
        if (!stalled && link.HasOutput()) {
            Drain();
            moved = true;
        }
        if (!link.Ended() && link.HasWaitingBytes() && !link.Blocked()) {
            link.Pump();
            moved = true;
        }
        if (!link.Ended() && (link.Done() || link.Finished())) link.End();
        return moved;
    }

    Connection link;
    bool stalled = false;
    Bytes received;
    std::size_t checked = 0;
    std::vector<std::function<std::int32_t()>> offloaded;
};

// The store every input starts from: the server's tables with the two
// accounts and nothing else. One store serves all inputs; each input wipes
// it first, which costs far less than a new one.
Store& FreshStore(const Config& config) {
    static Store* store = [&] {
        auto* s = new Store(StoreConfig{{}, config.memoryName, config.memoryLimit});
        s->CreateSchema();
        return s;
    }();
    std::vector<std::string> drops;
    {
        Stmt clients = store->Prepare(
            "SELECT type, name FROM sqlite_schema WHERE type IN ('table', 'view') AND name NOT LIKE 'zr\\_%' "
            "ESCAPE '\\' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
        while (clients.Step() == SQLITE_ROW) {
            drops.push_back("DROP " + clients.Text(0) + " IF EXISTS \"" + clients.Text(1) + "\"");
        }
    }
    for (const std::string& sql : drops) {
        if (store->Exec(sql.c_str()) != SQLITE_OK) Fault("cannot drop " + sql + ": " + store->ErrorText());
    }
    for (const char* table : {"zr_accounts", "zr_databases", "zr_records", "zr_areas", "zr_blobs", "zr_chunks",
                              "zr_data", "zr_counters", "zr_groups", "zr_group_members", "zr_links", "zr_params",
                              "zr_log"}) {
        if (store->Exec(("DELETE FROM " + std::string(table)).c_str()) != SQLITE_OK) Fault("cannot empty the store");
    }
    static const std::string hash = HashPassword(kPassword);
    if (AddAccount(*store, "admin", hash, true) != 0 || AddAccount(*store, "bob", hash, false) != 0) {
        Fault("cannot add the accounts");
    }
    return *store;
}

Config FuzzConfig(bool trace) {
    Config config;
    config.memoryName = "zurireziz-fuzz";
    config.memoryLimit = std::int64_t{64} << 20;
    config.workers = 1;
    config.trace = trace;
    return config;
}

class MemoryServer {
public:
    explicit MemoryServer(bool trace) : config_(FuzzConfig(trace)), store_(FreshStore(config_)), registry_(1) {}

    ~MemoryServer() {
        // Every client reads what is left, then hangs up.
        for (auto& c : clients_) {
            if (c) c->stalled = false;
        }
        Settle();
        for (auto& c : clients_) {
            if (c) c->link.End();
        }
        clients_ = {};
        CheckNothingLeft();
    }

    void Chunk(std::uint8_t control, const std::uint8_t* bytes, std::size_t size) {
        Client* client = Connected(control & 7, (control >> 5) & 3);
        if (!client) return;
        Client& c = *client;
        switch ((control >> 3) & 3) {
            case 0:
                if (!c.link.Ended() && !c.link.InputDone()) c.link.Receive(bytes, size);
                break;
            case 1: c.stalled = !c.stalled; break;
            case 2:
                c.link.EndOfInput();
                if (c.link.Finished()) c.link.End();
                break;
            case 3: c.link.End(); break;
        }
        Settle();
    }

private:
    // The client in `slot`, connected anew when it is not; null once the
    // input has made all the connections it may.
    Client* Connected(std::size_t slot, int login) {
        auto& c = clients_[slot];
        if (c && !c->link.Ended()) return c.get();
        if (connects_ == kMaxConnects) return nullptr;
        ++connects_;
        c.reset();
        c = std::make_unique<Client>(store_, registry_, config_);
        if (login != 0) {
            const Bytes request = LoginRequest(login);
            c->link.Receive(request.data(), request.size());
            Settle();
        }
        return c.get();
    }

    // Runs everything that waits, as the worker's event loop would, until
    // nothing moves; what KillUser asked to close is closed first in each
    // round, as KillUser's answer waits for it.
    void Settle() {
        for (bool moved = true; moved;) {
            moved = false;
            for (std::int32_t id : registry_.TakeKills(0)) {
                for (auto& c : clients_) {
                    if (c && c->link.Id() == id) c->link.End();
                }
                moved = true;
            }
            for (auto& c : clients_) {
                if (c && c->Step()) moved = true;
            }
        }
    }

    std::int64_t Count(const char* sql) {
        Stmt s = store_.Prepare(sql);
        if (s.Step() != SQLITE_ROW) Fault(std::string("cannot count: ") + sql);
        return s.Int(0);
    }

    void CheckNothingLeft() {
        if (registry_.Connections() != 0) Fault("a closed connection stays in the client list");
        if (!registry_.Locks().empty()) Fault("a closed connection's record locks stay");
        if (Count("SELECT count(*) FROM zr_blobs WHERE state<>0") != 0) {
            Fault("a blob half written or deleted stays after its connections went");
        }
        if (Count("SELECT count(*) FROM zr_chunks WHERE blob NOT IN (SELECT id FROM zr_blobs)") != 0) {
            Fault("pieces of a blob stay without their blob");
        }
        Stmt check = store_.Prepare("PRAGMA quick_check");
        if (check.Step() != SQLITE_ROW || check.Text(0) != "ok") Fault("the store fails its check");
    }

    const Config config_;
    Store& store_;
    Registry registry_;
    std::array<std::unique_ptr<Client>, kClients> clients_;
    int connects_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!InitCrypto()) Fault("cannot start libsodium");
    // The least work libsodium allows: logins are checked for real, cheaply.
    SetHashCost({crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryServer server(size > 0 && (data[0] & 0x80) != 0);
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t control = data[at++];
        std::size_t n = 0;
        if (((control >> 3) & 3) == 0) {
            if (at < size) n = data[at++];
            if (at < size) n |= std::size_t{data[at++]} << 8;
            n = std::min(n, size - at);
        }
        server.Chunk(control, data + at, n);
        at += n;
    }
    return 0;
}

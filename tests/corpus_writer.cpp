// Writes the seed corpora of the fuzz targets (fuzz/make-corpus runs it):
// for the replies target, every entry point of the table called against the
// stand-in server, each seed the controls of the call followed by the bytes
// the server sent during it, as it succeeds, as the server refuses it, and
// in small pieces through small buffers; for the address target, the
// address texts of the connection tests. Words that differ from run to run
// (the client and connection ids) are written as constants, so that the same
// sources make the same files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "entry_runner.h"
#include "replies_input.h"
#include "zurireziz.h"

namespace {

using namespace zrtest;
namespace fs = std::filesystem;

constexpr std::int32_t kRefusal = ServerNotFound;

void Write(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

Bytes Controls(const zrfuzz::RepliesControls& controls) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&controls);
    return Bytes(bytes, bytes + sizeof controls);
}

// The replies the server sends while a call runs, in order.
class Recording {
public:
    explicit Recording(StandInServer& server) : server_(server) {
        server_.WatchReplies([this](int, const Bytes& sent) {
            Bytes reply = sent;
            if (reply.size() >= 40) {
                const std::int32_t connectionId = 7001, clientId = 0;
                std::memcpy(reply.data() + 32, &connectionId, 4);
                std::memcpy(reply.data() + 36, &clientId, 4);
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (on_) bytes_.insert(bytes_.end(), reply.begin(), reply.end());
        });
    }
    ~Recording() { server_.WatchReplies(nullptr); }

    void Start() {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.clear();
        on_ = true;
    }
    Bytes Stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        on_ = false;
        return bytes_;
    }

private:
    StandInServer& server_;
    std::mutex mutex_;
    bool on_ = false;
    Bytes bytes_;
};

// The entry point's replies with the server refusing its first request.
std::vector<Scripted> Refused(const EntryPoint& entry) {
    std::vector<Scripted> replies = entry.replies;
    for (Scripted& scripted : replies) {
        if (scripted.opcode == entry.opcode) {
            scripted.reply.status = kRefusal;
            return replies;
        }
    }
    ScriptedReply refusal;
    refusal.status = kRefusal;
    replies.push_back({entry.opcode, refusal});
    return replies;
}

TEST(Corpus, Write) {
    const char* out = std::getenv("ZR_CORPUS_OUT");
    if (!out) GTEST_SKIP() << "ZR_CORPUS_OUT names the folder to write to";
    const fs::path replies = fs::path(out) / "replies";
    const fs::path addresses = fs::path(out) / "address";
    fs::create_directories(replies);
    fs::create_directories(addresses);

    StandInServer server;
    EntryRunner runner(server);
    Recording recording(server);
    const std::vector<EntryPoint>& table = EntryPoints();
    for (std::size_t i = 0; i < table.size(); ++i) {
        EntryPoint entry = table[i];
        const zrfuzz::RepliesControls usual = zrfuzz::DefaultControls(static_cast<std::uint8_t>(i));
        for (const char* variant : {"success", "refused"}) {
            const bool refused = std::strcmp(variant, "refused") == 0;
            if (refused && entry.opcode == 0) continue;
            if (refused) entry.replies = Refused(table[i]);
            CallArguments a;
            zrfuzz::ApplyControls(usual, a);
            runner.Arrange(entry, a, true);
            recording.Start();
            const std::int32_t result = entry.call(a);
            const Bytes sent = recording.Stop();
            if (!refused) EXPECT_EQ(result, runner.Success(entry, a)) << entry.name;
            runner.Clean(entry, a, result);
            const std::string name = std::string(entry.name) + "-" + variant;
            Write(replies / name, Controls(usual) + sent);
            if (!refused && !sent.empty()) {
                // The same replies in pieces of 7 bytes, through buffers of 64
                // and 57 bytes, with sends of 13.
                zrfuzz::RepliesControls pieces = usual;
                pieces.sockets = 3 | 2 << 3 | zrfuzz::kShortSends;
                pieces.receiveCap = 7;
                Write(replies / (std::string(entry.name) + "-pieces"), Controls(pieces) + sent);
            }
        }
    }

    const char* texts[] = {"127.0.0.1",
                           "127.0.0.1:",
                           "127.0.0.1:39421",
                           "127.0.0.1:65535",
                           "::1",
                           "[::1]:39421",
                           "dbhost",
                           "dbhost:5000",
                           "dbhost:",
                           "dbhost:50x0",
                           "dbhost:65536",
                           "127.0.0.1:-1",
                           "a: 1",
                           "[dbhost]:5000",
                           "fe80::1",
                           "[fe80::1]:80",
                           "no-such-host.invalid:5000"};
    int n = 0;
    for (const char* text : texts)
        Write(addresses / ("text-" + std::to_string(n++)), Bytes(text, text + std::strlen(text)));
}

}  // namespace

// The 32-bit and the 64-bit DLL send the same bytes for the same calls. Each
// Windows build makes this program; it walks every entry point of the table
// (support/entry_points) through the DLL it links against a stand-in server
// of its own and writes down every request that went out and everything the
// caller got back. Run with --write FILE it keeps that record; with
// --compare FILE it holds its own walk to the record of the other build,
// line by line.
//
// Two things must differ: the connection's client id, the process id plus a
// counter times 65536, and the stand-in server's port. Every occurrence of a
// client id, in a header or in a record sent or handed back, is written as
// its counter part, and every occurrence of the server's address text with
// its port as #s.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "entry_points.h"
#include "fixtures.h"
#include "zurireziz.h"

namespace {

using namespace zrtest;

std::string gWritePath;
std::string gComparePath;

constexpr std::size_t kClientIdOffset = 36;

std::uint32_t Word(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

class Walk {
public:
    explicit Walk(std::string address) : address_(std::move(address)) {}

    std::vector<std::string> lines;

    // A request: its client id joins those to be written as their counter part.
    void Request(const Bytes& bytes) {
        if (bytes.size() >= kClientIdOffset + 4) clientIds_.insert(Word(bytes.data() + kClientIdOffset));
        lines.push_back("request " + Hex(bytes));
    }
    void Out(const char* what, const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        lines.push_back(std::string(what) + " " + Hex(Bytes(bytes, bytes + size)));
    }
    void Line(std::string line) { lines.push_back(std::move(line)); }

private:
    std::string Hex(Bytes bytes) const {
        for (auto at = bytes.begin(); (at = std::search(at, bytes.end(), address_.begin(), address_.end())) != bytes.end();) {
            at = std::fill_n(at, address_.size(), static_cast<std::uint8_t>('#'));
        }
        const std::uint32_t pid = TestProcessId();
        for (std::size_t i = 0; i + 4 <= bytes.size(); ++i) {
            const std::uint32_t word = Word(bytes.data() + i);
            if (!clientIds_.count(word)) continue;
            const std::uint32_t counter = word - pid;
            for (int k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(counter >> (8 * k));
        }
        static const char digits[] = "0123456789abcdef";
        std::string text;
        for (std::uint8_t byte : bytes) {
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
        return text;
    }

    std::string address_;
    std::set<std::uint32_t> clientIds_;
};

// What the caller holds after the call: results, words, counts, its own
// buffers, and the blocks it was handed (their bytes where it knows their
// length).
void WriteOuts(Walk& walk, const EntryPoint& entry, const CallArguments& a, std::int32_t result) {
    walk.Line("result " + std::to_string(result));
    walk.Out("words", a.words, sizeof a.words);
    walk.Out("sizes", a.sizes, sizeof a.sizes);
    walk.Out("bytes", a.bytes.data(), a.bytes.size());
    walk.Out("sink", a.sink.data(), a.sink.size());
    walk.Out("record", a.record.data(), a.record.size());
    for (int i = 0; i < 2; ++i) {
        const void* block = a.blocks[i];
        const std::string name = "block" + std::to_string(i);
        if (block == kUntouchedBlock) {
            walk.Line(name + " untouched");
        } else if (!block) {
            walk.Line(name + " null");
        } else if (result == 0 && i == 0 && entry.flags & kSized0) {
            walk.Out(name.c_str(), block, a.sizes[0]);
        } else if (result == 0 && i == 1 && entry.flags & kKeyBlock1) {
            walk.Out(name.c_str(), block, static_cast<std::size_t>(a.size));
        } else if (result == 0 && i == 1 && entry.flags & kText1) {
            walk.Out(name.c_str(), block, std::strlen(static_cast<const char*>(block)) + 1);
        } else {
            walk.Line(name + " a block");
        }
    }
}

// Every entry point in the table's order, on one stand-in server: a shared
// connected handle, handles of their own where a call connects or frees one,
// and the default handle that RemoteParams makes (before it, the calls on the
// default handle find none).
std::vector<std::string> WalkEveryEntryPoint() {
    StandInServer server;
    Walk walk(server.Address());
    std::int32_t defaultHandle = -1;
    {
        ConnectedHandle connected(server);
        for (const Recorded& request : server.Requests()) walk.Request(request.bytes);
        for (const EntryPoint& entry : EntryPoints()) {
            walk.Line(std::string("entry ") + entry.name);
            server.Clear();
            CallArguments a;
            a.address = server.Address();
            a.handle = connected.handle;
            if (entry.arrangement == Arrangement::Default) a.handle = defaultHandle;
            if (entry.arrangement == Arrangement::Unconnected || entry.arrangement == Arrangement::Consumed) {
                EXPECT_EQ(CreateDbHandler(&a.handle), 0) << entry.name;
                if (entry.arrangement == Arrangement::Consumed) {
                    EXPECT_EQ(Connect(a.handle, a.address.c_str()), 0) << entry.name;
                }
            }
            // The handle RemoteParams will take: the lowest free one.
            std::int32_t nextHandle = -1;
            if (entry.flags & kCreatesDefault) {
                CreateDbHandler(&nextHandle);
                FreeDbHandler(nextHandle);
            }
            Prepare(a, entry);
            server.ClearScripts();
            for (const Scripted& scripted : entry.replies) server.Script(scripted.opcode, scripted.reply);

            const std::int32_t result = entry.call(a);
            WriteOuts(walk, entry, a, result);

            for (void* block : a.blocks) {
                if (block != kUntouchedBlock && block) FreePtr(block);
            }
            if (entry.flags & kCreatesHandle && result == 0) FreeDbHandler(a.words[0]);
            if (entry.flags & kCreatesDefault && result == 0) {
                if (defaultHandle >= 0) FreeDbHandler(defaultHandle);
                defaultHandle = nextHandle;
            }
            if (entry.arrangement == Arrangement::Unconnected) FreeDbHandler(a.handle);
            server.ClearScripts();
            for (const Recorded& request : server.Requests()) walk.Request(request.bytes);
        }
        if (defaultHandle >= 0) FreeDbHandler(defaultHandle);
    }
    for (const Recorded& request : server.Requests()) walk.Request(request.bytes);
    return walk.lines;
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

TEST(SameWire, EveryEntryPointSendsAndHandsBackWhatTheOtherBuildDoes) {
    if (gWritePath.empty() && gComparePath.empty()) GTEST_SKIP() << "needs --write FILE or --compare FILE";
    const std::vector<std::string> own = WalkEveryEntryPoint();
    ASSERT_GT(own.size(), EntryPoints().size() * 2);
    if (!gWritePath.empty()) {
        std::ofstream file(gWritePath, std::ios::trunc);
        for (const std::string& line : own) file << line << '\n';
        ASSERT_TRUE(file.good()) << gWritePath;
    }
    if (!gComparePath.empty()) {
        const std::vector<std::string> other = ReadLines(gComparePath);
        ASSERT_FALSE(other.empty()) << "no record in " << gComparePath;
        std::string entry = "(set-up)";
        for (std::size_t i = 0; i < own.size() && i < other.size(); ++i) {
            if (own[i].rfind("entry ", 0) == 0) entry = own[i];
            ASSERT_EQ(own[i], other[i]) << "line " << i + 1 << ", " << entry << " (" << sizeof(void*) * 8
                                        << "-bit first, the record second)";
        }
        EXPECT_EQ(own.size(), other.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--write") {
            gWritePath = argv[i + 1];
        } else if (option == "--compare") {
            gComparePath = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: %s [--write FILE] [--compare FILE]\n", argv[0]);
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}

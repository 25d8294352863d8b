// Capture files and the messages of a byte stream: what the proxy writes
// reads back as the same exchanges, byte for byte, with the passwords masked.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "wire/capture.h"

namespace {

using zr::wire::Capture;
using zr::wire::CaptureWriter;
using zr::wire::Message;
using zr::wire::MessageHeader;
using zr::wire::MessageSplitter;
using zr::wire::Side;
using Bytes = std::vector<std::uint8_t>;

// The header carries two lengths: length covers header and payload, dataLength the payload alone.
// A 3-byte payload gives 59 and 3. Words not set here stay zero, so two messages built from the
// same arguments compare equal byte for byte.
Bytes MakeMessage(std::int32_t opcode, std::int32_t status, const Bytes& payload, std::int32_t param1 = 0) {
    MessageHeader h{};
    h.length = static_cast<std::uint32_t>(sizeof h + payload.size());
    h.opcode = opcode;
    h.status = status;
    h.param1 = param1;
    h.dataLength = static_cast<std::int32_t>(payload.size());
    Bytes out(sizeof h);
    std::memcpy(out.data(), &h, sizeof h);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The size is passed explicitly because the payloads contain zero bytes, at which a plain string
// conversion would stop.
Bytes Text(const char* text, std::size_t size) { return Bytes(text, text + size); }

// A file in the temporary folder under a name of this run's own, removed
// when the test ends.
struct TempFile {
    // The random number keeps test runs that share the temporary folder from overwriting each
    // other's files.
    explicit TempFile(const char* name)
        : path(testing::TempDir() + "zr-capture-" + std::to_string(std::random_device{}()) + "-" + name) {}
    ~TempFile() { std::remove(path.c_str()); }
    // A copy would remove the same file when destroyed, possibly while the original still needs
    // it.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string path;
};

// The password is the third of four zero-terminated strings. The size is 6 + 4 + 8 + 4 = 22, which
// leaves out the extra zero that the compiler appends to the literal.
Bytes StringLogin() { return MakeMessage(17, 0, Text("alice\0app\0s3cret!\0grp\0", 22)); }

// The same kind of login as a fixed-size record, with the password in login3. The rest of the
// record is zeroed, so the masked copy can be compared whole.
Bytes BlockLogin() {
    UserParams block{};
    block.size = sizeof block;
    std::strcpy(block.login1, "bob");
    std::strcpy(block.login3, "hunter2");
    Bytes payload(sizeof block);
    std::memcpy(payload.data(), &block, sizeof block);
    return MakeMessage(60, 0, payload);
}

// Sends `bytes` in pieces of `piece` bytes, as separate reads.
void SendPieces(CaptureWriter& w, std::uint32_t id, Side side, const Bytes& bytes, std::size_t piece,
                std::uint64_t& clock) {
    // The last piece is whatever remains: a 78-byte message in pieces of 7 makes eleven full
    // pieces and one of a single byte. The clock is the caller's and moves on 10 per piece, so
    // time keeps rising across messages and conversations.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        w.Data(id, side, bytes.data() + at, std::min(piece, bytes.size() - at), clock += 10);
    }
}

Capture WriteAndRead(bool keepSecrets, std::size_t piece) {
    // Declared before the writer so that it is destroyed after it; the file is removed only once
    // the writer is gone.
    const TempFile file("session.pcapng");
    const std::string& path = file.path;
    CaptureWriter w;
    std::string error;
    EXPECT_TRUE(w.Open(path, keepSecrets, error)) << error;
    std::uint64_t clock = 1'700'000'000'000'000ull;
    const std::uint32_t a = w.Begin(clock);
    const std::uint32_t b = w.Begin(clock += 5);
    // The two conversations are interleaved, so the reader has to sort the data by conversation
    // and by side before it can pair requests with replies.
    SendPieces(w, a, Side::Client, StringLogin(), piece, clock);
    SendPieces(w, b, Side::Client, BlockLogin(), piece, clock);
    SendPieces(w, a, Side::Server, MakeMessage(17, 0, {}), piece, clock);
    SendPieces(w, b, Side::Server, MakeMessage(60, 10004, {}), piece, clock);
    // Two requests in one read, a large reply in many segments.
    Bytes two = MakeMessage(4, 0, Text("key", 3), 7);
    const Bytes second = MakeMessage(83, 0, {});
    two.insert(two.end(), second.begin(), second.end());
    // Taking the larger of the two sizes forces a single Data call even when piece is 1, so both
    // requests arrive together and must be split by their length words.
    SendPieces(w, a, Side::Client, two, std::max<std::size_t>(piece, two.size()), clock);
    SendPieces(w, a, Side::Server, MakeMessage(4, 0, Text("key", 3)), piece, clock);
    SendPieces(w, a, Side::Server, MakeMessage(83, 0, Bytes(200000, 0xab)), std::max<std::size_t>(piece, 200056),
               clock);
    w.End(a, clock += 10);
    w.End(b, clock += 10, Side::Server, true);
    EXPECT_TRUE(w.Close(error)) << error;
    Capture capture;
    EXPECT_TRUE(zr::wire::ReadCapture(path, capture, error)) << error;
    return capture;
}

// Pieces of 1 and 7 bytes cut through headers and passwords, while 100000 delivers each login
// whole. The result must be the same for all three.
TEST(Capture, ConversationsReadBackAsTheirExchangesWithPasswordsMasked) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100000}}) {
        SCOPED_TRACE(piece);
        const Capture c = WriteAndRead(false, piece);
        ASSERT_EQ(c.conversations.size(), 2u);
        const auto& a = c.conversations[0];
        const auto& b = c.conversations[1];
        EXPECT_EQ(a.client, "192.0.2.2:40000");
        EXPECT_EQ(b.client, "192.0.2.2:40001");
        EXPECT_EQ(a.server, "198.51.100.1:39421");
        EXPECT_FALSE(a.reset);
        EXPECT_TRUE(b.reset);
        EXPECT_FALSE(a.gap);
        ASSERT_EQ(a.exchanges.size(), 3u);
        ASSERT_EQ(b.exchanges.size(), 1u);
        EXPECT_EQ(a.exchanges[0].request.bytes, MakeMessage(17, 0, Text("alice\0app\0*******\0grp\0", 22)));
        Bytes masked = BlockLogin();
        // The payload starts after the 56-byte header, and login3 lies at its own offset within
        // that. Seven asterisks replace seven characters, so no length changes.
        std::memcpy(masked.data() + 56 + offsetof(UserParams, login3), "*******", 7);
        EXPECT_EQ(b.exchanges[0].request.bytes, masked);
        EXPECT_EQ(b.exchanges[0].reply.header.status, 10004);
        EXPECT_EQ(a.exchanges[1].request.bytes, MakeMessage(4, 0, Text("key", 3), 7));
        EXPECT_EQ(a.exchanges[2].request.header.opcode, 83);
        EXPECT_EQ(a.exchanges[2].reply.bytes, MakeMessage(83, 0, Bytes(200000, 0xab)));
        EXPECT_TRUE(a.exchanges[2].reply.complete);
        // Index 1 counts the server's bytes: 56 for the login reply, 59 for the one carrying "key"
        // and 200056 for the large one, 200171 in all.
        EXPECT_EQ(a.bytes[1], 56u + 56 + 3 + 200056);
        // Time stamps of the first and last byte of each message, in microseconds.
        EXPECT_EQ(a.firstUs, 1'700'000'000'000'000ull);
        // Equality is allowed because a request delivered in one piece has the same first and last
        // time. The reply comes in a later piece, so the next check is strict.
        EXPECT_LE(a.exchanges[0].request.firstUs, a.exchanges[0].request.lastUs);
        EXPECT_LT(a.exchanges[0].request.lastUs, a.exchanges[0].reply.firstUs);
    }
}

TEST(Capture, KeepSecretsKeepsThePassword) {
    const Capture c = WriteAndRead(true, 3);
    ASSERT_EQ(c.conversations.size(), 2u);
    EXPECT_EQ(c.conversations[0].exchanges[0].request.bytes, StringLogin());
    EXPECT_EQ(c.conversations[1].exchanges[0].request.bytes, BlockLogin());
}

TEST(Capture, FilesThatAreNoCaptureOrCutShortAreRefused) {
    const TempFile file("cut.pcapng");
    const std::string& path = file.path;
    {
        CaptureWriter w;
        std::string error;
        ASSERT_TRUE(w.Open(path, false, error));
        // This conversation is never ended and gets no reply, yet its lone request must still read
        // back as an exchange.
        const std::uint32_t id = w.Begin(1);
        const Bytes m = MakeMessage(83, 0, {});
        w.Data(id, Side::Client, m.data(), m.size(), 2);
        ASSERT_TRUE(w.Close(error));
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    Bytes bytes(1 << 16);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
    Capture c;
    std::string error;
    // The uncut bytes must read first; otherwise the refusal below would not prove that the
    // missing 10 bytes caused it.
    ASSERT_TRUE(zr::wire::ReadCaptureBytes(bytes.data(), bytes.size(), c, error)) << error;
    ASSERT_EQ(c.conversations.size(), 1u);
    EXPECT_EQ(c.conversations[0].exchanges.size(), 1u);
    EXPECT_EQ(c.conversations[0].exchanges[0].reply.size, 0u);  // no reply came

    EXPECT_FALSE(zr::wire::ReadCaptureBytes(bytes.data(), bytes.size() - 10, c, error));
    EXPECT_NE(error.find("cut short"), std::string::npos) << error;
    const Bytes text = Text("GET / HTTP/1.1\r\n", 16);
    EXPECT_FALSE(zr::wire::ReadCaptureBytes(text.data(), text.size(), c, error));
    EXPECT_NE(error.find("not a capture"), std::string::npos) << error;
    // The path is only a name, as nothing creates the file. The temporary lives until the call
    // returns, so its path stays valid.
    EXPECT_FALSE(zr::wire::ReadCapture(TempFile("missing.pcapng").path, c, error));
}

TEST(MessageSplitter, CutsAtTheLengthWordWhateverThePieces) {
    Bytes stream = MakeMessage(4, 0, Text("abcdef", 6));
    Bytes bad = MakeMessage(5, 0, {});
    bad[0] = 10;  // a length below the header: the header alone
    stream.insert(stream.end(), bad.begin(), bad.end());
    const Bytes third = MakeMessage(6, 0, Text("xyz", 3));
    stream.insert(stream.end(), third.begin(), third.end() - 1);  // cut short
    // The stream is 62 + 56 + 58 = 176 bytes, and the piece size runs 1, 14, 27 and so on up to
    // 170, moving the cuts through headers and payloads.
    for (std::size_t piece = 1; piece <= stream.size(); piece += 13) {
        MessageSplitter s(4);  // keeps four payload bytes
        std::vector<Message> got;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            s.Feed(stream.data() + at, std::min(piece, stream.size() - at), at,
                   [&](Message&& m) { got.push_back(std::move(m)); });
        }
        ASSERT_EQ(got.size(), 2u);
        // The size reports the full 62 bytes that arrived, though only the header and four payload
        // bytes, 60 in all, are kept.
        EXPECT_EQ(got[0].size, 62u);
        EXPECT_EQ(got[0].bytes.size(), 60u);
        EXPECT_FALSE(got[0].Malformed());
        // The bad length costs only its own 56-byte header. Splitting resumes right behind it,
        // which is why the third message is still recognized by its opcode 6.
        EXPECT_TRUE(got[1].Malformed());
        EXPECT_EQ(got[1].size, 56u);
        // The third message has 58 of its 59 bytes, so it never reaches the callback and has to be
        // taken out as a partial.
        ASSERT_TRUE(s.Pending());
        const Message partial = s.TakePartial();
        EXPECT_EQ(partial.size, 58u);
        EXPECT_FALSE(partial.complete);
        EXPECT_EQ(partial.header.opcode, 6);
    }
}

}  // namespace

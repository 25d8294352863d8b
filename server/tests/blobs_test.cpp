// Blobs and blob streams: large content both ways without the server holding
// it whole, areas, streams read and written in pieces, truncation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "wire_client.h"

namespace zrtest {
namespace {

// Stores, reads and deletes blobs over the protocol, whole or through streams, and compares every
// byte that comes back with generated content. Most tests use one common server; the memory test
// starts its own, because it measures that process. A blob is addressed by an area number and a
// blob number, and a stream carries the number its blob will have. The tests rely on call order:
// an area other than the default is opened first, and a stream is closed before its blob can be
// found.
ServerProcess& Shared() { return SharedServer("blobs"); }

// This area can be used without OpenBlob, unlike area 5 below, which gives ServerNotOpen until it
// has been opened.
constexpr std::int32_t kDefaultArea = 13;

// A linear congruential generator whose arithmetic wraps at 32 bits, so equal arguments give equal
// bytes. The top byte is used because the low bits of such a generator repeat after very few
// steps.
Bytes Pattern(std::size_t size, std::uint32_t seed) {
    Bytes out(size);
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

// Stores a blob, reads it back, deletes it and makes sure it is gone. A failed ASSERT leaves this
// function but not the calling test.
void RoundTrip(Client& c, std::size_t size) {
    const Bytes content = Pattern(size, static_cast<std::uint32_t>(size));
    const Reply made = c.Call(Op(Opcode::NewBlobEx), content, kDefaultArea);
    ASSERT_EQ(made.header.status, 0);
    const std::int32_t number = made.header.param3;
    EXPECT_GT(number, 0);
    const Reply found = c.Call(Op(Opcode::FindBlobEx), {}, kDefaultArea, 0, number);
    ASSERT_EQ(found.header.status, 0);
    EXPECT_EQ(found.header.dataLength, static_cast<std::int32_t>(size));
    EXPECT_TRUE(found.payload == content) << "content differs";
    EXPECT_EQ(c.Call(Op(Opcode::DelBlobEx), {}, kDefaultArea, 0, number).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::FindBlobEx), {}, kDefaultArea, 0, number).header.status, ServerNotFound);
}

TEST(Blobs, SmallAndEmptyBlobsRoundTrip) {
    Client c(Shared().Port());
    ASSERT_EQ(c.Login("admin"), 0);
    for (std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{(1 << 20) + 1}}) {
        SCOPED_TRACE(size);  // the last is just past what is kept in memory on its way in
        RoundTrip(c, size);
    }
}

TEST(Blobs, A64MiBBlobGoesInAndOutWithoutBeingHeldWhole) {
    TempDir dir;
    ASSERT_EQ(RunServerCommand({"--data", dir.File("store.db"), "account", "add", "admin", "--admin"},
                               {{"ZURIREZIZ_PASSWORD", kPassword}}),
              0);
    ServerProcess server({"--data", dir.File("store.db")});
    Client c(server.Port());
    ASSERT_EQ(c.Login("admin"), 0);
    // The password check's own memory is gone by now: count from here.
    std::ofstream("/proc/" + std::to_string(server.Pid()) + "/clear_refs") << "5";
    // One pass sends and receives 64 MiB, so a copy held whole in either direction would raise the
    // peak.
    RoundTrip(c, std::size_t{64} << 20);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their shadow memory counts too
    // The file store holds it on disk; the server itself never holds it whole.
    long peak = -1;
    std::ifstream status("/proc/" + std::to_string(server.Pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
        // Six characters are skipped, the length of "VmHWM:"; stol then passes over the blanks and
        // stops at the unit. If the line is missing, peak stays -1 and the next check fails.
        if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
    }
    EXPECT_GT(peak, 0);
    // The limit is 49152 KiB, or 48 MiB, which is less than a single copy of the blob.
    EXPECT_LT(peak, 48 * 1024) << "KiB at the peak";
#endif
}

// Area numbers belong to a connection and names to the server: a opens "pictures" as 5 and b as 7,
// and both reach the same blob. Its number finds nothing in another area.
TEST(Blobs, AreasAreNamedAndSeparate) {
    Client a(Shared().Port());
    Client b(Shared().Port());
    ASSERT_EQ(a.Login("admin"), 0);
    ASSERT_EQ(b.Login("admin"), 0);
    EXPECT_EQ(a.Call(Op(Opcode::NewBlobEx), B("x"), 5).header.status, ServerNotOpen);
    ASSERT_EQ(a.Call(Op(Opcode::OpenBlob), Texts({"pictures"}), 5).header.status, 0);
    const std::int32_t number = a.Call(Op(Opcode::NewBlobEx), B("picture"), 5).header.param3;
    ASSERT_EQ(b.Call(Op(Opcode::OpenBlob), Texts({"pictures"}), 7).header.status, 0);
    EXPECT_EQ(b.Call(Op(Opcode::FindBlobEx), {}, 7, 0, number).payload, B("picture"));
    EXPECT_EQ(b.Call(Op(Opcode::FindBlobEx), {}, kDefaultArea, 0, number).header.status, ServerNotFound);
    EXPECT_EQ(b.Call(Op(Opcode::DelBlobEx), {}, kDefaultArea, 0, number).header.status, ServerNotFound);
}

TEST(Streams, AreWrittenAndReadInPieces) {
    Client c(Shared().Port());
    ASSERT_EQ(c.Login("admin"), 0);
    const Reply made = c.Call(Op(Opcode::CreateBlobStream), {}, kDefaultArea, 0);
    ASSERT_EQ(made.header.status, 0);
    const std::int32_t stream = made.header.param2;
    ASSERT_GT(stream, 0);
    const Bytes piece1 = Pattern(3 << 20, 1), piece2 = B("tail"), piece3 = Pattern(700000, 3);
    // The list holds pointers, which avoids copying the large pieces.
    for (const Bytes* p : {&piece1, &piece2, &piece3}) {
        ASSERT_EQ(c.Call(Op(Opcode::WriteBlobStream), *p, stream).header.status, 0);
    }
    EXPECT_EQ(c.Call(Op(Opcode::FindBlobEx), {}, kDefaultArea, 0, stream).header.status, ServerNotFound)
        << "not there before it is closed";
    EXPECT_EQ(c.Call(Op(Opcode::CloseBlobStream), {}, stream).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::WriteBlobStream), B("late"), stream).header.status, ServerNotOpen);

    // A blob number in the last argument opens that blob for reading, where 0 started a new one.
    const Reply reading = c.Call(Op(Opcode::CreateBlobStream), {}, kDefaultArea, stream);
    ASSERT_EQ(reading.header.status, 0);
    EXPECT_EQ(reading.header.param2, stream);
    Bytes back;
    // The content is 3145728 + 4 + 700000 = 3845732 bytes, which takes four reads of up to 1 MiB
    // and a fifth that reports the end. The bound of ten keeps a faulty server from looping the
    // test forever.
    for (int i = 0; i < 10; ++i) {
        const Reply r = c.Call(Op(Opcode::ReadBlobStream), {}, stream);
        if (r.header.status == ServerEndOfData) break;
        ASSERT_EQ(r.header.status, 0);
        EXPECT_LE(r.payload.size(), std::size_t{1} << 20);
        back = back + r.payload;
    }
    EXPECT_TRUE(back == piece1 + piece2 + piece3);
    EXPECT_EQ(c.Call(Op(Opcode::TruncateFile), {}, stream, 10).header.status, ServerLocked) << "being read";
    EXPECT_EQ(c.Call(Op(Opcode::CloseBlobStream), {}, stream).header.status, 0);

    // Keeps 3145730 bytes, the first piece and two letters of "tail". The 5 MiB asked for below
    // exceed that, and truncation must not lengthen a blob.
    EXPECT_EQ(c.Call(Op(Opcode::TruncateFile), {}, stream, (3 << 20) + 2).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::FindBlobEx), {}, kDefaultArea, 0, stream).payload, piece1 + B("ta"));
    EXPECT_EQ(c.Call(Op(Opcode::TruncateFile), {}, stream, 5 << 20).header.status, ServerMalformed);

    ASSERT_EQ(c.Call(Op(Opcode::CreateBlobStream), {}, kDefaultArea, stream).header.status, 0);
    // Destroying a stream opened for reading deletes the stored blob, whereas closing it left the
    // blob in place.
    EXPECT_EQ(c.Call(Op(Opcode::DestroyBlobStream), {}, stream).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::FindBlobEx), {}, kDefaultArea, 0, stream).header.status, ServerNotFound);
}

// The first client goes out of scope without closing its stream, and the half-written blob must
// not remain. The number is kept outside the scope so that a second connection can ask for it.
TEST(Streams, AnUnfinishedStreamGoesWithItsConnection) {
    std::int32_t stream;
    {
        Client c(Shared().Port());
        ASSERT_EQ(c.Login("admin"), 0);
        stream = c.Call(Op(Opcode::CreateBlobStream), {}, kDefaultArea, 0).header.param2;
        ASSERT_EQ(c.Call(Op(Opcode::WriteBlobStream), B("half"), stream).header.status, 0);
    }
    Client c(Shared().Port());
    ASSERT_EQ(c.Login("admin"), 0);
    // The server notices the other connection's end on its own time.
    Reply r;
    // The reply is captured by reference, so the checks after the loop see the last attempt.
    EXPECT_TRUE(Eventually([&] {
        r = c.Call(Op(Opcode::CreateBlobStream), {}, kDefaultArea, stream);
        return r.header.status == ServerNotFound;
    }));
    EXPECT_EQ(r.header.param2, 0);
    EXPECT_EQ(c.Call(Op(Opcode::TruncateFile), {}, stream, 0).header.status, ServerNotFound);
}

}  // namespace
}  // namespace zrtest

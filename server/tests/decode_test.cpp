// The message decoder behind the trace.
#include <gtest/gtest.h>

#include <cstring>

#include "wire/decode.h"
#include "wire_client.h"

namespace zrtest {
namespace {

using zr::wire::DescribeMessage;
using zr::wire::DumpBytes;

TEST(Decode, DumpsTextAsTextAndTheRestAsHexCutAtTheLimit) {
    // A tab and a closing zero byte still count as text and are shown escaped.
    const Bytes text = B("ab\tc") + Bytes{0};
    EXPECT_EQ(DumpBytes(text.data(), text.size()), "  \"ab\\tc\\0\"\n");
    // The byte 0x01 turns the whole run into hex, including the printable 0x41. In the right-hand
    // column that one appears as A and the other two as dots.
    const Bytes binary = {0x01, 0x41, 0xff};
    EXPECT_EQ(DumpBytes(binary.data(), binary.size()),
              "  0000  01 41 ff                                         .A.\n");
    const Bytes big(300, 'x');
    // The limit is 256 bytes: of 300, 44 are reported as left out, and a run of 257 must not
    // appear.
    const std::string cut = DumpBytes(big.data(), big.size());
    EXPECT_NE(cut.find("... 44 more bytes"), std::string::npos);
    EXPECT_EQ(cut.find(std::string(257, 'x')), std::string::npos);
}

// Builds a header whose two sizes agree: length counts header and payload, dataLength the payload
// alone. All other fields are zero.
MessageHeader Header(std::int32_t opcode, std::size_t payload) {
    MessageHeader h{};
    h.opcode = opcode;
    h.length = static_cast<std::uint32_t>(sizeof h + payload);
    h.dataLength = static_cast<std::int32_t>(payload);
    return h;
}

TEST(Decode, HidesThePasswordsOfBothLogins) {
    const Bytes string = Texts({"alice", "app", "s3cret", "grp"});
    // The decoder may be handed fewer bytes than the header announces. Counting an end byte per
    // text, 13 bytes stop inside the password, after "s3c" (6 for alice, 4 for app, 3 more), and 3
    // bytes stop before it. The line marked hidden must appear in each case.
    for (std::size_t kept : {string.size(), std::size_t{13}, std::size_t{3}}) {
        const std::string d = DescribeMessage(Header(17, string.size()), string.data(), kept, false);
        EXPECT_EQ(d.find("s3c"), std::string::npos) << kept;
        EXPECT_NE(d.find("login3 (password) <hidden>"), std::string::npos) << kept;
    }
    UserParams block{};
    std::strcpy(block.login1, "alice");
    std::strcpy(block.login2, "app");
    std::strcpy(block.login3, "s3cret");
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&block);
    const std::string d = DescribeMessage(Header(60, sizeof block), raw, sizeof block, false);
    EXPECT_NE(d.find("login1 (user) \"alice\""), std::string::npos);
    EXPECT_EQ(d.find("s3cret"), std::string::npos);
}

// Texts a client sends before any login reach the operator's terminal only
// as printable ASCII: ESC, BEL, CR and bytes from 0x80 on are escaped.
TEST(Decode, EscapesEveryByteOutsidePrintableAscii) {
    // The literal is split after \x07 because a hex escape takes every hex digit that follows, and
    // the c would become part of it.
    const std::string control = "a\x1b[2Jb\x07" "c\rd\xff\x9b";
    const std::string shown = "\"a\\x1b[2Jb\\x07c\\rd\\xff\\x9b\"";
    const Bytes string = Texts({control, control, "pw", control});
    UserParams block{};
    // The copies bring no end byte; the zeroed structures supply it.
    std::memcpy(block.login1, control.data(), control.size());
    std::memcpy(block.login4, control.data(), control.size());
    StatusRecord record{};
    std::memcpy(record.login1, control.data(), control.size());
    const struct {
        std::int32_t opcode;
        const std::uint8_t* data;
        std::size_t size;
    } cases[] = {
        {17, string.data(), string.size()},
        {60, reinterpret_cast<const std::uint8_t*>(&block), sizeof block},
        {108, reinterpret_cast<const std::uint8_t*>(&record), sizeof record},
    };
    for (const auto& k : cases) {
        const std::string d = DescribeMessage(Header(k.opcode, k.size), k.data, k.size, false);
        for (char c : d) {
            // The test holds whether char is signed or not: a byte from 0x80 on is either negative
            // or too large.
            EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << k.opcode << ": byte " << int(static_cast<unsigned char>(c));
        }
        // The status record is checked only for stray bytes, as the label searched for belongs to
        // the logins.
        if (k.opcode != 108) {
            EXPECT_NE(d.find("login1 (user) " + shown), std::string::npos) << d;
        }
    }
}

TEST(Decode, NamesTheOpcodeAndTheReplysStatus) {
    MessageHeader h = Header(42, 0);
    h.status = ServerNotOpen;
    h.param3 = 12;
    const std::string d = DescribeMessage(h, nullptr, 0, true);
    // Searching backwards from position 0 means "starts with". With no payload, the length of 56
    // is the header alone.
    EXPECT_EQ(d.rfind("reply GetCount (42): length 56\n", 0), 0u) << d;
    EXPECT_NE(d.find("status 30015 (ServerNotOpen)"), std::string::npos);
    EXPECT_NE(d.find("param3 12"), std::string::npos);
    EXPECT_NE(DescribeMessage(Header(4711, 0), nullptr, 0, false).find("(unknown opcode) (4711)"), std::string::npos);
}

}  // namespace
}  // namespace zrtest

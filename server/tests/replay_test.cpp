// What a replaying server holds a request to: every header word but the
// connection's own, and the payload but for the fields that differ from run
// to run by nature.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "replay.h"
#include "zurireziz.h"

namespace {

using zr::wire::kHeaderSize;
using zr::wire::Message;
using zr::wire::MessageHeader;
using zr::wire::Opcode;

// Builds a request whose length covers header and payload while dataLength covers the payload
// alone. The client id is a parameter because it is the header word a comparison must overlook.
std::vector<std::uint8_t> Build(Opcode opcode, const std::vector<std::uint8_t>& payload, std::int32_t param2 = 0,
                                std::int32_t clientId = 7) {
    MessageHeader h{};
    h.length = static_cast<std::uint32_t>(kHeaderSize + payload.size());
    h.opcode = static_cast<std::int32_t>(opcode);
    h.param2 = param2;
    h.clientId = clientId;
    h.dataLength = static_cast<std::int32_t>(payload.size());
    std::vector<std::uint8_t> bytes(kHeaderSize);
    std::memcpy(bytes.data(), &h, sizeof h);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// Wraps request bytes as a finished recording. They must hold at least a whole header, since the
// copy does not check.
Message Recorded(const std::vector<std::uint8_t>& bytes) {
    Message m;
    std::memcpy(&m.header, bytes.data(), kHeaderSize);
    m.bytes = bytes;
    m.size = bytes.size();
    m.complete = true;
    return m;
}

std::vector<std::uint8_t> Texts(std::initializer_list<const char*> texts) {
    std::vector<std::uint8_t> out;
    // The + 1 takes in the terminating zero, which separates one text from the next.
    for (const char* t : texts) out.insert(out.end(), t, t + std::strlen(t) + 1);
    return out;
}

// Makes a block login with the two fields that the comparison can treat specially: the server
// address and, in login3, the password. The rest stays zero, so two blocks differ just where the
// arguments do.
std::vector<std::uint8_t> Block(const char* address, const char* password) {
    UserParams p{};
    p.size = sizeof p;
    std::strcpy(p.login1, "ann");
    std::strcpy(p.serverAddress, address);
    std::strcpy(p.login3, password);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&p);
    return {b, b + sizeof p};
}

// A status record repeats the client id inside the payload, so the comparison has to overlook it
// there as well as in the header.
std::vector<std::uint8_t> Status(std::int32_t clientId, const char* program) {
    StatusRecord r{};
    r.clientId = clientId;
    std::strcpy(r.programName, program);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&r);
    return {b, b + sizeof r};
}

struct Case {
    const char* what;
    std::vector<std::uint8_t> recorded, received;
    // Whether the recording had its passwords masked. If so, the password received may be any
    // text.
    bool masked;
    std::string difference;  // empty: a match
};

// CompareRequest describes the first difference it meets, header words before payload bytes, and
// returns an empty string for a match.
TEST(Replay, ComparesAllButTheConnectionsOwn) {
    // Worked numbers: the header has 56 bytes, so payloads of 2 and 3 give lengths 58 and 59. In
    // the string login, ann and app take 4 bytes each with their zeros, so the password starts at
    // 8 and its last letter is byte 13. The masked login matches although **** is two bytes
    // shorter than secret, so the length words must give way too. In the status record the changed
    // letter is the sixth of the path: byte 122 puts the name's start at 117.
    const Case cases[] = {
        {"the same request, another client id", Build(Opcode::FindRec, {1, 2}, 0, 7),
         Build(Opcode::FindRec, {1, 2}, 0, 9), false, ""},
        {"a word", Build(Opcode::FindRec, {}, 0), Build(Opcode::FindRec, {}, 1), false, "param2: recorded 0, received 1"},
        {"a payload byte", Build(Opcode::FindRec, {1, 2, 3}), Build(Opcode::FindRec, {1, 9, 3}), false,
         "payload byte 1: recorded 0x02, received 0x09"},
        {"the payload's size", Build(Opcode::FindRec, {1, 2}), Build(Opcode::FindRec, {1, 2, 3}), false,
         "length: recorded 58, received 59"},
        {"a masked string login takes any password", Build(Opcode::StringLogin, Texts({"ann", "app", "****", "g"})),
         Build(Opcode::StringLogin, Texts({"ann", "app", "secret", "g"})), true, ""},
        {"... but not another user", Build(Opcode::StringLogin, Texts({"ann", "app", "****", "g"})),
         Build(Opcode::StringLogin, Texts({"bob", "app", "secret", "g"})), true,
         "payload byte 0: recorded 0x61, received 0x62"},
        {"a kept password is checked", Build(Opcode::StringLogin, Texts({"ann", "app", "secret", "g"})),
         Build(Opcode::StringLogin, Texts({"ann", "app", "secreT", "g"})), false,
         "payload byte 13: recorded 0x74, received 0x54"},
        {"a block login: another server address, a masked password",
         Build(Opcode::BlockLogin, Block("127.0.0.1:1", "******")),
         Build(Opcode::BlockLogin, Block("[::1]:39421", "secret")), true, ""},
        {"... a kept password checked", Build(Opcode::BlockLogin, Block("a", "secret")),
         Build(Opcode::BlockLogin, Block("a", "public")), false, "payload byte 136: recorded 0x73, received 0x70"},
        {"a status record of another process", Build(Opcode::SetUserInfo, Status(7, "/bin/app")),
         Build(Opcode::SetUserInfo, Status(9, "/bin/app")), false, ""},
        {"... of another program", Build(Opcode::SetUserInfo, Status(7, "/bin/app")),
         Build(Opcode::SetUserInfo, Status(7, "/bin/bpp")), false, "payload byte 122: recorded 0x61, received 0x62"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zrs::CompareRequest(Recorded(c.recorded), c.received.data(), c.received.size(), c.masked),
                  c.difference)
            << c.what;
    }
}

TEST(Replay, AnIncompleteRecordingMatchesNothing) {
    Message m = Recorded(Build(Opcode::FindRec, {}));
    // The bytes on both sides are identical, so the flag alone must cause the refusal.
    m.complete = false;
    const auto received = Build(Opcode::FindRec, {});
    EXPECT_EQ(zrs::CompareRequest(m, received.data(), received.size(), false), "the recorded request is incomplete");
}

}  // namespace

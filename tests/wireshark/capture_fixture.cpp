// Writes the captures the dissector is tested on: the same session of
// messages (every payload form the dissector decodes) one message a segment,
// split across segments, two messages a segment, and on another port for the
// heuristic; and one with a malformed header.
//
//   capture_fixture FOLDER
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wire/capture.h"

namespace {

using zr::wire::CaptureWriter;
using zr::wire::MessageHeader;
using zr::wire::Opcode;
using zr::wire::Side;
using Bytes = std::vector<std::uint8_t>;

// Builds one message as it goes on the wire: the header, then the payload right behind it. The
// header holds two sizes: length counts header and payload together, while dataLength counts the
// payload alone. The 21-byte login text below therefore gives a length of sizeof h + 21 and a
// dataLength of 21. Requests and replies are both built here, with p1 and p2 for the operations
// that carry a value in the header.
Bytes Message(Opcode op, std::int32_t status, const Bytes& payload, std::int32_t p1 = 0, std::int32_t p2 = 0) {
    MessageHeader h{};
    h.length = static_cast<std::uint32_t>(sizeof h + payload.size());
    h.opcode = static_cast<std::int32_t>(op);
    h.status = status;
    h.clientAddress[0] = 127;
    h.clientAddress[3] = 1;
    h.connectionId = 7;
    h.clientId = 289;
    h.param1 = p1;
    h.param2 = p2;
    h.dataLength = static_cast<std::int32_t>(payload.size());
    Bytes out(sizeof h);
    // The header is copied as it lies in memory, so its integers have the byte order of the
    // machine that runs the fixture.
    std::memcpy(out.data(), &h, sizeof h);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Gives the raw memory of a struct as a payload. T must be trivially copyable, and
// value-initialise it first, since unset members and padding are copied too.
template <typename T>
Bytes Image(const T& value) {
    Bytes out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}
// The size is passed because the texts hold NUL bytes, at which strlen would stop. It counts the
// NULs written out in the literal but not the one the language adds: "alice\0app\0secret\0grp\0"
// is 6 + 4 + 7 + 4 = 21.
Bytes Text(const char* text, std::size_t size) { return Bytes(text, text + size); }

struct Exchange {
    Bytes request, reply;
};

// Ten exchanges in the order they are written. The even number matters to the paired captures,
// where they form five pairs with none left over.
std::vector<Exchange> Session() {
    std::vector<Exchange> s;
    s.push_back({Message(Opcode::Handshake, 0, {}), Message(Opcode::Handshake, 0, {})});
    zr::wire::VersionReply version{0, {6, 6, 6, 430}};
    s.push_back({Message(Opcode::Version, 0, {}), Message(Opcode::Version, 0, Image(version))});
    s.push_back({Message(Opcode::StringLogin, 0, Text("alice\0app\0secret\0grp\0", 21)),
                 Message(Opcode::StringLogin, 0, {})});
    UserParams block{};
    block.size = sizeof block;
    block.version = 4;
    std::strcpy(block.login1, "bob");
    std::strcpy(block.login3, "hunter2");
    std::strcpy(block.serverAddress, "127.0.0.1");
    // A reply with a nonzero status and no payload, so the session holds failures as well as
    // successes; the FindRecEx reply below is another.
    s.push_back({Message(Opcode::BlockLogin, 0, Image(block)), Message(Opcode::BlockLogin, 30004, {})});
    // The request carries the 8-byte key alone, and the reply repeats it in front of the value: 8
    // + 5 = 13 bytes.
    s.push_back({Message(Opcode::FindRec, 0, Text("key00001", 8), 1),
                 Message(Opcode::FindRec, 0, Text("key00001value", 13))});
    s.push_back({Message(Opcode::FindRecEx, 0, Text("key00002", 8), 1), Message(Opcode::FindRecEx, 30006, {})});
    // The one large payload. At 7 bytes a segment it alone takes more than 400 segments.
    s.push_back({Message(Opcode::NewBlobEx, 0, Bytes(3000, 0x5a), 13), Message(Opcode::NewBlobEx, 0, {}, 0, 1)});
    s.push_back({Message(Opcode::SqlOperation, 0, Text("SELECT 1\0", 9)), Message(Opcode::SqlOperation, 0, {})});
    StatusRecord record{};
    std::strcpy(record.login1, "carol");
    std::strcpy(record.programName, "app.exe");
    record.connectionId = 7;
    s.push_back({Message(Opcode::GetStatuses, 0, {}), Message(Opcode::GetStatuses, 0, Image(record), 1)});
    s.push_back({Message(Opcode::Goodbye, 0, {}), Message(Opcode::Goodbye, 0, {})});
    return s;
}

// piece 0: a message a segment; piece N: N bytes a segment. paired: two
// requests, then their two replies; joined: each two in one segment.
bool Write(const std::string& path, std::size_t piece, bool paired, bool joined, std::uint16_t port,
           const std::vector<Exchange>& session) {
    CaptureWriter w;
    std::string error;
    if (!w.Open(path, true, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    w.SetServerPort(port);
    // A fixed start instead of the time of day, so a run hands the writer the same times as the
    // run before. Each segment then moves t forward, which keeps the times rising through the
    // capture.
    std::uint64_t t = 1'700'000'000'000'000ull;
    const std::uint32_t id = w.Begin(t);
    auto send = [&](Side side, const Bytes& b) {
        if (piece == 0) {
            w.Data(id, side, b.data(), b.size(), t += 100);
            return;
        }
        // The last piece is cut to what is left: 20 bytes at 7 a segment go out as 7, 7 and 6.
        // Pieces begin anew with each call, so a segment does not hold the end of one message and
        // the start of the next.
        for (std::size_t at = 0; at < b.size(); at += piece) {
            w.Data(id, side, b.data() + at, std::min(piece, b.size() - at), t += 10);
        }
    };
    for (std::size_t i = 0; i < session.size(); ++i) {
        // With an odd number of exchanges the last one has no partner and falls through to the
        // plain request and reply below.
        if (paired && i + 1 < session.size()) {
            for (int part = 0; part < 2; ++part) {
                const Side side = part ? Side::Server : Side::Client;
                const Bytes& first = part ? session[i].reply : session[i].request;
                const Bytes& second = part ? session[i + 1].reply : session[i + 1].request;
                if (joined) {
                    Bytes two = first;
                    two.insert(two.end(), second.begin(), second.end());
                    send(side, two);
                } else {
                    send(side, first);
                    send(side, second);
                }
            }
            // The pair used two exchanges: this steps over the second, and the loop's own
            // increment goes on to the next pair.
            ++i;
            continue;
        }
        send(Side::Client, session[i].request);
        send(Side::Server, session[i].reply);
    }
    w.End(id, t += 100);
    return w.Close(error);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: capture_fixture FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    const std::vector<Exchange> session = Session();
    // A copy, so that spoiling its length leaves the session used by the other captures as it was.
    std::vector<Exchange> bad = {session[0]};
    bad[0].request[0] = 20;  // a length below the header
    // The chain stops at the first capture that cannot be written, and the later ones are then not
    // attempted.
    const bool ok = Write(folder + "/whole.pcapng", 0, false, false, 39421, session) &&
                    Write(folder + "/split.pcapng", 7, false, false, 39421, session) &&
                    Write(folder + "/paired.pcapng", 0, true, false, 39421, session) &&
                    Write(folder + "/joined.pcapng", 0, true, true, 39421, session) &&
                    Write(folder + "/heuristic.pcapng", 0, false, false, 5555, session) &&
                    Write(folder + "/malformed.pcapng", 0, false, false, 39421, bad);
    return ok ? 0 : 1;
}

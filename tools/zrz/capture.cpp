// zrz capture stats|diff, and the capture form of zrz decode: captures read
// with the shared reader (src/wire/capture) and shown per exchange.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "exchanges.h"
#include "output.h"
#include "wire/decode.h"
#include "zurireziz.h"

namespace zrz {
namespace {

using zr::wire::Capture;
using zr::wire::Conversation;
using zr::wire::Exchange;
using zr::wire::kHeaderSize;
using zr::wire::Message;

constexpr char kCaptureUsage[] = R"(usage: zrz capture stats FILE
       zrz capture diff A B    exit 0: the same session, 1: they differ,
                               2: a file that is no capture or cannot be read)";

// Microseconds from the last segment of the request to the last of the reply, so the time spent
// sending a long request is not counted. It is -1 when the request was not captured or the reply
// is not whole; Stats leaves negative values out.
std::int64_t RoundTrip(const Exchange& e) {
    if (e.request.size == 0 || !e.reply.complete) return -1;
    return static_cast<std::int64_t>(e.reply.lastUs) - static_cast<std::int64_t>(e.request.lastUs);
}

std::int64_t Percentile(std::vector<std::int64_t>& values, double fraction) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    std::size_t at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// A number the library has no name for is still shown, as "op" and the number, so such messages
// keep a row of their own.
std::string OpName(std::int32_t opcode) {
    const char* name = zr::wire::OpcodeName(opcode);
    return name ? name : "op" + std::to_string(opcode);
}

int Stats(const Capture& capture, bool json) {
    struct Figures {
        std::int64_t count = 0, requestBytes = 0, replyBytes = 0;
        std::vector<std::int64_t> trips;
    };
    // An ordered map, so the rows come out by rising opcode whatever the order of the traffic.
    std::map<std::int32_t, Figures> byOpcode;
    for (const Conversation& c : capture.conversations) {
        for (const Exchange& e : c.exchanges) {
            // The request names the operation when its header is whole; otherwise, as when the
            // capture began in mid-exchange, the reply's header has to.
            const std::int32_t op = e.request.size >= kHeaderSize ? e.request.header.opcode : e.reply.header.opcode;
            Figures& f = byOpcode[op];
            ++f.count;
            f.requestBytes += static_cast<std::int64_t>(e.request.size);
            f.replyBytes += static_cast<std::int64_t>(e.reply.size);
            const std::int64_t trip = RoundTrip(e);
            // An exchange without a measured trip still counts in count and in the byte sums, so
            // the times may rest on fewer exchanges than count shows.
            if (trip >= 0) f.trips.push_back(trip);
        }
    }
    const Format format = json ? Format::Json : Format::Table;
    Result entries(format);
    entries.Table({"name", "opcode", "count", "request_bytes", "reply_bytes", "median_us", "p99_us", "max_us"});
    for (auto& [op, f] : byOpcode) {
        const std::int64_t median = Percentile(f.trips, 0.5), p99 = Percentile(f.trips, 0.99);
        // The largest trip is the last one only because the Percentile calls above have sorted the
        // vector. Keep this line after them. -1 stands for an operation with no measured trip.
        const std::int64_t max = f.trips.empty() ? -1 : f.trips.back();
        entries.Row({Text(OpName(op)), Number(op), Number(f.count), Number(f.requestBytes), Number(f.replyBytes),
                     Number(median), Number(p99), Number(max)});
    }
    entries.Finish();
    if (!json) Write("\n");
    Result connections(format);
    connections.Table({"connection", "client", "server", "first", "last", "span_us", "exchanges", "end"});
    for (const Conversation& c : capture.conversations) {
        connections.Row({Number(c.index + 1), Text(c.client), Text(c.server), Text(ClockText(c.firstUs)),
                         Text(ClockText(c.lastUs)), Number(static_cast<std::int64_t>(c.lastUs - c.firstUs)),
                         Number(static_cast<std::int64_t>(c.exchanges.size())), Text(c.reset ? "reset" : "closed")});
    }
    // With --json: one object a line, the entry points', then the connections'.
    connections.Finish();
    FlushOutput();
    return 0;
}

// --- diff -----------------------------------------------------------------------------

struct Difference {
    // The first difference found: the exchange it is in, the field, and the value in each capture
    // as text. CompareMessages fills all but where, which Diff sets.
    std::string where, field, a, b;
};

// Status records carry the ids of their connection (in SetUserInfo's request,
// in GetStatuses' reply), and a block login the address the client connected
// to: those bytes differ by nature.
bool OwnIdByte(std::int32_t opcode, bool isReply, std::size_t at) {
    // at counts from the start of the payload. The 32 bytes of the address field are excused here,
    // in the request alone.
    if (!isReply && opcode == static_cast<std::int32_t>(zr::wire::Opcode::BlockLogin) &&
        at >= offsetof(UserParams, serverAddress) && at < offsetof(UserParams, serverAddress) + 32) {
        return true;
    }
    const bool records = isReply ? opcode == static_cast<std::int32_t>(zr::wire::Opcode::GetStatuses)
                                 : opcode == static_cast<std::int32_t>(zr::wire::Opcode::SetUserInfo);
    // The payload may be a list of records, so the offset is taken within its own record. With
    // records of R bytes, offset 2R + 5 is treated as offset 5.
    const std::size_t in = at % sizeof(StatusRecord);
    // Excuses the whole span from clientId to the end of the 4-byte connectionId, along with
    // whatever lies between the two in the struct.
    return records && in >= offsetof(StatusRecord, clientId) && in < offsetof(StatusRecord, connectionId) + 4;
}

// The header words two sessions share; connection and client ids and
// addresses differ by nature and are left out.
bool CompareMessages(const Message& a, const Message& b, bool isReply, Difference& d) {
    const char* side = isReply ? "reply" : "request";
    // Writes to d only when the values differ, and returns true then, so chained calls stop at the
    // first difference and leave it in d.
    auto differ = [&](const char* field, long long x, long long y) {
        if (x == y) return false;
        d.field = std::string(side) + "." + field;
        d.a = std::to_string(x);
        d.b = std::to_string(y);
        return true;
    };
    if (differ("present", a.size > 0, b.size > 0)) return true;
    if (a.size == 0) return false;
    // Sizes that differ end the comparison here only when a's message is too short for a header.
    // Otherwise the header is compared first, since a different opcode or status says more than a
    // size, and the size is checked again further down. Until then d may be filled while the
    // answer is still open, so read it only after a true result.
    if (differ("size", static_cast<long long>(a.size), static_cast<long long>(b.size)) && a.size < kHeaderSize) {
        return true;
    }
    const auto& x = a.header;
    const auto& y = b.header;
    // A server's clock differs by nature: its time reply is not compared beyond the status.
    const bool clock = isReply && x.opcode == static_cast<std::int32_t>(zr::wire::Opcode::GetServerTime);
    if (differ("opcode", x.opcode, y.opcode) || differ("status", x.status, y.status)) return true;
    if (clock) return false;
    // KillUser names a connection by its id.
    if (differ("length", x.length, y.length) ||
        (!(x.opcode == static_cast<std::int32_t>(zr::wire::Opcode::KillUser) && !isReply) &&
         differ("param1", x.param1, y.param1)) ||
        differ("param2", x.param2, y.param2) || differ("param3", x.param3, y.param3) ||
        differ("dataLength", x.dataLength, y.dataLength)) {
        return true;
    }
    if (differ("size", static_cast<long long>(a.size), static_cast<long long>(b.size))) return true;
    // Bounded by the bytes held on both sides, which are a separate member from the size compared
    // above.
    const std::size_t n = std::min(a.bytes.size(), b.bytes.size());
    for (std::size_t i = kHeaderSize; i < n; ++i) {
        if (a.bytes[i] != b.bytes[i] && !OwnIdByte(x.opcode, isReply, i - kHeaderSize)) {
            d.field = std::string(side) + ".payload[" + std::to_string(i - kHeaderSize) + "]";
            d.a = std::to_string(a.bytes[i]);
            d.b = std::to_string(b.bytes[i]);
            return true;
        }
    }
    return false;
}

// Pairs conversations and exchanges by position, not by id or time, and stops at the first
// difference. One extra exchange early in a capture is thus reported where the two sequences part,
// not at the place it was inserted.
int Diff(const Capture& a, const Capture& b, bool json) {
    Difference d;
    bool found = false;
    // The larger count, so that a conversation present in one capture alone is reached and
    // reported.
    const std::size_t n = std::max(a.conversations.size(), b.conversations.size());
    for (std::size_t c = 0; c < n && !found; ++c) {
        if (c >= a.conversations.size() || c >= b.conversations.size()) {
            d = {"conversation " + std::to_string(c + 1), "conversation.present",
                 c < a.conversations.size() ? "1" : "0", c < b.conversations.size() ? "1" : "0"};
            found = true;
            break;
        }
        const Conversation& x = a.conversations[c];
        const Conversation& y = b.conversations[c];
        const std::size_t m = std::max(x.exchanges.size(), y.exchanges.size());
        for (std::size_t e = 0; e < m && !found; ++e) {
            d.where = "conversation " + std::to_string(c + 1) + " exchange " + std::to_string(e + 1);
            if (e >= x.exchanges.size() || e >= y.exchanges.size()) {
                d.field = "exchange.present";
                d.a = e < x.exchanges.size() ? "1" : "0";
                d.b = e < y.exchanges.size() ? "1" : "0";
                found = true;
                break;
            }
            const Exchange& p = x.exchanges[e];
            const Exchange& q = y.exchanges[e];
            // The request is compared before the reply, and the reply is not looked at once the
            // request differs, so d keeps the earlier difference.
            found = CompareMessages(p.request, q.request, false, d) || CompareMessages(p.reply, q.reply, true, d);
            if (found) {
                const std::int32_t op = p.request.size >= kHeaderSize ? p.request.header.opcode : 0;
                d.where += " (" + OpName(op) + ")";
            }
        }
    }
    Result result(json ? Format::Json : Format::Table);
    result.Field("same", Boolean(!found));
    if (found) {
        result.Field("where", Text(d.where));
        result.Field("field", Text(d.field));
        result.Field("a", Text(d.a));
        result.Field("b", Text(d.b));
    } else {
        // Counting one side is enough, as nothing differed and so both have the same number.
        std::size_t exchanges = 0;
        for (const Conversation& c : a.conversations) exchanges += c.exchanges.size();
        result.Field("conversations", Number(static_cast<std::int64_t>(a.conversations.size())));
        result.Field("exchanges", Number(static_cast<std::int64_t>(exchanges)));
    }
    result.Finish();
    FlushOutput();
    return found ? 1 : 0;
}

bool Read(const std::string& path, Capture& capture) {
    std::string error;
    if (zr::wire::ReadCapture(path, capture, error)) return true;
    std::fprintf(stderr, "zrz: capture: %s: %s\n", path.c_str(), error.c_str());
    return false;
}

}  // namespace

// Takes --json from any place among the words, or from the caller when it stood before the
// command. It is dropped before the words are counted; words[0] is the command's own name, so
// stats has 3 words and diff 4.
int CaptureCommand(const std::vector<std::string>& args, bool json) {
    for (const std::string& a : args) {
        if (a == "--json") json = true;
    }
    std::vector<std::string> words;
    for (const std::string& a : args) {
        if (a != "--json") words.push_back(a);
    }
    if (words.size() == 3 && words[1] == "stats") {
        Capture capture;
        return Read(words[2], capture) ? Stats(capture, json) : 2;
    }
    if (words.size() == 4 && words[1] == "diff") {
        Capture a, b;
        if (!Read(words[2], a) || !Read(words[3], b)) return 2;  // not 1: that says "different"
        return Diff(a, b, json);
    }
    std::fprintf(stderr, "zrz: capture: a command that cannot be read\n\n%s\n", kCaptureUsage);
    return 2;
}

// Hands over the messages conversation by conversation, request before reply. Bytes that cannot be
// read as a capture raise an exception, unlike in Read, which prints the error and returns false.
void ForEachCapturedMessage(const std::vector<std::uint8_t>& bytes,
                            const std::function<void(const std::string&, const Message&, bool)>& each) {
    Capture capture;
    std::string error;
    if (!zr::wire::ReadCaptureBytes(bytes.data(), bytes.size(), capture, error)) throw std::runtime_error(error);
    for (const Conversation& c : capture.conversations) {
        std::string heading = "conversation " + std::to_string(c.index + 1) + ": " + c.client + " -> " + c.server +
                              ", " + std::to_string(c.exchanges.size()) + " exchanges" + (c.reset ? ", reset" : "");
        for (const Exchange& e : c.exchanges) {
            for (const Message* m : {&e.request, &e.reply}) {
                if (m->size == 0) continue;
                each(heading, *m, m == &e.reply);
                // The heading goes with the first message of a conversation; the later ones get an
                // empty text.
                heading.clear();
            }
        }
        // A heading still unused means that no message was handed over. The conversation is
        // announced with an empty message, so the callback must accept one of size 0.
        if (!heading.empty()) each(heading, Message(), false);
    }
}

}  // namespace zrz

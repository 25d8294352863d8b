#include "wire/capture.h"

#include <algorithm>
#include <cstring>

namespace zr::wire {
namespace {

constexpr std::int32_t kStringLogin = static_cast<std::int32_t>(Opcode::StringLogin);
constexpr std::int32_t kBlockLogin = static_cast<std::int32_t>(Opcode::BlockLogin);
constexpr std::uint64_t kPasswordAt = offsetof(UserParams, login3);
constexpr std::uint64_t kPasswordWidth = sizeof(UserParams::login3);

constexpr std::uint32_t kBlockSection = 0x0A0D0D0A;
constexpr std::uint32_t kBlockInterface = 1;
constexpr std::uint32_t kBlockPacket = 6;
constexpr std::uint32_t kBlockSimplePacket = 3;
constexpr std::uint32_t kByteOrder = 0x1A2B3C4D;

constexpr std::uint16_t kLinkEthernet = 1;
constexpr std::uint16_t kLinkRaw = 101;
constexpr std::uint16_t kLinkCooked = 113;
constexpr std::uint16_t kLinkCooked2 = 276;
constexpr std::uint16_t kLinkRawIpv4 = 228;

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;
constexpr std::uint32_t kServerAddress = 0xC6336401;  // 198.51.100.1
constexpr std::uint32_t kClientNet = 0xC0000200;      // 192.0.2.0/24, then upwards
constexpr std::uint32_t kAckEvery = 16384;

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutBe16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 8);
    at[1] = static_cast<std::uint8_t>(v);
}
void PutBe32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint16_t Be16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }
std::uint32_t Be32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
           static_cast<std::uint32_t>(at[2]) << 8 | at[3];
}
std::uint16_t Le16(const std::uint8_t* at, bool swap) {
    return swap ? Be16(at) : static_cast<std::uint16_t>(at[0] | at[1] << 8);
}
std::uint32_t Le32(const std::uint8_t* at, bool swap) {
    if (swap) return Be32(at);
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// The ones' complement sum of 16-bit big-endian words, folded.
std::uint32_t Sum(const std::uint8_t* data, std::size_t size, std::uint32_t sum = 0) {
    std::size_t i = 0;
    for (; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (i < size) sum += static_cast<std::uint32_t>(data[i] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}
std::uint16_t Checksum(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xffff);
}

std::string Endpoint(std::uint32_t address, std::uint16_t port) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                  address & 0xff, port);
    return text;
}

}  // namespace

// --- Messages ------------------------------------------------------------------------

std::uint64_t Message::Announced() const {
    return header.length < kHeaderSize ? kHeaderSize : static_cast<std::uint64_t>(header.length);
}

void MessageSplitter::Feed(const std::uint8_t* data, std::size_t size, std::uint64_t timeUs,
                           const std::function<void(Message&&)>& done) {
    while (size > 0) {
        Message& m = current_;
        if (m.size == 0) m.firstUs = timeUs;
        m.lastUs = timeUs;
        if (m.size < kHeaderSize) {
            const std::size_t take = std::min<std::size_t>(size, kHeaderSize - m.size);
            m.bytes.insert(m.bytes.end(), data, data + take);
            m.size += take;
            data += take;
            size -= take;
            if (m.size < kHeaderSize) return;
            std::memcpy(&m.header, m.bytes.data(), kHeaderSize);
        }
        const std::uint64_t missing = m.Announced() - m.size;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(missing, size));
        const std::uint64_t kept = m.bytes.size() - kHeaderSize;
        if (kept < keep_) {
            const std::size_t keepNow = static_cast<std::size_t>(std::min<std::uint64_t>(take, keep_ - kept));
            m.bytes.insert(m.bytes.end(), data, data + keepNow);
        }
        m.size += take;
        data += take;
        size -= take;
        if (m.size == m.Announced()) {
            m.complete = true;
            Message finished = std::move(m);
            current_ = Message();
            done(std::move(finished));
        }
    }
}

Message MessageSplitter::TakePartial() {
    Message partial = std::move(current_);
    current_ = Message();
    if (partial.size < kHeaderSize) std::memcpy(&partial.header, partial.bytes.data(), partial.bytes.size());
    return partial;
}

void SecretMasker::Mask(std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        if (have_ < kHeaderSize) {
            const std::size_t take = std::min(size, kHeaderSize - have_);
            std::memcpy(header_ + have_, data, take);
            have_ += take;
            data += take;
            size -= take;
            if (have_ < kHeaderSize) return;
            MessageHeader h;
            std::memcpy(&h, header_, sizeof h);
            payload_ = h.length > kHeaderSize ? h.length - kHeaderSize : 0;
            at_ = 0;
            zeros_ = 0;
            fieldEnded_ = false;
            if (payload_ == 0) have_ = 0;
            continue;
        }
        std::int32_t opcode;
        std::memcpy(&opcode, header_ + offsetof(MessageHeader, opcode), sizeof opcode);
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(payload_, size));
        if (opcode == kStringLogin) {
            // The third text is the password.
            for (std::size_t i = 0; i < take && zeros_ < 3; ++i) {
                if (data[i] == 0) {
                    ++zeros_;
                } else if (zeros_ == 2) {
                    data[i] = '*';
                }
            }
        } else if (opcode == kBlockLogin) {
            for (std::size_t i = 0; i < take; ++i) {
                const std::uint64_t at = at_ + i;
                if (at < kPasswordAt || at >= kPasswordAt + kPasswordWidth || fieldEnded_) continue;
                if (data[i] == 0) {
                    fieldEnded_ = true;
                } else {
                    data[i] = '*';
                }
            }
        }
        at_ += take;
        payload_ -= take;
        data += take;
        size -= take;
        if (payload_ == 0) have_ = 0;
    }
}

// --- Writing -----------------------------------------------------------------------

CaptureWriter::~CaptureWriter() {
    std::string ignored;
    Close(ignored);
}

void CaptureWriter::Block(std::uint32_t type, const std::vector<std::uint8_t>& body) {
    if (!file_) return;
    const std::size_t padded = (body.size() + 3) & ~static_cast<std::size_t>(3);
    const std::uint32_t total = static_cast<std::uint32_t>(12 + padded);
    std::vector<std::uint8_t>& out = scratch_;
    out.clear();
    Put32(out, type);
    Put32(out, total);
    out.insert(out.end(), body.begin(), body.end());
    out.resize(8 + padded, 0);
    Put32(out, total);
    if (std::fwrite(out.data(), 1, out.size(), file_) != out.size()) failed_ = true;
}

bool CaptureWriter::Open(const std::string& path, bool keepSecrets, std::string& error) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        error = "cannot create " + path;
        return false;
    }
    keepSecrets_ = keepSecrets;
    std::vector<std::uint8_t> body;
    Put32(body, kByteOrder);
    Put16(body, 1);
    Put16(body, 0);
    Put32(body, 0xffffffff);  // section length unknown
    Put32(body, 0xffffffff);
    // opt_comment: whether the login passwords are masked, which a replay
    // needs to know.
    const std::string comment = keepSecrets ? kSecretsKept : kSecretsMasked;
    Put16(body, 1);
    Put16(body, static_cast<std::uint16_t>(comment.size()));
    body.insert(body.end(), comment.begin(), comment.end());
    while (body.size() % 4) body.push_back(0);
    Put32(body, 0);
    Block(kBlockSection, body);
    body.clear();
    Put16(body, kLinkEthernet);
    Put16(body, 0);
    Put32(body, 0);  // no snapshot limit
    // if_name, if_tsresol (microseconds), end of options
    const char name[] = "zrz-proxy";
    Put16(body, 2);
    Put16(body, sizeof name - 1);
    body.insert(body.end(), name, name + sizeof name - 1);
    while (body.size() % 4) body.push_back(0);
    Put16(body, 9);
    Put16(body, 1);
    body.push_back(6);
    body.resize(body.size() + 3, 0);
    Put32(body, 0);
    Block(kBlockInterface, body);
    if (failed_) {
        error = "cannot write " + path;
        std::fclose(file_);
        file_ = nullptr;
        return false;
    }
    return true;
}

void CaptureWriter::Segment(Flow& flow, Side from, std::uint8_t flags, const std::uint8_t* data, std::size_t size,
                            std::uint64_t timeUs) {
    const int a = static_cast<int>(from), b = 1 - a;
    std::vector<std::uint8_t> frame(14 + 20 + 20 + size);
    std::uint8_t* eth = frame.data();
    // Locally administered MAC addresses: 02:00:00:00:00:01 the server, :02 the clients.
    const std::uint8_t macs[2][6] = {{0x02, 0, 0, 0, 0, 0x02}, {0x02, 0, 0, 0, 0, 0x01}};
    std::memcpy(eth, macs[b], 6);
    std::memcpy(eth + 6, macs[a], 6);
    PutBe16(eth + 12, 0x0800);
    std::uint8_t* ip = eth + 14;
    ip[0] = 0x45;
    PutBe16(ip + 2, static_cast<std::uint16_t>(40 + size));
    PutBe16(ip + 4, ipId_++);
    PutBe16(ip + 6, 0x4000);  // don't fragment
    ip[8] = 64;
    ip[9] = 6;
    PutBe32(ip + 12, flow.address[a]);
    PutBe32(ip + 16, flow.address[b]);
    PutBe16(ip + 10, Checksum(Sum(ip, 20)));
    std::uint8_t* tcp = ip + 20;
    PutBe16(tcp, flow.port[a]);
    PutBe16(tcp + 2, flow.port[b]);
    const bool syn = flags & kSyn;
    PutBe32(tcp + 4, syn ? flow.next[a] - 1 : flow.next[a]);
    PutBe32(tcp + 8, (flags & kAck) ? flow.next[b] : 0);
    tcp[12] = 5 << 4;
    tcp[13] = flags;
    PutBe16(tcp + 14, 65535);
    if (size) std::memcpy(tcp + 20, data, size);
    std::uint8_t pseudo[12];
    std::memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = 6;
    PutBe16(pseudo + 10, static_cast<std::uint16_t>(20 + size));
    PutBe16(tcp + 16, Checksum(Sum(tcp, 20 + size, Sum(pseudo, sizeof pseudo))));

    flow.next[a] += static_cast<std::uint32_t>(size) + ((flags & (kFin)) ? 1 : 0);
    flow.unacked[a] += static_cast<std::uint32_t>(size);
    if (flags & kAck) flow.unacked[b] = 0;

    std::vector<std::uint8_t> body;
    body.reserve(20 + frame.size());
    Put32(body, 0);
    Put32(body, static_cast<std::uint32_t>(timeUs >> 32));
    Put32(body, static_cast<std::uint32_t>(timeUs));
    Put32(body, static_cast<std::uint32_t>(frame.size()));
    Put32(body, static_cast<std::uint32_t>(frame.size()));
    body.insert(body.end(), frame.begin(), frame.end());
    Block(kBlockPacket, body);
}

std::uint32_t CaptureWriter::Begin(std::uint64_t timeUs) {
    const std::uint32_t id = nextId_++;
    Flow flow{};
    // Each conversation its own client port; a new client address every 20000.
    flow.address[0] = kClientNet + 2 + id / 20000;
    flow.port[0] = static_cast<std::uint16_t>(40000 + id % 20000);
    flow.address[1] = kServerAddress;
    flow.port[1] = serverPort_;
    flow.next[0] = 0x10000000u + id * 0x1000u + 1;  // initial sequence numbers plus the SYN
    flow.next[1] = 0x60000000u + id * 0x1000u + 1;
    Flow& f = open_[id] = flow;
    if (file_) {
        Segment(f, Side::Client, kSyn, nullptr, 0, timeUs);
        Segment(f, Side::Server, kSyn | kAck, nullptr, 0, timeUs);
        Segment(f, Side::Client, kAck, nullptr, 0, timeUs);
    }
    return id;
}

void CaptureWriter::Data(std::uint32_t id, Side side, const std::uint8_t* data, std::size_t size,
                         std::uint64_t timeUs) {
    auto found = open_.find(id);
    if (found == open_.end() || size == 0) return;
    Flow& flow = found->second;
    if (!file_) return;
    const std::uint8_t* bytes = data;
    std::vector<std::uint8_t> masked;
    if (side == Side::Client && !keepSecrets_) {
        masked.assign(data, data + size);
        flow.masker.Mask(masked.data(), masked.size());
        bytes = masked.data();
    }
    const Side other = side == Side::Client ? Side::Server : Side::Client;
    for (std::size_t at = 0; at < size; at += kMaxSegment) {
        const std::size_t n = std::min(kMaxSegment, size - at);
        Segment(flow, side, kPsh | kAck, bytes + at, n, timeUs);
        if (flow.unacked[static_cast<int>(side)] >= kAckEvery) Segment(flow, other, kAck, nullptr, 0, timeUs);
    }
}

void CaptureWriter::End(std::uint32_t id, std::uint64_t timeUs, Side first, bool reset) {
    auto found = open_.find(id);
    if (found == open_.end()) return;
    Flow& flow = found->second;
    const Side other = first == Side::Client ? Side::Server : Side::Client;
    if (file_) {
        if (reset) {
            Segment(flow, first, kRst | kAck, nullptr, 0, timeUs);
        } else {
            Segment(flow, first, kFin | kAck, nullptr, 0, timeUs);
            Segment(flow, other, kFin | kAck, nullptr, 0, timeUs);
            Segment(flow, first, kAck, nullptr, 0, timeUs);
        }
    }
    open_.erase(found);
}

void CaptureWriter::Flush() {
    if (file_) std::fflush(file_);
}

bool CaptureWriter::Close(std::string& error) {
    if (!file_) return true;
    while (!open_.empty()) End(open_.begin()->first, 0);
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (failed_ || !closed) {
        error = "the capture could not be written whole";
        return false;
    }
    return true;
}

// --- Reading -----------------------------------------------------------------------

namespace {

struct Stream {
    std::uint32_t next = 0;
    bool started = false;
    MessageSplitter splitter;
    std::vector<Message> messages;
    bool gap = false;
};

struct Flow {
    std::uint32_t address[2];
    std::uint16_t port[2];
    Conversation conversation;
    Stream streams[2];
    bool fin[2] = {false, false};
    bool ended = false;
};

struct Reader {
    std::vector<Flow> flows;
    std::map<std::string, std::size_t> open;  // "a:p>b:p" of both directions

    static std::string Key(std::uint32_t a, std::uint16_t ap, std::uint32_t b, std::uint16_t bp) {
        return Endpoint(a, ap) + ">" + Endpoint(b, bp);
    }

    void Tcp(const std::uint8_t* ip, std::size_t size, std::uint64_t timeUs) {
        if (size < 20 || (ip[0] >> 4) != 4) return;
        const std::size_t ihl = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
        std::size_t total = Be16(ip + 2);
        if (ip[9] != 6 || ihl < 20 || total < ihl || size < ihl + 20) return;
        if (total > size) total = size;  // cut by the snapshot length
        const std::uint32_t src = Be32(ip + 12), dst = Be32(ip + 16);
        const std::uint8_t* tcp = ip + ihl;
        const std::size_t tcpSize = total - ihl;
        const std::size_t offset = static_cast<std::size_t>(tcp[12] >> 4) * 4;
        if (offset < 20 || offset > tcpSize) return;
        const std::uint16_t sport = Be16(tcp), dport = Be16(tcp + 2);
        const std::uint32_t seq = Be32(tcp + 4);
        const std::uint8_t flags = tcp[13];
        const std::uint8_t* data = tcp + offset;
        const std::size_t length = tcpSize - offset;

        const std::string key = Key(src, sport, dst, dport);
        auto found = open.find(key);
        std::size_t index;
        int side;
        if (found == open.end()) {
            if (length == 0 && !(flags & kSyn)) return;  // a stray acknowledgement
            // The side that sends the SYN (or, without one, speaks first) is the client.
            index = flows.size();
            flows.emplace_back();
            Flow& f = flows.back();
            const bool fromServer = (flags & kSyn) && (flags & kAck);
            const int a = fromServer ? 1 : 0;
            f.address[a] = src;
            f.port[a] = sport;
            f.address[1 - a] = dst;
            f.port[1 - a] = dport;
            f.conversation.index = static_cast<std::uint32_t>(index);
            f.conversation.client = Endpoint(f.address[0], f.port[0]);
            f.conversation.server = Endpoint(f.address[1], f.port[1]);
            f.conversation.firstUs = timeUs;
            open[Key(f.address[0], f.port[0], f.address[1], f.port[1])] = index;
            open[Key(f.address[1], f.port[1], f.address[0], f.port[0])] = index;
            side = a;
        } else {
            index = found->second;
            side = flows[index].address[0] == src && flows[index].port[0] == sport ? 0 : 1;
        }
        Flow& f = flows[index];
        f.conversation.lastUs = timeUs;
        Stream& s = f.streams[side];
        if (flags & kSyn) {
            s.next = seq + 1;
            s.started = true;
        } else if (!s.started) {
            s.next = seq;
            s.started = true;
        }
        if (length > 0) {
            // Bytes already had (a retransmission) are skipped; a hole is noted.
            const std::int32_t ahead = static_cast<std::int32_t>(seq - s.next);
            std::size_t skip = 0;
            if (ahead > 0) {
                s.gap = true;
            } else if (ahead < 0) {
                skip = std::min<std::size_t>(length, static_cast<std::size_t>(-static_cast<std::int64_t>(ahead)));
            }
            if (skip < length) {
                s.splitter.Feed(data + skip, length - skip, timeUs,
                                [&s](Message&& m) { s.messages.push_back(std::move(m)); });
                f.conversation.bytes[side] += length - skip;
            }
            s.next = seq + static_cast<std::uint32_t>(length);
        }
        if (flags & kFin) {
            s.next += 1;
            f.fin[side] = true;
        }
        if (flags & kRst) f.conversation.reset = true;
        if ((flags & kRst) || (f.fin[0] && f.fin[1])) Finish(index);
    }

    // A conversation over: later packets with the same addresses begin a new one.
    void Finish(std::size_t index) {
        Flow& f = flows[index];
        if (f.ended) return;
        f.ended = true;
        open.erase(Key(f.address[0], f.port[0], f.address[1], f.port[1]));
        open.erase(Key(f.address[1], f.port[1], f.address[0], f.port[0]));
    }

    void Frame(std::uint16_t link, const std::uint8_t* data, std::size_t size, std::uint64_t timeUs) {
        std::size_t at = 0;
        std::uint16_t type = 0x0800;
        switch (link) {
            case kLinkEthernet:
                if (size < 14) return;
                type = Be16(data + 12);
                at = 14;
                while (type == 0x8100 && size >= at + 4) {  // VLAN tags
                    type = Be16(data + at + 2);
                    at += 4;
                }
                break;
            case kLinkCooked:
                if (size < 16) return;
                type = Be16(data + 14);
                at = 16;
                break;
            case kLinkCooked2:
                if (size < 20) return;
                type = Be16(data);
                at = 20;
                break;
            case kLinkRaw:
            case kLinkRawIpv4: break;
            default: return;
        }
        if (type != 0x0800 || at > size) return;
        Tcp(data + at, size - at, timeUs);
    }

    void Done(Capture& capture) {
        for (Flow& f : flows) {
            for (int side = 0; side < 2; ++side) {
                Stream& s = f.streams[side];
                if (s.splitter.Pending()) s.messages.push_back(s.splitter.TakePartial());
            }
            Conversation& c = f.conversation;
            c.gap = f.streams[0].gap || f.streams[1].gap;
            const std::size_t n = std::max(f.streams[0].messages.size(), f.streams[1].messages.size());
            c.exchanges.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                if (i < f.streams[0].messages.size()) c.exchanges[i].request = std::move(f.streams[0].messages[i]);
                if (i < f.streams[1].messages.size()) c.exchanges[i].reply = std::move(f.streams[1].messages[i]);
            }
            capture.conversations.push_back(std::move(c));
        }
    }
};

}  // namespace

bool FindPassword(const MessageHeader& header, const std::uint8_t* payload, std::size_t size, std::size_t& at,
                  std::size_t& length) {
    if (header.opcode == kStringLogin) {
        // After the second terminator, up to the third (or the end).
        std::size_t i = 0;
        for (int zeros = 0; i < size && zeros < 2; ++i) zeros += payload[i] == 0;
        at = i;
        while (i < size && payload[i] != 0) ++i;
        length = i - at;
        return at <= size;
    }
    if (header.opcode == kBlockLogin && size > kPasswordAt) {
        at = kPasswordAt;
        const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(size, kPasswordAt + kPasswordWidth));
        std::size_t i = at;
        while (i < end && payload[i] != 0) ++i;
        length = i - at;
        return true;
    }
    return false;
}

bool WriteCapture(const std::string& path, const Capture& capture, bool keepSecrets, std::string& error) {
    CaptureWriter writer;
    if (!writer.Open(path, keepSecrets, error)) return false;
    for (const Conversation& c : capture.conversations) {
        const std::uint32_t id = writer.Begin(c.firstUs);
        std::uint64_t last = c.firstUs;
        for (const Exchange& e : c.exchanges) {
            if (!e.request.bytes.empty()) {
                writer.Data(id, Side::Client, e.request.bytes.data(), e.request.bytes.size(), e.request.firstUs);
                last = std::max(last, e.request.lastUs);
            }
            if (!e.reply.bytes.empty()) {
                writer.Data(id, Side::Server, e.reply.bytes.data(), e.reply.bytes.size(), e.reply.firstUs);
                last = std::max(last, e.reply.lastUs);
            }
        }
        writer.End(id, std::max(last, c.lastUs), Side::Client, c.reset);
    }
    return writer.Close(error);
}

bool LooksLikeCapture(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return false;
    const std::uint32_t magic = Le32(data, false);
    return magic == kBlockSection || magic == 0xa1b2c3d4 || magic == 0xd4c3b2a1 || magic == 0xa1b23c4d ||
           magic == 0x4d3cb2a1;
}

bool ReadCaptureBytes(const std::uint8_t* data, std::size_t size, Capture& capture, std::string& error) {
    capture = Capture();
    Reader reader;
    if (size < 4 || !LooksLikeCapture(data, size)) {
        error = "not a capture file (neither pcapng nor pcap)";
        return false;
    }
    const std::uint32_t magic = Le32(data, false);
    if (magic != kBlockSection) {
        // Classic pcap: a 24-byte file header, then 16-byte record headers.
        const bool swap = magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1;
        const bool nanos = magic == 0xa1b23c4d || magic == 0x4d3cb2a1;
        if (size < 24) {
            error = "the capture is cut short in its file header";
            return false;
        }
        const std::uint16_t link = static_cast<std::uint16_t>(Le32(data + 20, swap));
        std::size_t at = 24;
        while (at < size) {
            if (size - at < 16) {
                error = "the capture is cut short in a packet header";
                return false;
            }
            const std::uint64_t seconds = Le32(data + at, swap), fraction = Le32(data + at + 4, swap);
            const std::uint32_t caught = Le32(data + at + 8, swap);
            if (caught > size - at - 16) {
                error = "the capture is cut short in a packet";
                return false;
            }
            reader.Frame(link, data + at + 16, caught, seconds * 1000000 + (nanos ? fraction / 1000 : fraction));
            at += 16 + caught;
        }
        reader.Done(capture);
        return true;
    }

    bool swap = false;
    std::vector<std::uint16_t> links;
    std::vector<std::uint64_t> units;  // time stamp units per second, per interface
    std::size_t at = 0;
    while (at < size) {
        if (size - at < 12) {
            error = "the capture is cut short in a block header";
            return false;
        }
        std::uint32_t type = Le32(data + at, false);
        if (type == kBlockSection) {
            if (size - at < 28) {
                error = "the capture is cut short in its section header";
                return false;
            }
            const std::uint32_t order = Le32(data + at + 8, false);
            if (order == kByteOrder) {
                swap = false;
            } else if (order == 0x4D3C2B1A) {
                swap = true;
            } else {
                error = "the capture's section header has no byte-order mark";
                return false;
            }
            links.clear();
            units.clear();
            const std::size_t blockLength = Le32(data + at + 4, swap);
            for (std::size_t o = 24; blockLength >= 28 && blockLength <= size - at && o + 4 <= blockLength - 4;) {
                const std::uint16_t code = Le16(data + at + o, swap), len = Le16(data + at + o + 2, swap);
                if (code == 0 || o + 4 + len > blockLength - 4) break;
                if (code == 1) {
                    const std::string text(reinterpret_cast<const char*>(data + at + o + 4), len);
                    capture.passwordsMasked = text == kSecretsMasked;
                }
                o += 4 + ((len + 3u) & ~3u);
            }
        } else {
            type = Le32(data + at, swap);
        }
        const std::uint32_t length = Le32(data + at + 4, swap);
        if (length < 12 || length % 4 != 0) {
            error = "the capture holds a block of a bad length at byte " + std::to_string(at);
            return false;
        }
        if (length > size - at) {
            error = "the capture is cut short in a block at byte " + std::to_string(at);
            return false;
        }
        const std::uint8_t* body = data + at + 8;
        const std::size_t bodySize = length - 12;
        if (type == kBlockInterface && bodySize >= 8) {
            links.push_back(Le16(body, swap));
            std::uint64_t unit = 1000000;
            for (std::size_t o = 8; o + 4 <= bodySize;) {
                const std::uint16_t code = Le16(body + o, swap), len = Le16(body + o + 2, swap);
                if (code == 0 || o + 4 + len > bodySize) break;
                if (code == 9 && len >= 1) {
                    const std::uint8_t r = body[o + 4];
                    unit = 1;
                    for (int i = 0; i < (r & 0x7f) && unit < (1ull << 62) / 10; ++i) unit *= (r & 0x80) ? 2 : 10;
                }
                o += 4 + ((len + 3u) & ~3u);
            }
            units.push_back(unit);
        } else if (type == kBlockPacket && bodySize >= 20) {
            const std::uint32_t iface = Le32(body, swap);
            const std::uint64_t stamp = static_cast<std::uint64_t>(Le32(body + 4, swap)) << 32 | Le32(body + 8, swap);
            const std::uint32_t caught = Le32(body + 12, swap);
            if (iface >= links.size() || caught > bodySize - 20) {
                error = "the capture holds a packet of no interface or of a bad length at byte " + std::to_string(at);
                return false;
            }
            const std::uint64_t unit = units[iface];
            const std::uint64_t us = unit == 1000000 ? stamp
                                     : unit > 1000000 ? stamp / (unit / 1000000)
                                                      : stamp * (1000000 / unit);
            reader.Frame(links[iface], body + 20, caught, us);
        } else if (type == kBlockSimplePacket && bodySize >= 4 && !links.empty()) {
            const std::uint32_t original = Le32(body, swap);
            reader.Frame(links[0], body + 4, std::min<std::size_t>(original, bodySize - 4), 0);
        }
        at += length;
    }
    reader.Done(capture);
    return true;
}

bool ReadCapture(const std::string& path, Capture& capture, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = "cannot open " + path;
        return false;
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[1 << 16];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        error = "cannot read " + path;
        return false;
    }
    return ReadCaptureBytes(bytes.data(), bytes.size(), capture, error);
}

}  // namespace zr::wire

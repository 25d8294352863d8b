#include "replay.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common.h"
#include "server.h"

namespace zrs {
namespace {

using zr::wire::Capture;
using zr::wire::Conversation;
using zr::wire::Exchange;
using zr::wire::kHeaderSize;
using zr::wire::Message;
using zr::wire::MessageHeader;
using zr::wire::Opcode;

constexpr std::int32_t Op(Opcode o) { return static_cast<std::int32_t>(o); }

// The header words a replay compares; the others (the client address, the
// reserved bytes, the connection and client ids) are the connection's own.
struct Word {
    const char* name;
    std::size_t offset;
};
constexpr Word kComparedWords[] = {
    {"length", offsetof(MessageHeader, length)},     {"opcode", offsetof(MessageHeader, opcode)},
    {"status", offsetof(MessageHeader, status)},     {"param1", offsetof(MessageHeader, param1)},
    {"param2", offsetof(MessageHeader, param2)},     {"param3", offsetof(MessageHeader, param3)},
    {"dataLength", offsetof(MessageHeader, dataLength)},
};

std::int32_t WordAt(const std::uint8_t* header, std::size_t offset) {
    std::int32_t v;
    std::memcpy(&v, header + offset, sizeof v);
    return v;
}

// A payload with what the comparison leaves out taken away: the address a
// block login names (the client now connects elsewhere), the ids of a status
// record, and the password where the capture holds it masked (cut out of a
// string login, blanked in a block login). `cutAt`/`cut` say what was cut,
// so that an offset can be given in the payload as it came.
struct Normalized {
    std::vector<std::uint8_t> bytes;
    std::size_t cutAt = SIZE_MAX;
    std::size_t cut = 0;
};

Normalized Normalize(const MessageHeader& h, const std::uint8_t* payload, std::size_t size, bool passwordsMasked) {
    Normalized n;
    n.bytes.assign(payload, payload + size);
    auto blank = [&](std::size_t at, std::size_t width) {
        if (at < n.bytes.size()) std::fill_n(n.bytes.begin() + at, std::min(width, n.bytes.size() - at), 0);
    };
    if (h.opcode == Op(Opcode::BlockLogin)) {
        blank(offsetof(UserParams, serverAddress), sizeof(UserParams::serverAddress));
        if (passwordsMasked) blank(offsetof(UserParams, login3), sizeof(UserParams::login3));
    } else if (h.opcode == Op(Opcode::SetUserInfo)) {
        blank(offsetof(StatusRecord, clientId), sizeof(StatusRecord::clientId) + sizeof(StatusRecord::connectionId));
    } else if (h.opcode == Op(Opcode::StringLogin) && passwordsMasked) {
        std::size_t at = 0, length = 0;
        if (zr::wire::FindPassword(h, payload, size, at, length) && length > 0) {
            n.bytes.erase(n.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          n.bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
            n.cutAt = at;
            n.cut = length;
        }
    }
    return n;
}

std::string Hex(std::uint8_t b) {
    static const char digits[] = "0123456789abcdef";
    return std::string("0x") + digits[b >> 4] + digits[b & 15];
}

std::uint64_t NowUs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Reads up to `size` bytes; fewer only when the peer closed or failed.
std::size_t ReadFull(int fd, std::uint8_t* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd, data + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One whole message from `fd` into `out`, header first; false when the peer
// closed (or sent a header that frames nothing) before it was whole.
bool ReadMessage(int fd, std::vector<std::uint8_t>& out) {
    out.resize(kHeaderSize);
    if (ReadFull(fd, out.data(), kHeaderSize) != kHeaderSize) return false;
    std::uint32_t length;
    std::memcpy(&length, out.data(), sizeof length);
    if (length < kHeaderSize || length > kMaxMessage) return false;
    out.resize(length);
    return ReadFull(fd, out.data() + kHeaderSize, length - kHeaderSize) == length - kHeaderSize;
}

Message ToMessage(std::vector<std::uint8_t> bytes, std::uint64_t timeUs) {
    Message m;
    std::memcpy(&m.header, bytes.data(), std::min<std::size_t>(bytes.size(), kHeaderSize));
    m.size = bytes.size();
    m.bytes = std::move(bytes);
    m.firstUs = m.lastUs = timeUs;
    m.complete = true;
    return m;
}

int ConnectTo(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

class Replayer {
public:
    Replayer(const ReplayConfig& config, Capture capture)
        : config_(config), capture_(std::move(capture)), learned_(capture_) {}

    // Serves one accepted connection until it closes, then closes it.
    void Serve(int fd, std::size_t connection);
    // Takes an accepted socket in; false once stopping.
    bool Adopt(int fd);
    // Wakes every connection still served: each ends as its client closed.
    void Stop();

private:
    void Report(const std::string& line) {
        std::lock_guard<std::mutex> hold(mutex_);
        std::cerr << "zurireziz-server: replay: " << line << std::endl;
    }
    // Keeps what a connection was served in the learned capture and writes it
    // anew beside the original.
    void Learn(std::size_t connection, const Conversation* recorded, Conversation served);

    const ReplayConfig& config_;
    const Capture capture_;
    std::mutex mutex_;
    Capture learned_;
    std::mutex socketsMutex_;
    std::set<int> sockets_;  // the connections being served
    bool stopping_ = false;
};

bool Replayer::Adopt(int fd) {
    std::lock_guard<std::mutex> hold(socketsMutex_);
    if (stopping_) return false;
    sockets_.insert(fd);
    return true;
}

void Replayer::Stop() {
    std::lock_guard<std::mutex> hold(socketsMutex_);
    stopping_ = true;
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
}

void Replayer::Serve(int fd, std::size_t connection) {
    const Conversation* recorded =
        connection < capture_.conversations.size() ? &capture_.conversations[connection] : nullptr;
    const std::string name = "conversation " + std::to_string(connection + 1);
    if (!recorded && config_.learnHost.empty()) {
        Report("connection " + std::to_string(connection + 1) + ": the capture holds no further conversation");
    }
    int upstream = -1;
    if (!config_.learnHost.empty()) {
        // Every request goes to the server as well, so that its state stays in
        // step with what the client has done when a request must be learned.
        upstream = ConnectTo(config_.learnHost, config_.learnPort);
        if (upstream < 0) {
            Report(name + ": cannot connect to " + config_.learnHost + ":" + std::to_string(config_.learnPort));
            return;
        }
    }
    Conversation served;
    served.firstUs = NowUs();
    bool learnedAny = false;
    std::size_t next = 0;  // the recorded exchange the next request is held to
    std::vector<std::uint8_t> request, answer;
    while (ReadMessage(fd, request)) {
        const std::uint64_t at = NowUs();
        bool haveAnswer = false;
        if (upstream >= 0) {
            haveAnswer = WriteAll(upstream, request.data(), request.size()) && ReadMessage(upstream, answer);
            if (!haveAnswer) answer.clear();
        }
        // Exchanges the recorded server began without a request are skipped.
        while (recorded && next < recorded->exchanges.size() && recorded->exchanges[next].request.size == 0) ++next;
        const Exchange* expected = recorded && next < recorded->exchanges.size() ? &recorded->exchanges[next] : nullptr;
        std::string difference = expected ? CompareRequest(expected->request, request.data(), request.size(),
                                                           capture_.passwordsMasked)
                                          : std::string("the conversation holds no further exchange");
        if (difference.empty()) {
            ++next;
            served.exchanges.push_back(*expected);
            const Message& reply = expected->reply;
            if (!reply.bytes.empty() && !WriteAll(fd, reply.bytes.data(), reply.bytes.size())) break;
            // The recorded server closed here: so does this one.
            if (!reply.complete || reply.bytes.empty()) break;
            continue;
        }
        const char* opName = zr::wire::OpcodeName(WordAt(request.data(), offsetof(MessageHeader, opcode)));
        const std::string where = name + ", exchange " + std::to_string(served.exchanges.size() + 1) + " (" +
                                  (opName ? opName : "unknown opcode") + ")";
        if (upstream >= 0) {
            if (!haveAnswer) {
                Report(where + ": the server at " + config_.learnHost + " gave no reply");
                break;
            }
            Report(where + ": learned (" + difference + ")");
            // A changed call takes its recorded one's place; another call is
            // taken as inserted, and the recording waits for the next request.
            if (expected && expected->request.header.opcode ==
                                WordAt(request.data(), offsetof(MessageHeader, opcode))) {
                ++next;
            }
            learnedAny = true;
            served.exchanges.push_back({ToMessage(request, at), ToMessage(answer, NowUs())});
            if (!WriteAll(fd, answer.data(), answer.size())) break;
            continue;
        }
        Report(where + ": " + difference);
        if (expected) ++next;  // the connection stays in step with the recording
        if (config_.strict) break;
        MessageHeader h;
        std::memcpy(&h, request.data(), sizeof h);
        h.length = kHeaderSize;
        h.status = ServerReplayMismatch;
        h.dataLength = 0;
        if (!WriteAll(fd, reinterpret_cast<const std::uint8_t*>(&h), sizeof h)) break;
    }
    if (upstream >= 0) ::close(upstream);
    {
        std::lock_guard<std::mutex> hold(socketsMutex_);
        sockets_.erase(fd);
        ::close(fd);
    }
    if (learnedAny) {
        served.lastUs = NowUs();
        // What the recording holds past the last request served stays there.
        if (recorded) {
            served.exchanges.insert(served.exchanges.end(),
                                    recorded->exchanges.begin() + static_cast<std::ptrdiff_t>(
                                                                      std::min(next, recorded->exchanges.size())),
                                    recorded->exchanges.end());
        }
        Learn(connection, recorded, std::move(served));
    }
}

void Replayer::Learn(std::size_t connection, const Conversation* recorded, Conversation served) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (recorded) {
        served.index = recorded->index;
        learned_.conversations[connection] = std::move(served);
    } else {
        served.index = static_cast<std::uint32_t>(learned_.conversations.size());
        learned_.conversations.push_back(std::move(served));
    }
    // Written to a new name and moved over the last one, so that the learned
    // capture on disk is whole at every moment.
    const std::string path = config_.capturePath + ".learned.pcapng";
    std::string error;
    if (!zr::wire::WriteCapture(path + ".new", learned_, !capture_.passwordsMasked, error) ||
        std::rename((path + ".new").c_str(), path.c_str()) != 0) {
        std::cerr << "zurireziz-server: replay: cannot write " << path << ": " << error << std::endl;
        std::remove((path + ".new").c_str());
    }
}

}  // namespace

std::string CompareRequest(const Message& recorded, const std::uint8_t* received, std::size_t size,
                           bool passwordsMasked) {
    if (!recorded.complete || recorded.bytes.size() < kHeaderSize) return "the recorded request is incomplete";
    if (size < kHeaderSize) return "the request is shorter than a header";
    MessageHeader got;
    std::memcpy(&got, received, sizeof got);
    const Normalized want = Normalize(recorded.header, recorded.Payload(), recorded.PayloadKept(), passwordsMasked);
    const Normalized have = Normalize(got, received + kHeaderSize, size - kHeaderSize, passwordsMasked);
    // A masked password may differ in length: so may the words that count it.
    const bool lengthsFree = want.cut > 0 || have.cut > 0;
    for (const Word& w : kComparedWords) {
        if (lengthsFree && (w.offset == offsetof(MessageHeader, length) ||
                            w.offset == offsetof(MessageHeader, dataLength))) {
            continue;
        }
        const std::int32_t a = WordAt(recorded.bytes.data(), w.offset), b = WordAt(received, w.offset);
        if (a != b) {
            return std::string(w.name) + ": recorded " +
                   (w.offset == 0 ? std::to_string(static_cast<std::uint32_t>(a)) : std::to_string(a)) +
                   ", received " + (w.offset == 0 ? std::to_string(static_cast<std::uint32_t>(b)) : std::to_string(b));
        }
    }
    const auto mismatch = std::mismatch(want.bytes.begin(), want.bytes.end(), have.bytes.begin(), have.bytes.end());
    if (mismatch.first == want.bytes.end() && mismatch.second == have.bytes.end()) return {};
    std::size_t offset = static_cast<std::size_t>(mismatch.second - have.bytes.begin());
    if (offset >= have.cutAt) offset += have.cut;
    if (mismatch.first == want.bytes.end() || mismatch.second == have.bytes.end()) {
        return "payload size: recorded " + std::to_string(recorded.PayloadKept()) + ", received " +
               std::to_string(size - kHeaderSize) + " (the first " + std::to_string(offset) + " bytes alike)";
    }
    return "payload byte " + std::to_string(offset) + ": recorded " + Hex(*mismatch.first) + ", received " +
           Hex(*mismatch.second);
}

int RunReplay(const ReplayConfig& config, int signalFd) {
    Capture capture;
    std::string error;
    if (!zr::wire::ReadCapture(config.capturePath, capture, error)) {
        std::cerr << "zurireziz-server: " << config.capturePath << ": " << error << "\n";
        return 2;
    }
    if (capture.conversations.empty()) {
        std::cerr << "zurireziz-server: " << config.capturePath << ": the capture holds no conversation\n";
        return 2;
    }
    for (const Conversation& c : capture.conversations) {
        if (c.gap) {
            std::cerr << "zurireziz-server: " << config.capturePath << ": conversation " << c.index + 1
                      << " misses bytes of its stream, so it cannot be replayed\n";
            return 2;
        }
    }
    if (capture.passwordsMasked) {
        std::cerr << "zurireziz-server: replay: the capture holds the login passwords masked, so any password is "
                     "taken (a capture made with --keep-secrets checks them)\n";
    }
    std::string bound;
    int listener = -1;
    try {
        listener = OpenListener(config.host, config.port, bound);
    } catch (const std::exception& e) {
        std::cerr << "zurireziz-server: " << e.what() << "\n";
        return 2;
    }
    std::cerr << "zurireziz-server: replay: " << capture.conversations.size() << " conversation(s) from "
              << config.capturePath << "\n";
    Replayer replayer(config, std::move(capture));
    std::cout << "listening " << bound << std::endl;

    std::vector<std::thread> connections;
    std::size_t accepted = 0;
    pollfd fds[2] = {{listener, POLLIN, 0}, {signalFd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) break;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 || !replayer.Adopt(fd)) continue;
        connections.emplace_back([&replayer, fd, n = accepted] { replayer.Serve(fd, n); });
        ++accepted;
    }
    ::close(listener);
    replayer.Stop();
    for (std::thread& t : connections) t.join();
    return 0;
}

}  // namespace zrs

// zrz proxy: sits between an application and a server, forwards every byte
// unchanged, prints one line per exchange, writes a capture, and on request
// breaks chosen exchanges on purpose. POSIX sockets and threads: Linux only.
#include "exchanges.h"

#ifdef _WIN32

#include <cstdio>

namespace zrz {
// Returns 2, the same status the Linux build gives for a usage error.
int ProxyCommand(const std::vector<std::string>&, bool) {
    std::fprintf(stderr, "zrz: proxy is not available on Windows; run the Linux zrz\n");
    return 2;
}
}  // namespace zrz

#else

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "zurireziz.h"

namespace zrz {
namespace {

using zr::wire::kHeaderSize;
using zr::wire::Message;
using zr::wire::MessageHeader;
using zr::wire::Side;

constexpr char kProxyUsage[] = R"(usage: zrz proxy --listen ADDR --to ADDR [--capture FILE] [--keep-secrets]
                 [--quiet] [--json] [--spin US] [faults]

  --spin US               after a request, wait awake up to US microseconds
                          (0 to 1000; default 50, 0: never) for its reply

faults (each at most once), on the exchanges the selectors choose:
  --latency MS[:JITTER]   wait before each matching reply (--upstream: request)
  --bandwidth KIB_PER_S   matching messages at that rate, per direction
  --cut reply:OFFSET | request:OFFSET   forward OFFSET bytes of the matching
                          message (or "end": all of it) and close both sides
  --reset                 close with a TCP reset (alone: instead of the reply)
  --stall                 never send the matching reply; keep the connection
  --status CODE           the matching reply with its status word replaced
  --drop-payload          the matching reply without its payload
  --refuse N              close the first N connections as soon as accepted
selectors:
  --match OPCODE|NAME     (repeatable) exchanges of these entry points
  --nth N                 the Nth matching exchange of each connection
  --every N               every Nth matching exchange
  --probability P         each matching exchange with probability P
  --seed S                the seed for --probability (the same faults again))";

// Thrown by the option and address parsers and caught in ProxyCommand, which prints the usage and
// returns 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Wall-clock time, for the timestamps in captures and lines. It can jump when the clock is set, so
// durations use SteadyUs instead.
std::uint64_t NowUs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}
std::int64_t SteadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long long Whole(const std::string& text, const char* what, long long low, long long high) {
    char* end = nullptr;
    // strtoll sets errno only on overflow and never clears it, so an old value would look like a
    // failure here. The test for an empty text is needed because *end is then zero as well.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end || errno || value < low || value > high) {
        throw UsageError(std::string(what) + " must be a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ": " + text);
    }
    return value;
}

struct Options {
    std::string listen, to, capture;
    bool keepSecrets = false, quiet = false, json = false;
    long long spinUs = 50;  // how long a link waits awake for a reply
    // Selectors.
    std::set<std::int32_t> match;
    long long nth = 0, every = 0;
    double probability = -1;
    std::uint64_t seed = 0;
    // Faults.
    long long latencyMs = -1, jitterMs = 0;
    bool upstream = false;
    long long bandwidth = 0;  // bytes per second
    int cutSide = -1;         // 0 request, 1 reply
    long long cutOffset = -1; // -1: at the end
    bool reset = false, stall = false, status = false, dropPayload = false;
    std::int32_t statusCode = 0;
    long long refuse = 0;

    // Tests latencyMs against -1 rather than zero, so --latency 0 still counts as a fault.
    // --upstream is no fault by itself; it only moves the latency to the requests.
    bool AnyFault() const {
        return latencyMs >= 0 || bandwidth > 0 || cutSide >= 0 || reset || stall || status || dropPayload ||
               refuse > 0;
    }
    bool AnySelector() const { return !match.empty() || nth || every || probability >= 0; }
};

// Tries the known names first and otherwise reads a number, so an opcode without a name can still
// be chosen by its value.
std::int32_t OpcodeOf(const std::string& text) {
    for (std::int32_t op = 1; op < 256; ++op) {
        const char* name = zr::wire::OpcodeName(op);
        if (name && text == name) return op;
    }
    return static_cast<std::int32_t>(Whole(text, "--match", 0, 0x7fffffff));
}

// Starts at args[1]; args[0] is skipped. Each option is checked as it is read, and the
// combinations only after the loop, so the order of the arguments does not matter.
Options ParseOptions(const std::vector<std::string>& args, bool json) {
    Options o;
    o.json = json;
    std::set<std::string> given;
    static const std::set<std::string> kOnce = {"--listen",  "--to",       "--capture", "--nth",    "--every",
                                                "--probability", "--seed", "--latency", "--bandwidth", "--cut",
                                                "--reset",   "--stall",    "--status",  "--drop-payload",
                                                "--refuse",  "--upstream", "--spin"};
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Advances i past the value, so it must be called exactly once per option. The reference
        // points into args and stays valid after i moves on.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
            return args[++i];
        };
        if (kOnce.count(a) && !given.insert(a).second) throw UsageError(a + " given twice");
        if (a == "--listen") {
            o.listen = value();
        } else if (a == "--to") {
            o.to = value();
        } else if (a == "--capture") {
            o.capture = value();
        } else if (a == "--keep-secrets") {
            o.keepSecrets = true;
        } else if (a == "--spin") {
            o.spinUs = Whole(value(), "--spin", 0, 1000);
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--match") {
            o.match.insert(OpcodeOf(value()));
        } else if (a == "--nth") {
            o.nth = Whole(value(), "--nth", 1, 1LL << 40);
        } else if (a == "--every") {
            o.every = Whole(value(), "--every", 1, 1LL << 40);
        } else if (a == "--probability") {
            const std::string& v = value();
            char* end = nullptr;
            o.probability = std::strtod(v.c_str(), &end);
            if (v.empty() || *end || !(o.probability >= 0 && o.probability <= 1)) {
                throw UsageError("--probability must be a number from 0 to 1: " + v);
            }
        } else if (a == "--seed") {
            o.seed = static_cast<std::uint64_t>(Whole(value(), "--seed", 0, 0x7fffffffffffffffLL));
        } else if (a == "--latency") {
            const std::string& v = value();
            const std::size_t colon = v.find(':');
            // Without a colon substr takes the whole text, as npos means up to the end. 100:20
            // gives latencyMs 100 and jitterMs 20.
            o.latencyMs = Whole(v.substr(0, colon), "--latency", 0, 3600000);
            if (colon != std::string::npos) o.jitterMs = Whole(v.substr(colon + 1), "the jitter", 0, 3600000);
        } else if (a == "--upstream") {
            o.upstream = true;
        } else if (a == "--bandwidth") {
            o.bandwidth = Whole(value(), "--bandwidth", 1, 1LL << 30) * 1024;
        } else if (a == "--cut") {
            const std::string& v = value();
            const std::size_t colon = v.find(':');
            const std::string side = v.substr(0, colon);
            if ((side != "reply" && side != "request") || colon == std::string::npos) {
                throw UsageError("--cut takes reply:OFFSET or request:OFFSET (OFFSET a number or end): " + v);
            }
            o.cutSide = side == "reply" ? 1 : 0;
            const std::string at = v.substr(colon + 1);
            o.cutOffset = at == "end" ? -1 : Whole(at, "the cut's offset", 0, 0xffffffffLL);
        } else if (a == "--reset") {
            o.reset = true;
        } else if (a == "--stall") {
            o.stall = true;
        } else if (a == "--status") {
            o.status = true;
            o.statusCode = static_cast<std::int32_t>(Whole(value(), "--status", INT32_MIN, INT32_MAX));
        } else if (a == "--drop-payload") {
            o.dropPayload = true;
        } else if (a == "--refuse") {
            o.refuse = Whole(value(), "--refuse", 1, 1LL << 40);
        } else {
            throw UsageError("proxy: unknown argument " + a);
        }
    }
    if (o.listen.empty()) throw UsageError("proxy: --listen ADDR missing");
    if (o.to.empty()) throw UsageError("proxy: --to ADDR missing");
    if (o.AnySelector() && !o.AnyFault()) throw UsageError("proxy: a selector without a fault");
    if (given.count("--seed") && o.probability < 0) throw UsageError("proxy: --seed without --probability");
    if (o.upstream && o.latencyMs < 0) throw UsageError("proxy: --upstream without --latency");
    // The bools add up as integers. --cut and --reset count as one, because --reset can set how a
    // cut closes; --status, --latency and --bandwidth may go with any of them.
    if (o.stall + (o.cutSide >= 0 || o.reset) + o.dropPayload > 1) {
        throw UsageError("proxy: --stall, --cut/--reset and --drop-payload exclude each other");
    }
    return o;
}

// host:port, [v6]:port
struct Address {
    std::string host, port;
};
// [::1]:7000 gives host ::1 and port 7000. Without brackets the last colon separates the port, and
// an empty host, as in :7000, means the IPv4 loopback address.
Address SplitAddress(const std::string& text) {
    Address a;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            throw UsageError("an address is host:port or [v6]:port: " + text);
        }
        a.host = text.substr(1, close - 1);
        a.port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) throw UsageError("an address is host:port or [v6]:port: " + text);
        a.host = text.substr(0, colon);
        a.port = text.substr(colon + 1);
    }
    // Called only for its range check. Port 0 is allowed, and for --listen it lets the system pick
    // a free one, which Listen reports back.
    Whole(a.port, "the port", 0, 65535);
    if (a.host.empty()) a.host = "127.0.0.1";
    return a;
}

// Any family other than AF_INET is read as IPv6, and its address is put in brackets to keep its
// colons apart from the port's.
std::string Endpoint(const sockaddr_storage& s) {
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (s.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&s);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        port = ntohs(v4->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&s);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

// --- Shared state ---------------------------------------------------------------------

struct Shared {
    Options options;
    Address upstream;
    int stopRead = -1;  // readable (hung up) once the proxy stops
    std::mutex outputLock;
    std::mutex captureLock;
    zr::wire::CaptureWriter capture;
    // Links waiting awake for a reply, and how many may at once.
    std::atomic<int> spinning{0};
    // Set once before the first link starts, so links read it without a lock.
    int spinners = 1;

    // The lock keeps lines of different links from mixing, and the flush lets a reader at the
    // other end of a pipe see each line at once. With --quiet, refusals and failed connections are
    // not printed either.
    void Print(const std::string& line) {
        if (options.quiet) return;
        std::lock_guard<std::mutex> hold(outputLock);
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    void Capture(std::uint32_t id, Side side, const std::uint8_t* data, std::size_t size, std::uint64_t us) {
        // Read without the lock, which works because the capture is opened before the first link
        // starts and closed after the last one is joined.
        if (!capture.IsOpen()) return;
        std::lock_guard<std::mutex> hold(captureLock);
        capture.Data(id, side, data, size, us);
    }
};

int g_stopWrite = -1;
// Only writes a byte to a pipe, since few calls are allowed in a signal handler. The accept loop
// polls the other end and does the actual stopping.
void OnSignal(int) {
    if (g_stopWrite >= 0) {
        const char c = 's';
        (void)!write(g_stopWrite, &c, 1);
    }
}

// Waits up to `ms` milliseconds; false when the proxy stops meanwhile.
bool Wait(const Shared& shared, long long ms) {
    if (ms <= 0) return true;
    pollfd p = {shared.stopRead, POLLIN, 0};
    // Zero means the time ran out. Any other result, including an interrupted poll, counts as a
    // stop, and callers then close the link.
    return poll(&p, 1, static_cast<int>(ms)) == 0;
}

// Tries the resolved addresses in order and returns the first that connects, or -1 with the last
// connect error. The caller owns the returned descriptor.
int ConnectTo(const Address& to, std::string& error) {
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(to.host.c_str(), to.port.c_str(), &hints, &found);
    if (rc != 0) {
        error = gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
        error = std::strerror(errno);
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

// Turns off Nagle's algorithm, which could hold small messages back and add delay of the proxy's
// own to each exchange.
void NoDelay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A small deterministic generator for --probability.
struct Random {
    std::uint64_t state;
    // Advances the state and mixes it into 64 bits. The same starting state gives the same
    // sequence.
    double Next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        // Keeps the top 53 bits and divides by 2 to the 53rd, so the result is at least 0 and
        // below 1. Hence a probability of 0 chooses nothing and 1 chooses everything.
        return static_cast<double>(z >> 11) / 9007199254740992.0;
    }
};

// --- One proxied connection --------------------------------------------------------

class Link {
public:
    // The generator starts from the seed and the connection's number, so each connection has a
    // sequence of its own that does not depend on how the threads interleave. The link takes over
    // the client socket, and Run closes it.
    Link(Shared& shared, std::uint32_t number, int client, std::string clientName)
        : s_(shared), o_(shared.options), number_(number), random_{shared.options.seed * 1000003u + number} {
        fd_[0] = client;
        clientName_ = std::move(clientName);
    }

    void Run();

private:
    // What the proxy decided for one exchange, and the request as it came.
    struct Pending {
        // Decided in OnHeader when the request's header is whole; the reply at the front of the
        // queue takes over the decision.
        bool selected = false;
        std::string fault;
        Message request;
        std::int64_t sentUs = 0;  // steady clock, when the request's last byte went on
    };
    // Where one direction stands in its current message.
    struct Direction {
        // Filled piecemeal across reads. The copy may be changed by a fault before it goes on,
        // while Message shown keeps the bytes as they came.
        std::uint8_t header[kHeaderSize];
        std::size_t have = 0;          // header bytes
        std::uint64_t at = 0;          // bytes of the current message seen
        // The message's length from its header, raised to kHeaderSize if smaller.
        std::uint64_t announced = 0;
        bool selected = false;         // the current message's exchange is chosen
        std::uint64_t cutAt = UINT64_MAX;  // close after this many bytes of it
        bool dropping = false;         // its payload is not forwarded
        // Set by --stall and not cleared for later messages; they are still read and counted, but
        // not forwarded.
        bool stalled = false;          // nothing more goes on
        bool ended = false;            // its source closed
        Message shown;                 // the current message, for the line
        std::uint64_t lastTimeUs = 0;
    };

    void Pump(int d, const std::uint8_t* data, std::size_t size, std::uint64_t nowUs);
    void OnHeader(int d, std::vector<std::uint8_t>& out);
    void OnMessage(int d);
    void FinishMessage(int d);
    void Emit(int d, std::vector<std::uint8_t>& out);
    bool Splice(int d);
    bool Read(int d, std::vector<std::uint8_t>& buffer);
    void TakeIn(int d, std::vector<std::uint8_t>& buffer, ssize_t n);
    void AwaitReply(std::vector<std::uint8_t>& buffer);
    void Send(int d, const std::uint8_t* data, std::size_t size);
    void SendAfter(int d, std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size);
    void Close(bool reset, int first);
    void ReportLeftovers();
    void Line(Pending* p, Message* reply, const std::string& note);

    Shared& s_;
    const Options& o_;
    std::uint32_t number_;
    std::uint32_t captureId_ = 0;
    Random random_;
    int fd_[2] = {-1, -1};
    std::string clientName_;
    // Index 0 is client to server and 1 is server to client; fd_ has the same order, so direction
    // d reads fd_[d] and sends to fd_[1 - d].
    Direction dir_[2];
    // A member rather than a local so that its memory is reused. Pump clears it at the start and
    // empties it on its way out unless the link is closing.
    std::vector<std::uint8_t> out_;  // header bytes on their way
    int pipe_[2] = {-1, -1};         // for payloads that pass through the kernel alone
    // Requests in the order they came, each waiting for its reply. Replies carry no match of their
    // own here: the next one belongs to the front entry.
    std::deque<Pending> pending_;
    // Matching requests seen on this connection, for --nth and --every.
    long long matched_ = 0;
    // After a spin that caught nothing the link skips the next 1, 2, 4, ...
    // up to 64 exchanges' spins; one that catches its reply ends that.
    int spinSkip_ = 0, spinBackoff_ = 0;
    bool closing_ = false;
    bool resetting_ = false;
    int closedFirst_ = 0;
};

// Sends everything or sets closing_; there is no error return, so callers check that flag. The
// socket blocks, which holds the source back while the receiver is slow.
void Link::Send(int d, const std::uint8_t* data, std::size_t size) {
    const int to = fd_[1 - d];
    std::size_t at = 0;
    const bool paced = o_.bandwidth > 0 && dir_[d].selected;
    while (at < size && !closing_) {
        std::size_t n = size - at;
        // A twentieth of a second's worth at a time. At 100 KiB/s that is 5120 bytes followed by a
        // wait of 5120 * 1000 / 102400 = 50 ms, so the rate is spread evenly rather than sent in
        // one burst.
        if (paced) n = std::min<std::size_t>(n, static_cast<std::size_t>(std::max<long long>(o_.bandwidth / 20, 1)));
        const ssize_t sent = send(to, data + at, n, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            closing_ = true;
            break;
        }
        at += static_cast<std::size_t>(sent);
        if (paced && !Wait(s_, static_cast<long long>(sent) * 1000 / o_.bandwidth)) closing_ = true;
    }
}

// The header bytes held in `out`, then `size` bytes of payload, in one call
// where they can go together.
void Link::SendAfter(int d, std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size) {
    // A paced message must go through Send, which is where the rate is kept; sendmsg here would
    // push it out at once.
    if (out.empty() || (o_.bandwidth > 0 && dir_[d].selected)) {
        Emit(d, out);
        Send(d, data, size);
        return;
    }
    iovec parts[2] = {{out.data(), out.size()}, {const_cast<std::uint8_t*>(data), size}};
    msghdr m = {};
    m.msg_iov = parts;
    m.msg_iovlen = 2;
    const ssize_t sent = sendmsg(fd_[1 - d], &m, MSG_NOSIGNAL);
    if (sent < 0 && errno != EINTR) {
        closing_ = true;
        return;
    }
    // What a short send left goes on the ordinary way.
    std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    if (done < out.size()) Send(d, out.data() + done, out.size() - done);
    // From here on done counts payload bytes. With 100 header and 1000 payload bytes, a send of
    // 300 leaves done at 200, and Send gets the last 800.
    done = done > out.size() ? done - out.size() : 0;
    out.clear();
    if (done < size) Send(d, data + done, size - done);
}

// The long middle of a payload that goes on unchanged and unrecorded moves
// from socket to socket inside the kernel: false when the bytes must be seen.
bool Link::Splice(int d) {
    constexpr std::uint64_t kWorthIt = 256 * 1024;
    Direction& dir = dir_[d];
    // Each condition is a reason to look at the bytes: a capture records them, a fault changes,
    // paces or counts them, and the line needs the header and the first 64 payload bytes. Short
    // remainders are not worth the extra calls.
    if (s_.capture.IsOpen() || dir.have < kHeaderSize || dir.dropping || dir.stalled || dir.cutAt != UINT64_MAX ||
        (o_.bandwidth > 0 && dir.selected) || dir.shown.bytes.size() < kHeaderSize + 64 ||
        dir.announced - dir.at < kWorthIt) {
        return false;
    }
    if (pipe_[0] < 0) {
        if (pipe2(pipe_, O_CLOEXEC) != 0) {
            pipe_[0] = pipe_[1] = -1;
            return false;
        }
        // Asks for a 1 MiB pipe to move more per call. The result is not checked, because a
        // smaller pipe only makes splice return less.
        fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20);
    }
    // Leave the message's last bytes to the ordinary path, which ends it.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(dir.announced - dir.at - 1, 1 << 20));
    const ssize_t got = splice(fd_[d], nullptr, pipe_[1], nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (got <= 0) return false;  // the ordinary receive sees what happened
    std::size_t left = static_cast<std::size_t>(got);
    while (left > 0) {
        // The pipe must be emptied completely before returning, or its bytes would later follow
        // data sent the ordinary way. If that fails, the link closes.
        const ssize_t put = splice(pipe_[0], nullptr, fd_[1 - d], nullptr, left, SPLICE_F_MOVE | SPLICE_F_MORE);
        if (put <= 0) {
            closing_ = true;
            break;
        }
        left -= static_cast<std::size_t>(put);
    }
    // Does the bookkeeping Pump does for a payload. No message can end here, because one byte was
    // left over.
    dir.at += static_cast<std::uint64_t>(got);
    dir.shown.size += static_cast<std::uint64_t>(got);
    dir.shown.lastUs = NowUs();
    return true;
}

void Link::Emit(int d, std::vector<std::uint8_t>& out) {
    if (out.empty()) return;
    Send(d, out.data(), out.size());
    out.clear();
}

// Runs once a message's header is whole and before any of it is forwarded. For a request it queues
// a Pending and decides whether the faults apply; for a reply it takes that decision from the
// front of the queue. Then it sets the fault state that Pump acts on.
void Link::OnHeader(int d, std::vector<std::uint8_t>& out) {
    Direction& dir = dir_[d];
    MessageHeader h;
    std::memcpy(&h, dir.header, sizeof h);
    // A length below the header's would otherwise end the message before the bytes already taken.
    // Raised this way, such a message ends right after its header and is reported as malformed.
    dir.announced = h.length < kHeaderSize ? kHeaderSize : h.length;
    dir.cutAt = UINT64_MAX;
    dir.dropping = false;
    Pending* p = nullptr;
    if (d == 0) {
        pending_.emplace_back();
        p = &pending_.back();
        const bool matches = o_.match.empty() || o_.match.count(h.opcode);
        if (matches && o_.AnyFault()) {
            ++matched_;
            bool chosen = true;
            // The selectors combine: an exchange is chosen only if it passes each one given. With
            // --every 3 these are the matching exchanges 3, 6, 9 and so on. --nth and --every are
            // tested first, but the random draw is made either way.
            if (o_.nth && matched_ != o_.nth) chosen = false;
            if (o_.every && matched_ % o_.every != 0) chosen = false;
            if (o_.probability >= 0 && !(random_.Next() < o_.probability)) chosen = false;
            p->selected = chosen;
        }
    } else {
        if (!pending_.empty()) p = &pending_.front();
    }
    dir.selected = p && p->selected;
    if (!dir.selected) return;
    std::string& fault = p->fault;
    auto add = [&fault](const std::string& what) { fault += (fault.empty() ? "" : ", ") + what; };
    // Latency first, then what changes or stops the message.
    if (o_.latencyMs >= 0 && (d == 1) != o_.upstream) {
        long long ms = o_.latencyMs;
        // Adds 0 to jitterMs inclusive: 100:20 adds the whole part of a draw times 21 and waits
        // 100 to 120 ms. These draws come from the same generator as --probability.
        if (o_.jitterMs > 0) ms += static_cast<long long>(random_.Next() * static_cast<double>(o_.jitterMs + 1));
        // Headers of earlier messages from the same read may still be held; they go out first so
        // that the wait does not delay them too.
        Emit(d, out);
        add("latency " + std::to_string(ms) + "ms");
        if (!Wait(s_, ms)) closing_ = true;
    }
    if (o_.bandwidth > 0) add("bandwidth " + std::to_string(o_.bandwidth / 1024) + "KiB/s");
    if (d == 1) {
        if (o_.status) {
            std::memcpy(dir.header + offsetof(MessageHeader, status), &o_.statusCode, sizeof o_.statusCode);
            add("status " + std::to_string(h.status) + "->" + std::to_string(o_.statusCode));
        }
        if (o_.dropPayload) {
            const std::uint32_t length = kHeaderSize;
            // The length is the header's first field, so the receiver sees a complete message
            // without payload. announced keeps the original length, so the payload is still read
            // from the source and skipped.
            std::memcpy(dir.header, &length, sizeof length);
            dir.dropping = true;
            add("drop-payload " + std::to_string(dir.announced - kHeaderSize) + " bytes");
        }
        if (o_.stall) {
            dir.stalled = true;
            add("stall");
        }
        if (o_.reset && o_.cutSide < 0) {
            // With a cut at 0, Pump forwards nothing of the reply and closes with a reset. The
            // reply's shown size becomes 0, so ReportLeftovers prints the exchange as a request
            // whose connection ended first.
            dir.cutAt = 0;
            add("reset before the reply");
        }
    }
    if (o_.cutSide == d) {
        // An offset beyond the message's end is not reached: the message passes whole and the
        // connection stays open.
        dir.cutAt = o_.cutOffset < 0 ? dir.announced : static_cast<std::uint64_t>(o_.cutOffset);
        add(std::string("cut ") + (d ? "reply" : "request") + " at " + std::to_string(dir.cutAt) +
            (o_.reset ? " with reset" : ""));
    }
}

// A message of direction d has gone by whole.
void Link::OnMessage(int d) {
    Direction& dir = dir_[d];
    dir.shown.complete = true;
    if (d == 0) {
        // The finished request belongs to the first entry that has none yet; OnHeader added that
        // entry when the request's header arrived.
        for (Pending& q : pending_) {
            if (q.request.size == 0) {
                q.request = std::move(dir.shown);
                q.sentUs = SteadyUs();
                break;
            }
        }
    } else if (!pending_.empty()) {
        // Moved out and removed before printing, so the next reply finds its own request at the
        // front.
        Pending p = std::move(pending_.front());
        pending_.pop_front();
        Line(&p, &dir.shown, dir.shown.Malformed() ? "length below the header size" : "");
    } else {
        Line(nullptr, &dir.shown, "a reply without a request");
    }
    dir.shown = Message();
}

// Resets the counters for the next header. The cut and the dropping stay set until OnHeader clears
// them.
void Link::FinishMessage(int d) {
    dir_[d].have = 0;
    dir_[d].at = 0;
    OnMessage(d);
}

// Prints one exchange. p is null for a reply without a request, and reply is null when none came;
// either pointer need only live for the call.
void Link::Line(Pending* p, Message* reply, const std::string& note) {
    ExchangeLine line;
    line.connection = number_;
    line.request = p && p->request.size ? &p->request : nullptr;
    line.reply = reply;
    line.timeUs = line.request ? line.request->firstUs : reply ? reply->firstUs : NowUs();
    // Needs both messages whole. The time runs to this line, so it includes any delay a fault
    // added to the reply.
    if (p && p->request.size && reply && reply->complete) line.roundTripUs = SteadyUs() - p->sentUs;
    if (p) line.fault = p->fault;
    line.note = note;
    if (p && p->request.Malformed()) line.note += std::string(line.note.empty() ? "" : "; ") + "request length below the header size";
    if (!o_.quiet) s_.Print(FormatLine(line, o_.json));
}

// Forwards the bytes of direction d that came in one read, acting on the
// message boundaries in them.
void Link::Pump(int d, const std::uint8_t* data, std::size_t size, std::uint64_t nowUs) {
    Direction& dir = dir_[d];
    std::vector<std::uint8_t>& out = out_;
    out.clear();
    while (size > 0 && !closing_) {
        // A size of zero marks the start of a new message, whose first byte came with this read.
        if (dir.shown.size == 0) dir.shown.firstUs = nowUs;
        dir.shown.lastUs = nowUs;
        if (dir.have < kHeaderSize) {
            const std::size_t take = std::min(size, kHeaderSize - dir.have);
            std::memcpy(dir.header + dir.have, data, take);
            dir.shown.bytes.insert(dir.shown.bytes.end(), data, data + take);
            dir.shown.size += take;
            dir.have += take;
            data += take;
            size -= take;
            if (dir.have < kHeaderSize) break;  // held until the header is whole
            std::memcpy(&dir.shown.header, dir.header, kHeaderSize);
            OnHeader(d, out);
            // The line shows the status the client gets.
            std::memcpy(&dir.shown.header.status, dir.header + offsetof(MessageHeader, status), 4);
            // Counted as seen even when a fault holds the header back, since at follows the source
            // and not what was sent.
            dir.at = kHeaderSize;
            if (closing_) break;
            if (!dir.stalled) {
                // A cut inside the header forwards only that many of its bytes; without a cut the
                // header is held in out, to go together with the first payload bytes.
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(dir.cutAt, kHeaderSize));
                out.insert(out.end(), dir.header, dir.header + n);
            }
            if (dir.cutAt <= kHeaderSize) {
                Emit(d, out);
                dir.shown.size = dir.cutAt;  // the line tells what the other side got
                if (dir.cutAt >= dir.announced) FinishMessage(d);
                Close(o_.reset, d);
                return;
            }
        } else {
            // Stops at the message's end, so a read holding several messages is split, and the
            // next round starts with the following header.
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(dir.announced - dir.at, size));
            // Only the header and up to 64 payload bytes are kept for the line; size still counts
            // all of them.
            const std::size_t keep = dir.shown.bytes.size() < kHeaderSize + 64 ? kHeaderSize + 64 - dir.shown.bytes.size() : 0;
            dir.shown.bytes.insert(dir.shown.bytes.end(), data, data + std::min(keep, take));
            dir.shown.size += take;
            std::size_t pass = take;
            // With at 100, take 1000 and a cut at 600, pass is 500: those bytes go on and the rest
            // is discarded. at is below cutAt here, because reaching it closes the link.
            if (dir.cutAt != UINT64_MAX && dir.at + take >= dir.cutAt) pass = static_cast<std::size_t>(dir.cutAt - dir.at);
            if (!dir.dropping && !dir.stalled && pass > 0) {
                // Payload bytes go on from the receive buffer itself.
                SendAfter(d, out, data, pass);
            }
            dir.at += take;
            data += take;
            size -= take;
            if (pass < take || dir.at == dir.cutAt) {
                Emit(d, out);
                dir.shown.size = std::min(dir.shown.size, dir.cutAt);
                // A cut exactly at the end still completes the message, so it gets its normal
                // line. An earlier cut leaves it in shown for ReportLeftovers.
                if (dir.cutAt >= dir.announced) FinishMessage(d);
                Close(o_.reset, d);
                return;
            }
        }
        if (dir.at >= dir.announced) FinishMessage(d);  // after a stalled reply nothing more goes on
    }
    Emit(d, out);
}

// Only records how to end; the sockets are closed in Run after the leftovers are reported. first
// is the direction whose source the capture names as having closed.
void Link::Close(bool reset, int first) {
    closing_ = true;
    resetting_ = reset;
    closedFirst_ = first;
}

// Prints what the end of the connection left unfinished: first a partial request, then a partial
// reply, then whole requests that got no reply.
void Link::ReportLeftovers() {
    for (int d = 0; d < 2; ++d) {
        Direction& dir = dir_[d];
        if (dir.shown.size == 0) continue;
        const std::string what = std::string(d ? "reply" : "request") + " cut short: " +
                                 std::to_string(dir.shown.size) + " of " +
                                 (dir.have >= kHeaderSize ? std::to_string(dir.announced) : std::string("56+")) +
                                 " bytes";
        if (dir.have < kHeaderSize) std::memcpy(&dir.shown.header, dir.header, dir.have);
        if (d == 0) {
            Pending p;
            // If the partial request's header was whole, OnHeader queued an entry for it, which is
            // last and has no request yet. It is taken over here so that the fault appears in the
            // line and the exchange is not reported again below.
            if (!pending_.empty() && pending_.back().request.size == 0) {
                p = std::move(pending_.back());
                pending_.pop_back();
            }
            p.request = std::move(dir.shown);
            Line(&p, nullptr, what);
        } else {
            Pending* p = pending_.empty() ? nullptr : &pending_.front();
            Line(p, &dir.shown, what);
            if (p) pending_.pop_front();
        }
    }
    while (!pending_.empty()) {
        Pending p = std::move(pending_.front());
        pending_.pop_front();
        if (p.request.size) Line(&p, nullptr, "the connection ended first");
    }
}

// An interrupted call counts as nothing yet, because epoll will report the socket again.
bool WouldWait(ssize_t n) { return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR); }

// Takes in what direction d's source has: false when there was nothing yet.
// Every receive is one that does not wait: a link may already have taken
// what epoll_wait() found ready (AwaitReply), and a receive that waited
// would then hold the other direction up.
bool Link::Read(int d, std::vector<std::uint8_t>& buffer) {
    if (Splice(d)) return true;
    const ssize_t n = recv(fd_[d], buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (WouldWait(n)) return false;
    TakeIn(d, buffer, n);
    return true;
}

// Acts on one receive of direction d: n bytes in `buffer`, 0 the source
// closed, below 0 it failed.
void Link::TakeIn(int d, std::vector<std::uint8_t>& buffer, ssize_t n) {
    if (n > 0) {
        const std::uint64_t now = NowUs();
        // Recorded as received, before any fault changes it.
        s_.Capture(captureId_, d ? Side::Server : Side::Client, buffer.data(), static_cast<std::size_t>(n), now);
        Pump(d, buffer.data(), static_cast<std::size_t>(n), now);
        return;
    }
    // The source closed: what is held of a header goes on as it came, then the close.
    Direction& dir = dir_[d];
    if (dir.have > 0 && dir.have < kHeaderSize && !dir.stalled) {
        std::vector<std::uint8_t> out(dir.header, dir.header + dir.have);
        Emit(d, out);
    }
    dir.ended = true;
    if (n < 0) {
        // A failed receive is passed on as a reset of both sides, since a plain close would tell
        // the other side that the data ended normally.
        Close(true, d);
    } else {
        // The first source to close is the one recorded. Only the sending half towards the other
        // side is shut, so a client that has finished sending still gets its outstanding replies.
        if (!dir_[1 - d].ended) closedFirst_ = d;
        shutdown(fd_[1 - d], SHUT_WR);
    }
}

// Once a whole request has gone on, its reply mostly follows within tens of
// microseconds. Going to sleep in epoll_wait() and being woken for it costs
// a good part of a round trip, so the link first asks the server's socket
// without waiting, awake for at most --spin microseconds. A connection whose
// replies come slower spins less and less often (spinSkip_), and only so
// many links spin at once, which bounds the processor time it spends; what
// came is acted on (a fault's delay, a send to a slow client) after the spin.
void Link::AwaitReply(std::vector<std::uint8_t>& buffer) {
    if (o_.spinUs <= 0 || closing_ || dir_[1].ended || dir_[0].shown.size != 0 || dir_[1].shown.size != 0 ||
        pending_.empty() || pending_.back().request.size == 0) {
        return;
    }
    if (spinSkip_ > 0) {
        --spinSkip_;
        return;
    }
    // fetch_add returns the count before this link. With spinners at 1 the first link gets 0 and
    // goes on; a second gets 1, takes its addition back and leaves the waiting to epoll.
    if (s_.spinning.fetch_add(1, std::memory_order_relaxed) >= s_.spinners) {
        s_.spinning.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    const std::int64_t until = SteadyUs() + o_.spinUs;
    ssize_t n = -1;
    bool nothing = true;
    for (;;) {
        n = recv(fd_[1], buffer.data(), buffer.size(), MSG_DONTWAIT);
        nothing = WouldWait(n);
        if (!nothing || SteadyUs() >= until) break;
        sched_yield();  // a thread the scheduler put on this processor goes first
    }
    // Given back before the data is handled, because TakeIn may wait for a fault or a slow client
    // and would keep other links from spinning.
    s_.spinning.fetch_sub(1, std::memory_order_relaxed);
    if (nothing) {
        spinBackoff_ = std::min(std::max(1, 2 * spinBackoff_), 64);
        spinSkip_ = spinBackoff_;
    } else {
        // Any result ends the back-off, a close or an error included; TakeIn tells them apart by
        // n.
        spinBackoff_ = 0;
        TakeIn(1, buffer, n);
    }
}

// The whole life of a link, run once on its own thread: connect to the server, forward until both
// sources have ended or closing_ is set, then report, close the sockets and end the capture's
// connection.
void Link::Run() {
    std::string error;
    fd_[1] = ConnectTo(s_.upstream, error);
    {
        std::lock_guard<std::mutex> hold(s_.captureLock);
        // Begun even if the connection failed, so that each End below has its Begin.
        captureId_ = s_.capture.Begin(NowUs());
    }
    if (fd_[1] < 0) {
        s_.Print("c" + std::to_string(number_) + " " + clientName_ + ": cannot connect to " + o_.to + ": " + error);
        std::lock_guard<std::mutex> hold(s_.captureLock);
        s_.capture.End(captureId_, NowUs(), Side::Server, true);
        close(fd_[0]);
        return;
    }
    NoDelay(fd_[0]);
    NoDelay(fd_[1]);
    // One epoll set a link, made once: waiting costs no registering of the
    // sockets each time, as poll() would.
    const int waiter = epoll_create1(EPOLL_CLOEXEC);
    auto watch = [&](int fd, std::uint32_t what) {
        epoll_event e = {};
        e.events = EPOLLIN;
        // The number comes back with the event and indexes readable: 0 is the client, 1 the
        // server, 2 the stop pipe.
        e.data.u32 = what;
        return epoll_ctl(waiter, EPOLL_CTL_ADD, fd, &e) == 0;
    };
    if (waiter < 0 || !watch(fd_[0], 0) || !watch(fd_[1], 1) || !watch(s_.stopRead, 2)) {
        s_.Print("c" + std::to_string(number_) + " " + clientName_ + ": " + std::strerror(errno));
        closing_ = true;
    }
    std::vector<std::uint8_t> buffer(1024 * 1024);
    bool watched[2] = {true, true};
    while (!closing_ && !(dir_[0].ended && dir_[1].ended)) {
        for (int d = 0; d < 2; ++d) {
            if (dir_[d].ended && watched[d]) {  // a closed source reads as ready for ever
                epoll_ctl(waiter, EPOLL_CTL_DEL, fd_[d], nullptr);
                watched[d] = false;
            }
        }
        epoll_event events[3];
        const int n = epoll_wait(waiter, events, 3, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bool readable[3] = {false, false, false};
        for (int i = 0; i < n; ++i) readable[events[i].data.u32] = true;
        // The stop pipe is never read, only hung up, so that one event reaches all links.
        if (readable[2]) break;  // the proxy stops
        for (int d = 0; d < 2 && !closing_; ++d) {
            if (!readable[d] || dir_[d].ended) continue;
            Read(d, buffer);
            // Tried after each read from the client; AwaitReply itself returns at once unless a
            // whole request is waiting for a reply.
            if (d == 0) AwaitReply(buffer);
        }
    }
    if (waiter >= 0) close(waiter);
    ReportLeftovers();
    if (resetting_) {
        // Lingering for zero seconds makes close send a reset and discard unsent data, so it must
        // be set before the descriptors are closed.
        const linger hard = {1, 0};
        setsockopt(fd_[0], SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        setsockopt(fd_[1], SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    close(fd_[0]);
    close(fd_[1]);
    if (pipe_[0] >= 0) {
        close(pipe_[0]);
        close(pipe_[1]);
    }
    std::lock_guard<std::mutex> hold(s_.captureLock);
    s_.capture.End(captureId_, NowUs(), closedFirst_ ? Side::Server : Side::Client, resetting_);
}

// Binds the first resolved address that works and returns the listening socket, or -1 with error
// set. Later addresses of the same name are not listened on.
int Listen(const Address& at, std::string& bound, std::string& error) {
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(at.host.c_str(), at.port.c_str(), &hints, &found);
    if (rc != 0) {
        error = gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        const int one = 1;
        // Lets a restarted proxy take its port again while connections of the last run are still
        // in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 256) != 0) {
            error = std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd >= 0) {
        sockaddr_storage s = {};
        socklen_t len = sizeof s;
        // Asks the system for the actual address, which is the only way to learn the port when 0
        // was requested.
        getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
        bound = Endpoint(s);
    }
    return fd;
}

}  // namespace

// Checks the arguments, opens the capture and the listener, then accepts until a signal arrives.
// Each accepted client gets a thread, and all are joined before the capture is closed. Returns 0
// after a normal stop, 1 when something could not be set up or written, 2 for wrong usage.
int ProxyCommand(const std::vector<std::string>& args, bool json) {
    Shared shared;
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            std::printf("%s\n", kProxyUsage);
            return 0;
        }
    }
    try {
        shared.options = ParseOptions(args, json);
        shared.upstream = SplitAddress(shared.options.to);
        // The result is dropped; the call makes a malformed address a usage error here, inside the
        // try block, before anything is opened.
        SplitAddress(shared.options.listen);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "zrz: %s\n\n%s\n", e.what(), kProxyUsage);
        return 2;
    }
    const Options& o = shared.options;
    std::string error;
    if (!o.capture.empty() && !shared.capture.Open(o.capture, o.keepSecrets, error)) {
        std::fprintf(stderr, "zrz: proxy: %s\n", error.c_str());
        return 1;
    }
    std::string bound;
    const int listener = Listen(SplitAddress(o.listen), bound, error);
    if (listener < 0) {
        std::fprintf(stderr, "zrz: proxy: cannot listen on %s: %s\n", o.listen.c_str(), error.c_str());
        return 1;
    }
    int stopPipe[2];
    int signalPipe[2];
    // Two pipes, because signals are reported to the accept loop by a byte and stopping to the
    // links by hanging up. The signal pipe does not block, so the handler cannot get stuck when it
    // is full.
    if (pipe2(stopPipe, O_CLOEXEC) != 0 || pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "zrz: proxy: %s\n", std::strerror(errno));
        return 1;
    }
    shared.stopRead = stopPipe[0];
    // A quarter of the processors, at least one: 16 give 4. hardware_concurrency may return 0,
    // which also ends up as 1.
    shared.spinners = static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 4));
    // Set before the handlers are installed, so a signal cannot find the descriptor still unset.
    g_stopWrite = signalPipe[1];
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // The splice in Link::Splice cannot take MSG_NOSIGNAL as the sends do, so without this a
    // closed peer would end the whole process.
    signal(SIGPIPE, SIG_IGN);

    // Goes to stderr, apart from the exchange lines on stdout, and tells a caller that used port 0
    // where to connect.
    std::fprintf(stderr, "listening %s\n", bound.c_str());
    std::fflush(stderr);

    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Running> links;
    std::uint32_t number = 0;
    for (;;) {
        pollfd p[2] = {{listener, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) break;
        sockaddr_storage from = {};
        socklen_t len = sizeof from;
        const int client = accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (client < 0) {
            // Out of descriptors or the like: wait a little rather than spin.
            if (errno != EINTR && errno != ECONNABORTED) Wait(shared, 50);
            continue;
        }
        ++number;
        // Refused connections use up numbers too: with --refuse 2, c1 and c2 are closed and c3 is
        // the first one proxied.
        if (number <= static_cast<std::uint64_t>(o.refuse)) {
            shared.Print("c" + std::to_string(number) + " " + Endpoint(from) + " [fault: refuse " +
                         std::to_string(number) + " of " + std::to_string(o.refuse) + "]");
            close(client);
            continue;
        }
        // Finished threads are joined whenever a new client comes, so the list does not grow with
        // every connection ever made. done is set as the thread's last step, so the join hardly
        // waits.
        for (auto it = links.begin(); it != links.end();) {
            if (*it->done) {
                it->thread.join();
                it = links.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto link = std::make_shared<Link>(shared, number, client, Endpoint(from));
        // The thread shares ownership of the link and of the flag, so both last until it has
        // finished, whatever happens to the list entry.
        links.push_back({std::thread([link, done] {
                             link->Run();
                             *done = true;
                         }),
                         done});
    }
    close(listener);
    // Closing the only write end hangs up the pipe in every link's epoll set and ends the Wait
    // calls of links in a delay. It must come before the joins, which would otherwise wait for
    // idle connections.
    close(stopPipe[1]);  // every link sees its end
    for (Running& r : links) r.thread.join();
    // After the joins no link can still write to the capture. A failure here makes the command
    // fail, because the file may be incomplete.
    if (!shared.capture.Close(error)) {
        std::fprintf(stderr, "zrz: proxy: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace zrz

#endif

// zurireziz_bench: the library's cost over plain TCP, on loopback.
//
// Each figure is the same work done two ways against the benchmark's own
// server: through the library's entry points and as the same bytes on a raw
// socket (or, for the threads figure, by 16 threads and by one). The ways
// take turns in small blocks, so that a shared machine's noise falls on both
// alike; every figure is the median of its rounds. Prints one table and exits
// 0 whatever the figures are.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "cpu_clock.h"
#include "zurireziz.h"

namespace {

using namespace zrbench;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kBlobBytes = 64u << 20;
constexpr int kRounds = 9;
constexpr int kThreads = 16;
constexpr std::int32_t kBlobKind = 13;  // the first parameter word the short blob calls send

// Each round runs the two (or three) ways of a figure in turns of one block
// each, the way going first changing every turn, so that both see the same
// moments of the machine. A round ends after its blocks or its time.
constexpr int kCallsPerBlock = 64;
constexpr int kCallBlocks = 4000;
constexpr double kCallRoundSeconds = 0.6;
constexpr int kTransferBlocks = 5;  // a block is one 64 MiB transfer
constexpr double kTransferRoundSeconds = 10.0;
constexpr double kThreadBlockSeconds = 0.15;
constexpr long kMaxThreadCalls = 1'000'000;
constexpr int kThreadBlocks = 3;
constexpr double kThreadRoundSeconds = 5.0;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

Clock::time_point After(Clock::time_point start, double seconds) {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Library calls that did not give the expected result.
struct Failures {
    std::atomic<long> count{0};
    std::atomic<std::int32_t> first{0};
    void Note(std::int32_t result) {
        std::int32_t none = 0;
        first.compare_exchange_strong(none, result);
        ++count;
    }
};
Failures failures;
std::atomic<long> failedBlocks{0};  // blocks of either way that did no work

void Expect(std::int32_t result) {
    if (result != ResultOk) failures.Note(result);
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

Header Request(std::int32_t opcode, std::uint32_t payload) {
    Header header{};
    header.length = kHeaderBytes + payload;
    header.opcode = opcode;
    header.connectionId = 1;
    header.clientId = 0x01230456;
    header.param1 = kBlobKind;
    header.param3 = 1;
    header.dataLength = static_cast<std::int32_t>(payload);
    return header;
}

// What one block did: units of work (calls or bytes), the time they took and
// the processor time the process used meanwhile. Zero work means the block
// failed.
struct Block {
    double work = 0;
    double seconds = 0;
    double cpuSeconds = 0;
};

template <class Work>
Block Timed(Work&& work) {
    const Clock::time_point start = Clock::now();
    const double cpuStart = ProcessCpuSeconds();
    const double done = work();
    return {done, Since(start), ProcessCpuSeconds() - cpuStart};
}

// What a way did in one round: its work per second, and the processor time
// per unit of work.
struct Pace {
    double rate = 0;
    double cpuPerWork = 0;
};

// One round of a figure: each way's pace, in the order given.
template <std::size_t N>
std::array<Pace, N> Interleave(const std::array<std::function<Block()>, N>& ways, int blocks, double seconds) {
    std::array<double, N> work{}, time{}, cpu{};
    const Clock::time_point start = Clock::now();
    for (int turn = 0; turn < blocks && (turn == 0 || Since(start) < seconds); ++turn) {
        for (std::size_t k = 0; k < N; ++k) {
            const std::size_t way = (turn + k) % N;
            const Block block = ways[way]();
            if (block.work <= 0) ++failedBlocks;
            work[way] += block.work;
            time[way] += block.seconds;
            cpu[way] += block.cpuSeconds;
        }
    }
    std::array<Pace, N> paces{};
    for (std::size_t k = 0; k < N; ++k) {
        paces[k].rate = time[k] > 0 ? work[k] / time[k] : 0;
        paces[k].cpuPerWork = work[k] > 0 ? cpu[k] / work[k] : 0;
    }
    return paces;
}

// --- 1 and 4: small calls ----------------------------------------------------------

Block LibraryCalls(std::int32_t handle) {
    return Timed([handle] {
        for (int i = 0; i < kCallsPerBlock; ++i) Expect(DelBlobEx(handle, kBlobKind, 1));
        return kCallsPerBlock;
    });
}

// The same 56 bytes each way on a raw socket.
Block RawCalls(net::Socket s) {
    const Header request = Request(kOpcodeDelBlob, 0);
    return Timed([&] {
        Header reply;
        for (int i = 0; i < kCallsPerBlock; ++i) {
            if (!net::SendAll(s, &request, kHeaderBytes) || !net::RecvAll(s, &reply, kHeaderBytes)) {
                return 0;
            }
        }
        return kCallsPerBlock;
    });
}

// Calls of all threads together, one thread per handle, each calling
// DelBlobEx in a loop for the same stretch of time. The threads start before
// the clocks do.
Block ThreadCalls(const std::vector<std::int32_t>& handles) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<long> total{0};
    Clock::time_point end;
    std::vector<std::thread> threads;
    for (std::int32_t handle : handles) {
        threads.emplace_back([&, handle] {
            ++ready;
            const Clock::time_point giveUp = After(Clock::now(), 10);
            while (!go.load(std::memory_order_acquire)) {
                if (Clock::now() >= giveUp) return;
                std::this_thread::yield();
            }
            long calls = 0;
            while (calls < kMaxThreadCalls && Clock::now() < end) {
                Expect(DelBlobEx(handle, kBlobKind, 1));
                ++calls;
            }
            total += calls;
        });
    }
    const Clock::time_point giveUp = After(Clock::now(), 10);
    while (ready.load() < static_cast<int>(handles.size()) && Clock::now() < giveUp) std::this_thread::yield();
    const Clock::time_point start = Clock::now();
    const double cpuStart = ProcessCpuSeconds();
    end = After(start, kThreadBlockSeconds);
    go.store(true, std::memory_order_release);
    for (std::thread& thread : threads) thread.join();
    return {static_cast<double>(total.load()), Since(start), ProcessCpuSeconds() - cpuStart};
}

// --- 2: a big request --------------------------------------------------------------

// NewBlob with the payload part of `message`, so that both ways send the very
// same bytes.
Block LibraryNewBlob(std::int32_t handle, const std::uint8_t* message) {
    return Timed([&] {
        std::int32_t id = 0;
        Expect(NewBlob(handle, &id, static_cast<std::int32_t>(kBlobBytes), message + kHeaderBytes));
        if (id != kNewBlobId) failures.Note(id);
        return kBlobBytes;
    });
}

// The whole message (header and payload) sent in calls of at most `piece`
// bytes, then its 56-byte reply received.
Block RawNewBlob(net::Socket s, const std::uint8_t* message, std::size_t piece) {
    return Timed([&] {
        Header reply;
        const bool done = net::SendInPieces(s, message, kHeaderBytes + kBlobBytes, piece) &&
                          net::RecvAll(s, &reply, kHeaderBytes);
        return done ? kBlobBytes : 0u;
    });
}

// --- 3: a big reply ----------------------------------------------------------------

// FindBlob. The block it hands out goes back outside the timed part:
// releasing it is the caller's business.
Block LibraryFindBlob(std::int32_t handle) {
    std::uint32_t count = 0;
    void* data = nullptr;
    const Block block = Timed([&] {
        Expect(FindBlob(handle, 1, &count, &data));
        return kBlobBytes;
    });
    if (count != kBlobBytes) failures.Note(static_cast<std::int32_t>(count));
    if (data) FreePtr(data);
    return block;
}

// The same request, and its reply received: the header, then the payload in
// as few receives as the system gives it, into a block allocated up front.
Block RawFindBlob(net::Socket s, std::uint8_t* target) {
    const Header request = Request(kOpcodeFindBlob, 0);
    return Timed([&] {
        Header reply;
        const bool done = net::SendAll(s, &request, kHeaderBytes) &&
                          net::RecvAll(s, &reply, kHeaderBytes) && reply.length == kHeaderBytes + kBlobBytes &&
                          net::RecvAll(s, target, kBlobBytes);
        return done ? kBlobBytes : 0u;
    });
}

// --- The table ---------------------------------------------------------------------

struct Figure {
    std::vector<double> measured, baseline, ratio;
    void Add(double m, double b, double r) {
        measured.push_back(m);
        baseline.push_back(b);
        ratio.push_back(r);
    }
};

std::string Rate(double perSecond) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f k/s", perSecond / 1e3);
    return text;
}

std::string Microseconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
    return text;
}

std::string Throughput(double bytesPerSecond) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f MB/s", bytesPerSecond / 1e6);
    return text;
}

enum class Goal { AtMost, AtLeast, None };

void Row(const char* number, const char* what, const std::string& measured, const std::string& baseline,
         double ratio, const char* ratioKind, Goal goal, double target) {
    char goalText[16] = "-";
    const char* met = "-";
    if (goal != Goal::None) {
        std::snprintf(goalText, sizeof goalText, "%s %.2f", goal == Goal::AtMost ? "<=" : ">=", target);
        met = (goal == Goal::AtMost ? ratio <= target : ratio >= target) ? "yes" : "NO";
    }
    std::printf("%-2s %-38s %12s %12s %7.3f %-4s %8s  %s\n", number, what, measured.c_str(), baseline.c_str(), ratio,
                ratioKind, goalText, met);
}

// Row 5 runs the calls of row 1 in a second process of this program, started
// with the call trace on (the library reads the variable when it is loaded):
// that process writes its figures to a file and ends.
void SetVariable(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value ? value : "");
#else
    if (value) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
#endif
}

struct TracedFigures {
    double measured = 0, baseline = 0, ratio = 0;
    bool ok = false;
};

TracedFigures RunTraced(const char* program) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    const std::string tag = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::string trace = (folder / ("zurireziz-bench-trace-" + tag + ".txt")).string();
    const std::string figures = (folder / ("zurireziz-bench-figures-" + tag + ".txt")).string();
    SetVariable("ZURIREZIZ_TRACE", trace.c_str());
    const std::string command = "\"" + std::string(program) + "\" --traced-calls \"" + figures + "\"";
    const int status = std::system(command.c_str());
    SetVariable("ZURIREZIZ_TRACE", nullptr);
    TracedFigures result;
    if (std::FILE* in = std::fopen(figures.c_str(), "r")) {
        result.ok = status == 0 && std::fscanf(in, "%lf %lf %lf", &result.measured, &result.baseline, &result.ratio) == 3;
        std::fclose(in);
    }
    std::remove(figures.c_str());
    std::remove(trace.c_str());
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const char* tracedFigures = argc == 3 && std::strcmp(argv[1], "--traced-calls") == 0 ? argv[2] : nullptr;
    if (!net::Start()) {
        std::fprintf(stderr, "zurireziz_bench: sockets cannot be started\n");
        return 1;
    }
    BenchServer server(kBlobBytes);
    if (!server.Start()) {
        std::fprintf(stderr, "zurireziz_bench: cannot listen on 127.0.0.1\n");
        return 1;
    }
    const std::string address = server.Address();
    const std::size_t sendPiece = static_cast<std::size_t>(std::max(net::FreshSendBufferSize(), 1));

    // The raw socket and the handle of the single-thread figures share one
    // server thread, so that neither way gains from where the scheduler puts
    // it; this thread alone uses them. kThreads more handles, each with a
    // server thread of its own, serve the threads figure.
    server.ServeTogether(2);
    const net::Socket raw = net::ConnectLoopback(server.Port());
    if (raw == net::kNoSocket) {
        std::fprintf(stderr, "zurireziz_bench: cannot connect a raw socket\n");
        return 1;
    }
    // As the library's sockets: every send goes out at once.
    net::SetNoDelay(raw);
    net::SetReceiveTimeout(raw, 60'000);

    std::vector<std::int32_t> handles(kThreads + 1);
    for (std::int32_t& handle : handles) {
        const std::int32_t created = CreateDbHandler(&handle);
        const std::int32_t connected = created ? created : Connect(handle, address.c_str());
        if (connected != ResultOk) {
            std::fprintf(stderr, "zurireziz_bench: cannot connect a handle to %s: result %d\n", address.c_str(),
                         static_cast<int>(connected));
            return 1;
        }
    }
    const std::int32_t handle = handles.front();
    handles.erase(handles.begin());

    // The NewBlob message as the wire carries it; the library is handed its
    // payload part. The FindBlob target of the raw run is allocated once.
    std::vector<std::uint8_t> message(kHeaderBytes + kBlobBytes);
    const Header newBlob = Request(kOpcodeNewBlob, kBlobBytes);
    std::memcpy(message.data(), &newBlob, kHeaderBytes);
    for (std::size_t i = kHeaderBytes; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 29 + 3);
    std::vector<std::uint8_t> target(kBlobBytes, 1);

    using Way = std::function<Block()>;
    const std::vector<std::int32_t> one(1, handles[0]);
    const std::array<Way, 2> calls = {[&] { return LibraryCalls(handle); }, [&] { return RawCalls(raw); }};
    const std::array<Way, 3> requests = {[&] { return LibraryNewBlob(handle, message.data()); },
                                         [&] { return RawNewBlob(raw, message.data(), sendPiece); },
                                         [&] { return RawNewBlob(raw, message.data(), message.size()); }};
    const std::array<Way, 2> replies = {[&] { return LibraryFindBlob(handle); },
                                        [&] { return RawFindBlob(raw, target.data()); }};
    const std::array<Way, 2> sharing = {[&] { return ThreadCalls(handles); }, [&] { return ThreadCalls(one); }};

    // Once through everything untimed: connections, caches and the
    // allocator settle before the first round.
    for (const Way& way : calls) way();
    for (const Way& way : requests) way();
    for (const Way& way : replies) way();

    Figure call, chunked, whole, find, threads, threadsCpu;
    const auto ratio = [](double over, double under) { return under > 0 ? over / under : 0; };
    if (tracedFigures) {
        Figure traced;
        for (int round = 0; round < kRounds; ++round) {
            const auto c = Interleave(calls, kCallBlocks, kCallRoundSeconds);
            traced.Add(c[0].rate, c[1].rate, ratio(c[1].rate, c[0].rate));
        }
        std::FILE* out = std::fopen(tracedFigures, "w");
        if (!out) return 1;
        std::fprintf(out, "%f %f %f\n", Median(traced.measured), Median(traced.baseline), Median(traced.ratio));
        std::fclose(out);
        return failures.count > 0 ? 1 : 0;
    }
    for (int round = 0; round < kRounds; ++round) {
        const auto c = Interleave(calls, kCallBlocks, kCallRoundSeconds);
        call.Add(c[0].rate, c[1].rate, ratio(c[1].rate, c[0].rate));  // time per call: library over raw
        const auto r = Interleave(requests, kTransferBlocks, kTransferRoundSeconds);
        chunked.Add(r[0].rate, r[1].rate, ratio(r[0].rate, r[1].rate));
        whole.Add(r[0].rate, r[2].rate, ratio(r[0].rate, r[2].rate));
        const auto f = Interleave(replies, kTransferBlocks, kTransferRoundSeconds);
        find.Add(f[0].rate, f[1].rate, ratio(f[0].rate, f[1].rate));
        const auto t = Interleave(sharing, kThreadBlocks, kThreadRoundSeconds);
        threads.Add(t[0].rate, t[1].rate, ratio(t[0].rate, t[1].rate));
        threadsCpu.Add(t[0].cpuPerWork, t[1].cpuPerWork, ratio(t[0].cpuPerWork, t[1].cpuPerWork));
    }

    net::Close(raw);
    FreeDbHandler(handle);
    for (std::int32_t h : handles) FreeDbHandler(h);

    std::printf("zurireziz_bench: loopback, %d rounds, medians; SO_SNDBUF %lu B, SO_RCVBUF %d B\n", kRounds,
                static_cast<unsigned long>(sendPiece), net::FreshReceiveBufferSize());
    std::printf("%-2s %-38s %12s %12s %7s %-4s %8s  %s\n", "#", "measure", "library", "baseline", "ratio", "",
                "target", "met");
    Row("1", "DelBlobEx vs raw round trip", Rate(Median(call.measured)), Rate(Median(call.baseline)),
        Median(call.ratio), "time", Goal::AtMost, 1.05);
    Row("2", "NewBlob 64 MiB vs raw SO_SNDBUF pieces", Throughput(Median(chunked.measured)),
        Throughput(Median(chunked.baseline)), Median(chunked.ratio), "rate", Goal::AtLeast, 0.9);
    Row("", "NewBlob 64 MiB vs raw single send", Throughput(Median(whole.measured)),
        Throughput(Median(whole.baseline)), Median(whole.ratio), "rate", Goal::None, 0);
    Row("3", "FindBlob 64 MiB vs raw receive", Throughput(Median(find.measured)), Throughput(Median(find.baseline)),
        Median(find.ratio), "rate", Goal::AtLeast, 0.9);
    Row("4", "16 threads/16 handles vs 1 thread", Rate(Median(threads.measured)),
        Rate(Median(threads.baseline)), Median(threads.ratio), "rate", Goal::AtLeast, 0.9);
    Row("", "processor time per call, same runs", Microseconds(Median(threadsCpu.measured)),
        Microseconds(Median(threadsCpu.baseline)), Median(threadsCpu.ratio), "cpu", Goal::None, 0);
    const TracedFigures traced = RunTraced(argv[0]);
    if (traced.ok) {
        Row("5", "DelBlobEx traced vs raw round trip", Rate(traced.measured), Rate(traced.baseline), traced.ratio,
            "time", Goal::AtMost, 1.5);
    } else {
        std::printf("!  row 5: the traced run did not report\n");
    }
    if (failures.count > 0) {
        std::printf("!  %ld library calls failed or answered wrongly; first result %d\n", failures.count.load(),
                    static_cast<int>(failures.first.load()));
    }
    if (failedBlocks > 0) std::printf("!  %ld timed blocks did no work\n", failedBlocks.load());
    return 0;
}

// zurireziz_proxy_bench: what zrz proxy costs a program that calls through
// it. The benchmark's own server runs in process; the proxy (the zrz given as
// the first argument) runs in front of it, and the same work is done directly
// and through the proxy, in turns:
//   5  a small call (DelBlobEx): the time the proxy adds, over one raw
//      loopback round trip (target <= 1.00)
//   6  FindBlob of 64 MiB: throughput through the proxy over direct (>= 0.80)
//   7  100 handles connected through the proxy at once, each calling in turn:
//      calls per second over the same 100 handles direct (no target)
// Linux only: it starts the proxy as a child process.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_server.h"
#include "zurireziz.h"

extern char** environ;

namespace {

using namespace zrbench;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kBlobBytes = 64u << 20;
constexpr int kRounds = 5;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Seconds per DelBlobEx over `count` calls.
double PerCall(std::int32_t handle, int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) DelBlobEx(handle, 13, 1);
    return Seconds(Clock::now() - start) / count;
}

double RawPerCall(net::Socket s, int count) {
    const Header request = [] {
        Header h{};
        h.length = kHeaderBytes;
        h.opcode = kOpcodeDelBlob;
        return h;
    }();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        Header reply;
        if (!net::SendAll(s, &request, kHeaderBytes) || !net::RecvAll(s, &reply, kHeaderBytes)) return 0;
    }
    return Seconds(Clock::now() - start) / count;
}

// Bytes per second of one 64 MiB FindBlob.
double Fetch(std::int32_t handle) {
    std::uint32_t count = 0;
    void* data = nullptr;
    const auto start = Clock::now();
    const std::int32_t result = FindBlob(handle, 1, &count, &data);
    const double took = Seconds(Clock::now() - start);
    if (data) FreePtr(data);
    return result == 0 && count == kBlobBytes ? kBlobBytes / took : 0;
}

std::int32_t Connected(const std::string& address) {
    std::int32_t h = -1;
    if (CreateDbHandler(&h) != 0 || Connect(h, address.c_str()) != 0) {
        std::fprintf(stderr, "zurireziz_proxy_bench: cannot connect a handle to %s\n", address.c_str());
        std::exit(1);
    }
    return h;
}

// Calls per second of `handles` calling in turn.
double Many(const std::vector<std::int32_t>& handles, int rounds) {
    const auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (std::int32_t h : handles) DelBlobEx(h, 13, 1);
    }
    return static_cast<double>(rounds) * static_cast<double>(handles.size()) / Seconds(Clock::now() - start);
}

void Row(const char* number, const char* what, const std::string& measured, const std::string& baseline,
         double ratio, const char* goal, bool met) {
    std::printf("%-2s %-40s %14s %14s %7.3f %8s  %s\n", number, what, measured.c_str(), baseline.c_str(), ratio, goal,
                goal[0] == '-' ? "-" : met ? "yes" : "NO");
}

std::string Text(const char* format, double value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zurireziz_proxy_bench ZRZ\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    BenchServer server(kBlobBytes);
    if (!server.Start()) return 1;
    const std::string direct = server.Address();

    int out[2];
    if (pipe(out) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {argv[1], "proxy", "--listen", "127.0.0.1:0", "--to", direct, "--quiet"};
    std::vector<char*> argp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    pid_t proxy = -1;
    if (posix_spawn(&proxy, argv[1], &actions, nullptr, argp.data(), environ) != 0) {
        std::fprintf(stderr, "zurireziz_proxy_bench: cannot start %s\n", argv[1]);
        return 1;
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    if (line.rfind("listening ", 0) != 0) {
        std::fprintf(stderr, "zurireziz_proxy_bench: the proxy did not start: %s\n", line.c_str());
        return 1;
    }
    const std::string proxied = line.substr(10);

    const net::Socket raw = net::ConnectLoopback(server.Port());
    net::SetNoDelay(raw);
    const std::int32_t a = Connected(direct), b = Connected(proxied);
    std::vector<std::int32_t> manyDirect, manyProxied;
    for (int i = 0; i < 100; ++i) {
        manyDirect.push_back(Connected(direct));
        manyProxied.push_back(Connected(proxied));
    }
    PerCall(a, 2000);
    PerCall(b, 2000);
    Fetch(a);
    Fetch(b);

    std::vector<double> added, rtt, viaRate, directRate, manyVia, manyDirectRate;
    for (int round = 0; round < kRounds; ++round) {
        const double d = PerCall(a, 20000), p = PerCall(b, 20000), r = RawPerCall(raw, 20000);
        added.push_back(p - d);
        rtt.push_back(r);
        directRate.push_back(Fetch(a));
        viaRate.push_back(Fetch(b));
        manyDirectRate.push_back(Many(manyDirect, 20));
        manyVia.push_back(Many(manyProxied, 20));
    }
    std::printf("zurireziz_proxy_bench: loopback, %d rounds, medians\n", kRounds);
    std::printf("%-2s %-40s %14s %14s %7s %8s  %s\n", "#", "measure", "proxy", "baseline", "ratio", "target", "met");
    const double addedUs = Median(added) * 1e6, rttUs = Median(rtt) * 1e6;
    Row("5", "small call: added time vs raw round trip", Text("%.1f us", addedUs), Text("%.1f us", rttUs),
        addedUs / rttUs, "<= 1.00", addedUs <= rttUs);
    const double via = Median(viaRate), straight = Median(directRate);
    Row("6", "FindBlob 64 MiB via proxy vs direct", Text("%.0f MB/s", via / 1e6), Text("%.0f MB/s", straight / 1e6),
        via / straight, ">= 0.80", via >= 0.8 * straight);
    const double m = Median(manyVia), md = Median(manyDirectRate);
    Row("7", "100 handles at once via proxy vs direct", Text("%.0f/s", m), Text("%.0f/s", md), m / md, "-", true);

    FreeDbHandler(a);
    FreeDbHandler(b);
    for (std::int32_t h : manyDirect) FreeDbHandler(h);
    for (std::int32_t h : manyProxied) FreeDbHandler(h);
    net::Close(raw);
    kill(proxy, SIGTERM);
    int status = 0;
    waitpid(proxy, &status, 0);
    return 0;
}

// zurireziz-server: the development server.
//
//   zurireziz-server [--listen HOST:PORT] [--data FILE | --folder DIR] [--account NAME]
//                    [--workers N] [--memory-limit MIB] [--trace]
//   zurireziz-server --data FILE account add NAME [--admin]
//   zurireziz-server --data FILE account remove NAME
//   zurireziz-server --data FILE account list
//   zurireziz-server --replay CAPTURE [--learn HOST:PORT] [--strict] [--listen HOST:PORT]
//
// Passwords come from the environment variable ZURIREZIZ_PASSWORD, or are
// asked for on the terminal without echo; never from the command line.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sodium.h>

#include "accounts.h"
#include "replay.h"
#include "server.h"

namespace {

using namespace zrs;

const char* const kUsage =
    "usage: zurireziz-server [options]                 serve\n"
    "       zurireziz-server --data FILE account add NAME [--admin]\n"
    "       zurireziz-server --data FILE account remove NAME\n"
    "       zurireziz-server --data FILE account list\n"
    "       zurireziz-server --replay CAPTURE [--learn HOST:PORT] [--strict]   answer from a capture\n"
    "options:\n"
    "  --listen HOST:PORT   address to listen on (default 127.0.0.1:39421; port 0 picks a free one)\n"
    "  --data FILE          keep the data in FILE (default: in memory, gone at exit)\n"
    "  --folder DIR         folder for archives (default: the folder of --data)\n"
    "  --account NAME       in-memory store: create admin account NAME at start-up\n"
    "  --workers N          worker threads (default: one per core)\n"
    "  --memory-limit MIB   the most the in-memory store may grow to (default 4096)\n"
    "  --trace              print every request and reply on standard error\n"
    "  --replay CAPTURE     answer every connection from a capture that zrz proxy wrote\n"
    "  --learn HOST:PORT    with --replay: pass what the capture does not hold to that server, and\n"
    "                       add it to CAPTURE.learned.pcapng\n"
    "  --strict             with --replay: close a connection at its first mismatch\n"
    "Passwords are read from ZURIREZIZ_PASSWORD, or asked for on the terminal.\n";

// Ends the process with status 2 through std::exit, which does not unwind the stack: destructors
// of the callers' locals do not run. Whatever must be done before a failure is reported, such as
// wiping a password, has to come before the call.
[[noreturn]] void Fail(const std::string& message) {
    std::cerr << "zurireziz-server: " << message << "\n";
    std::exit(2);
}

// Splits at the last colon, so that an IPv6 host keeps its own: "[::1]:39421" gives host "::1" and
// port 39421. The host is stored before the port is checked, so the outputs count only when the
// result is true. Port 0 is accepted here; a caller that cannot use it checks for it.
bool SplitHostPort(const std::string& text, std::string& host, std::uint16_t& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) return false;
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string digits = text.substr(colon + 1);
    // At least one digit is certain from the colon check, and at most five are let through, so
    // std::stoul can neither throw nor overflow. A value such as 99999 gets this far and falls to
    // the range check.
    if (host.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long v = std::stoul(digits);
    if (v > 65535) return false;
    port = static_cast<std::uint16_t>(v);
    return true;
}

bool Loopback(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// "data/store" gives "data", a bare "store" gives ".", and "/store" gives "/", where the plain
// substring would be empty.
std::string FolderOf(const std::string& file) {
    const auto slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : file.substr(0, slash);
}

// Reads a line from the terminal with echo off.
std::string AskHidden(const char* prompt) {
    // Opened by name instead of using standard input, so the question reaches the user even when
    // the standard streams are redirected.
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (!tty) Fail("no terminal to ask for the password: set ZURIREZIZ_PASSWORD");
    termios old{};
    const int fd = ::fileno(tty);
    const bool terminal = ::tcgetattr(fd, &old) == 0;
    if (terminal) {
        termios quiet = old;
        // Only the echo bit changes, and line editing keeps working. TCSAFLUSH also throws away
        // what was typed before the prompt, so stray keys do not become part of the password.
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::fputs(prompt, tty);
    std::fflush(tty);
    // Takes at most 511 bytes of a line. A line cut off there is still longer than the 255 bytes
    // that the account command names as its limit.
    char line[512];
    const bool got = std::fgets(line, sizeof line, tty) != nullptr;
    if (terminal) ::tcsetattr(fd, TCSAFLUSH, &old);
    // The user's Enter was not echoed, so the line is ended here.
    std::fputs("\n", tty);
    std::fclose(tty);
    std::string out = got ? line : "";
    // The stack buffer is cleared once the string has its own copy.
    sodium_memzero(line, sizeof line);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// A set environment variable wins, even an empty one, and is returned without a second asking
// whatever `confirm` says. The terminal is used only when the variable is not set.
std::string ReadPassword(bool confirm) {
    if (const char* env = std::getenv("ZURIREZIZ_PASSWORD")) return env;
    std::string first = AskHidden("Password: ");
    if (confirm) {
        std::string again = AskHidden("Again: ");
        const bool same = first == again;
        // Wiped before the results are acted on, because Fail does not come back.
        sodium_memzero(again.data(), again.size());
        if (!same) Fail("the passwords differ");
    }
    return first;
}

// Keeps every other server (and account command) off the data file for as
// long as this process runs: a POSIX lock on a file beside it, which the
// kernel releases on any exit, a kill included. The lock is not on the data
// file itself, whose locks are SQLite's: closing any descriptor of a file
// drops all of a process's POSIX locks on it.
void LockDataFile(const std::string& dataFile) {
    const std::string path = dataFile + "-lock";
    // The file stays on disk after the process ends; its presence means nothing, only the lock on
    // it does. O_NOFOLLOW refuses a symbolic link under this name, and O_CLOEXEC keeps the
    // descriptor out of programs that are executed.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) Fail("cannot open " + path + ": " + std::strerror(errno));
    struct flock lock {};
    // Start and length stay zero, which for a POSIX lock means the whole file, however long it
    // grows.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &lock) == 0) return;  // kept open until the process ends
    // Saved at once, since later calls may change errno. POSIX allows either EACCES or EAGAIN for
    // a lock that another process holds; anything else is a real failure to lock.
    const int why = errno;
    if (why != EACCES && why != EAGAIN) Fail("cannot lock " + path + ": " + std::strerror(why));
    struct flock holder {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    // The holder may have ended between the two fcntl calls. F_GETLK then reports F_UNLCK, and the
    // message leaves out the pid.
    const bool known = ::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK;
    Fail("the data file is in use by another server" +
         (known ? " (pid " + std::to_string(holder.l_pid) + ")" : std::string()));
}

// `args[0]` is the word "account" itself, so "account add ann --admin" has four entries. Success
// returns 0; every failure leaves through Fail.
int AccountCommand(const Config& config, const std::vector<std::string>& args) {
    if (config.dataFile.empty()) Fail("account commands need --data FILE (the in-memory store starts empty)");
    // Taken before the store is opened, so a command never works on a file that a running server
    // holds.
    LockDataFile(config.dataFile);
    Store store(StoreConfig{config.dataFile, {}, 0});
    store.CreateSchema();
    // The conditional yields a temporary string in both cases, and binding it to the reference
    // keeps it alive to the end of the function.
    const std::string& verb = args.size() > 1 ? args[1] : std::string();
    if (verb == "list" && args.size() == 2) {
        for (const Account& a : ListAccounts(store)) std::cout << a.name << (a.admin ? " admin" : "") << "\n";
        return 0;
    }
    if (verb == "remove" && args.size() == 3) {
        const std::int32_t status = RemoveAccount(store, args[2]);
        if (status == ServerNotFound) Fail("no account " + args[2]);
        if (status != 0) Fail("cannot remove the account: " + std::string(store.ErrorText()));
        return 0;
    }
    if (verb == "add" && (args.size() == 3 || (args.size() == 4 && args[3] == "--admin"))) {
        const std::string& name = args[2];
        // The name is checked, and looked up, before the password is asked for, so a name that
        // cannot be added costs the user no typing.
        if (!ValidAccountName(name)) Fail("an account name is 1 to 31 letters, digits and . _ - @");
        if (FindAccount(store, name)) Fail("account " + name + " exists already");
        std::string password = ReadPassword(true);
        if (!ValidPassword(password)) Fail("a password is 1 to 255 bytes");
        const std::string hash = HashPassword(password);
        // The plain password is wiped before the hash is checked, since the failure branch would
        // end the process with it still in memory.
        sodium_memzero(password.data(), password.size());
        if (hash.empty()) Fail("cannot hash the password");
        // The condition above admits a fourth word only when it is "--admin", so the count alone
        // tells whether the account is an admin.
        if (AddAccount(store, name, hash, args.size() == 4) != 0) {
            Fail("cannot add the account: " + std::string(store.ErrorText()));
        }
        return 0;
    }
    Fail(std::string("unknown account command\n") + kUsage);
}

// Raises the soft limit on open descriptors to the hard one, which needs no privilege. A failure
// is ignored and the old limit stays in force.
void RaiseFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

// Reads the whole command line first, then checks which options go together, and only then takes
// the data file's lock and sets up signals. A replay and an account command each branch off before
// a Server is built.
int main(int argc, char** argv) {
    Config config;
    std::string account;
    std::vector<std::string> command;
    bool listenGiven = false;
    ReplayConfig replay;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves `i` on to the value, so the loop's own step continues after it. The next word is
        // taken whatever it looks like, a leading "--" included.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Fail(arg + " needs a value");
            return argv[++i];
        };
        // Once "account" was seen, every later word belongs to the command. Options must therefore
        // come before it: in "account list --data F" the file is never set, and the command fails
        // for want of one.
        if (!command.empty()) {
            command.push_back(arg);
        } else if (arg == "--listen") {
            if (!SplitHostPort(value(), config.host, config.port)) Fail("--listen takes HOST:PORT");
            listenGiven = true;
        } else if (arg == "--data") {
            config.dataFile = value();
        } else if (arg == "--folder") {
            config.folder = value();
        } else if (arg == "--account") {
            account = value();
        } else if (arg == "--workers") {
            // Text that is no number gives 0 here, which the range check refuses.
            config.workers = std::atoi(value().c_str());
            if (config.workers < 1 || config.workers > 256) Fail("--workers takes 1 to 256");
        } else if (arg == "--memory-limit") {
            const long long mib = std::atoll(value().c_str());
            if (mib < 16) Fail("--memory-limit takes at least 16 (MiB)");
            // MiB to bytes: the minimum of 16 becomes 16,777,216.
            config.memoryLimit = mib << 20;
        } else if (arg == "--trace") {
            config.trace = true;
        } else if (arg == "--replay") {
            replay.capturePath = value();
        } else if (arg == "--learn") {
            // Port 0 can ask for a free port when listening, but it is nothing to connect to.
            if (!SplitHostPort(value(), replay.learnHost, replay.learnPort) || replay.learnPort == 0) {
                Fail("--learn takes HOST:PORT");
            }
        } else if (arg == "--strict") {
            replay.strict = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--version") {
            std::cout << "zurireziz-server " << ZR_SERVER_VERSION_TEXT << "\n";
            return 0;
        } else if (arg == "account") {
            command.push_back(arg);
        } else {
            Fail("unknown argument " + arg + "\n" + kUsage);
        }
    }
    if (replay.capturePath.empty() && (replay.strict || !replay.learnHost.empty())) {
        Fail("--learn and --strict go with --replay");
    }
    if (!replay.capturePath.empty() && (!command.empty() || !config.dataFile.empty() || !account.empty())) {
        Fail("--replay answers from the capture alone: it takes no --data, --account or account command");
    }
    if (!InitCrypto()) Fail("cannot start libsodium");
    if (config.folder.empty() && !config.dataFile.empty()) config.folder = FolderOf(config.dataFile);
    // Leaves before the lock below, because AccountCommand takes it itself.
    if (!command.empty()) return AccountCommand(config, command);

    if (!account.empty() && !config.dataFile.empty()) {
        Fail("--account is for the in-memory store; add accounts to a data file with 'account add'");
    }
    if (listenGiven && !Loopback(config.host)) {
        std::cerr << "zurireziz-server: warning: listening on " << config.host
                  << ", which other machines may reach; this is a development server\n";
    }
    // Must come before the Server opens the store, so that a second server stops here without
    // touching the data.
    if (!config.dataFile.empty()) LockDataFile(config.dataFile);
    RaiseFileLimit();
    // The pid keeps the names of two servers running at once apart.
    config.memoryName = "zurireziz-" + std::to_string(::getpid());

    // Signals are taken by the main thread through a descriptor; every thread
    // started later inherits the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocking is what makes the descriptor below work: an unblocked SIGTERM would take its
    // default action and end the process instead of waiting to be read.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0) Fail("cannot watch for signals");

    if (!replay.capturePath.empty()) {
        replay.host = config.host;
        replay.port = config.port;
        return RunReplay(replay, signalFd);
    }

    try {
        Server server(config);
        server.Open();
        // Done after Open, which makes the store available, and before Run, so the account exists
        // when serving starts. The password comes from the environment alone here; nothing is
        // asked for on the terminal.
        if (!account.empty()) {
            if (!ValidAccountName(account)) Fail("an account name is 1 to 31 letters, digits and . _ - @");
            const char* env = std::getenv("ZURIREZIZ_PASSWORD");
            if (!env || !ValidPassword(env)) Fail("--account needs its password in ZURIREZIZ_PASSWORD");
            const std::string hash = HashPassword(env);
            if (hash.empty() || AddAccount(server.MainStore(), account, hash, true) != 0) {
                Fail("cannot create account " + account);
            }
        } else if (ListAccounts(server.MainStore()).empty()) {
            std::cerr << "zurireziz-server: warning: no accounts, so nobody can log in"
                      << (config.dataFile.empty() ? " (start with --account NAME)\n" : " (see 'account add')\n");
        }
        // Printed after Open, and flushed by std::endl, so a program reading this through a pipe
        // gets the line at once, before Run takes over the thread.
        std::cout << "listening " << server.ListenAddress() << std::endl;
        server.Run(signalFd);
    } catch (const std::exception& e) {
        Fail(e.what());
    }
    return 0;
}

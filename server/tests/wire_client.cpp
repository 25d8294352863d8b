/*
 * Runs the server under test as a child process and talks to it over loopback TCP. A ServerProcess
 * starts the binary on a free port, reads that port from the first line of output and, when
 * stopped, checks the exit and the error output. A Client builds a header and payload, sends them
 * and reads one reply, with failures reported to GoogleTest; Db adds the login and an open
 * database on top. Small helpers encode and decode payload bytes, run one-off server commands, and
 * look at the process through /proc and at its files through SQLite.
 */
#include "wire_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "fuzz_record.h"

namespace zrtest {
namespace {

// Builds argv and the environment for execve.
struct Exec {
    // argv and envp point into these strings. They must not grow or move once the pointers are
    // taken, and a copied Exec would still point into the original.
    std::vector<std::string> strings;
    std::vector<char*> argv, envp;
    Exec(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        strings.push_back(ZR_SERVER_BINARY);
        strings.insert(strings.end(), args.begin(), args.end());
        // The binary's path plus the arguments. Strings before this index go to argv, the later
        // ones to envp.
        const std::size_t argc = strings.size();
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            // An inherited variable is dropped if env sets the same name, so the child sees one
            // value for it.
            if (!env.count(name)) strings.push_back(entry);
        }
        for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
        // Runs after the last push_back, since growing the vector could move the strings and leave
        // the pointers dangling.
        for (std::size_t i = 0; i < strings.size(); ++i) {
            (i < argc ? argv : envp).push_back(strings[i].data());
        }
        // execve finds the end of both arrays by a null pointer.
        argv.push_back(nullptr);
        envp.push_back(nullptr);
    }
};

// Stops the shared servers while the run still counts failures.
class SharedServers : public ::testing::Environment {
public:
    // Destroying a ServerProcess stops it and checks its exit, and those checks need a test run
    // still in progress.
    void TearDown() override { servers.clear(); }
    std::map<std::string, std::unique_ptr<ServerProcess>> servers;
};

// GoogleTest owns the environment and deletes it; this pointer is just for lookups. Registration
// happens during static initialisation, before the tests run.
SharedServers* const sharedServers =
    static_cast<SharedServers*>(::testing::AddGlobalTestEnvironment(new SharedServers));

}  // namespace

ServerProcess& SharedServer(const std::string& name) {
    // Creates an empty slot for a new name. If the constructor throws, the slot stays empty and
    // the next call tries again.
    auto& slot = sharedServers->servers[name];
    if (!slot) slot = std::make_unique<ServerProcess>();
    return *slot;
}

// Lifts the soft limit on open files to the hard limit, which a process may do without privileges.
void RaiseFileLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Puts a zero byte behind each text: {"ab", "c"} becomes 61 62 00 63 00.
Bytes Texts(const std::vector<std::string>& t) {
    Bytes out;
    for (const std::string& s : t) {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
    }
    return out;
}

// Four bytes in the byte order of the machine the tests run on.
Bytes I32(std::int32_t v) {
    Bytes out(4);
    std::memcpy(out.data(), &v, 4);
    return out;
}

// Gives 0 if fewer than four bytes remain at the offset, which looks the same as a stored 0.
// Callers that care must check the size first, as Entries does.
std::int32_t ReadI32(const Bytes& b, std::size_t at) {
    std::int32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Splits a list in which each entry is a 4-byte length followed by that many bytes. An entry that
// runs past the end fails the test, and the entries before it are still returned.
std::vector<Bytes> Entries(const Bytes& list) {
    std::vector<Bytes> out;
    for (std::size_t at = 0; at + 4 <= list.size();) {
        // Read as unsigned, so a negative length becomes a huge one and is caught by the check
        // below.
        const auto n = static_cast<std::uint32_t>(ReadI32(list, at));
        at += 4;
        // Comparing with the bytes left, instead of adding n to the offset, cannot overflow.
        if (n > list.size() - at) {
            ADD_FAILURE() << "list entry runs past the end";
            break;
        }
        out.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(at),
                         list.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    return out;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zrs-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer and the
    // result is read back from it.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void AccountsFile::SetUp() {
    // The password goes through the environment because RunServerCommand leaves the child no
    // terminal to ask on.
    const std::map<std::string, std::string> env = {{"ZURIREZIZ_PASSWORD", kPassword}};
    ASSERT_EQ(RunServerCommand({"--data", file, "account", "add", "admin", "--admin"}, env), 0);
    ASSERT_EQ(RunServerCommand({"--data", file, "account", "add", "bob"}, env), 0);
}

// Runs the server binary to its end and collects stdout and stderr together. Returns its exit
// code, 127 if it could not be executed, or -1 if the pipe failed or a signal ended it.
int RunServerCommand(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     std::string* output) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    // Built before the fork, so the child need not allocate memory between fork and execve.
    Exec e(args, env);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(out[0]);
        ::close(out[1]);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::setsid();  // no terminal to ask on
        ::execve(ZR_SERVER_BINARY, e.argv.data(), e.envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end is closed by now. Were it open, the read below would never see the
    // end of the output.
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    // The wait comes after the output is drained: a child blocked on a full pipe would never exit.
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the resident memory from the VmRSS line of /proc, which is in kB. Returns -1 if there is
// no such line, for example because the process is gone.
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Counts the entries of the process's fd directory. Any error, such as a process that ends
// meanwhile, gives -1 instead of a partial count.
int OpenFiles(pid_t pid) {
    std::error_code e;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", e);
         !e && it != std::filesystem::directory_iterator(); it.increment(e)) {
        ++n;
    }
    return e ? -1 : n;
}

namespace {

// The first column of the first row of `sql` over `file`, as text.
std::string QueryText(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    // The result starts out as an error text and is replaced on success, so a failed open or query
    // shows up in the test's comparison.
    std::string out = "cannot open " + file;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        out = "cannot run " + sql;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(s, 0);
            // The text belongs to the statement and is gone after sqlite3_finalize, so it is
            // copied first. An SQL NULL becomes an empty string.
            out = text ? reinterpret_cast<const char*>(text) : "";
        }
        sqlite3_finalize(s);
    }
    // Also needed after a failed open, which can still leave a handle to release.
    sqlite3_close(db);
    return out;
}

}  // namespace

// SQLite answers ok for an intact database; otherwise this returns the first problem it reports,
// or why the query could not run.
std::string IntegrityCheck(const std::string& file) { return QueryText(file, "PRAGMA integrity_check"); }

long long QueryNumber(const std::string& file, const std::string& sql) {
    const std::string text = QueryText(file, sql);
    // QueryText's error messages contain letters, so they fail the digit test and give -1. A query
    // whose real result is -1 cannot be told apart from that.
    return !text.empty() && text.find_first_not_of("-0123456789") == std::string::npos ? std::stoll(text) : -1;
}

// Starts the server and returns once it has said where it listens, so a client can connect
// straight away. Throws if that line does not come.
ServerProcess::ServerProcess(std::vector<std::string> args) {
    // Port 0 lets the system pick a free port, so several servers can run side by side.
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    char name[] = "/tmp/zrs-stderr-XXXXXX";
    // Errors go to a file and not to a pipe: nobody reads while the server runs, and a full pipe
    // would block it.
    const int err = ::mkstemp(name);
    errFile_ = name;
    int out[2];
    if (err < 0 || ::pipe(out) != 0) {
        if (err >= 0) ::close(err);
        ::unlink(name);
        throw std::runtime_error("cannot set up the server's output");
    }
    Exec e(args, {{"ZURIREZIZ_PASSWORD", kPassword}});
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        ::dup2(err, 2);
        ::close(out[0]);
        ::close(out[1]);
        ::execve(ZR_SERVER_BINARY, e.argv.data(), e.envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err);
    // The first line says where it listens.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Collects output until a whole line is there. The short poll lets the 30 second deadline be
    // checked about every 100 ms.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (::poll(&p, 1, 100) <= 0) continue;
        char c[256];
        const ssize_t n = ::read(out[0], c, sizeof c);
        // End of file means the server exited before it printed its line; the prefix check below
        // then reports it.
        if (n <= 0) break;
        line.append(c, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const std::string prefix = "listening 127.0.0.1:";
    if (line.compare(0, prefix.size(), prefix) != 0) {
        // No destructor runs for this object: the process and its error
        // file go here.
        const std::string why = "the server did not start: " + line + ErrorOutput();
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        ::unlink(errFile_.c_str());
        throw std::runtime_error(why);
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
}

ServerProcess::~ServerProcess() {
    // Stop and KillHard set pid_ to -1, so a server that a test ended itself is not signalled or
    // judged again.
    if (pid_ > 0) {
        const int status = Stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the server's exit: " << status;
    }
    ::unlink(errFile_.c_str());
}

// Asks the server to end, waits for it and looks through its error output. Returns the raw wait
// status, to be read with WIFEXITED and its kin, or -1 if no process is left.
int ServerProcess::Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // A clean stop takes well under a second, and some seconds under
    // ThreadSanitizer with a server holding hundreds of megabytes; a hung
    // one is ended.
    for (int i = 0; i < 4000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10000);
    // 4000 rounds of 10 ms allow 40 seconds. If the loop has already collected the child, this
    // call returns -1 and not 0, so the branch is skipped and status keeps its value.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ADD_FAILURE() << "the server did not stop on SIGTERM";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // What the sanitizers found in the server is the test's failure too.
    const std::string err = ErrorOutput();
    for (const char* sign : {"Sanitizer", "runtime error:"}) {
        EXPECT_EQ(err.find(sign), std::string::npos) << err;
    }
    return status;
}

// Ends the server with no chance to finish its work, as a crash would. Neither the exit nor the
// error output is checked.
void ServerProcess::KillHard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string ServerProcess::ErrorOutput() const {
    std::ifstream in(errFile_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Connects to the server on loopback. With from set, the socket is first bound to that local
// address, so the server sees the connection come from there.
Client::Client(std::uint16_t port, const char* from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from && fd_ >= 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            throw std::runtime_error("cannot bind to " + std::string(from));
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error("cannot connect to the server");
    }
    // Sends small requests at once instead of letting TCP hold them back to join them with later
    // ones.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    record::Connect(this);
}

Client::~Client() {
    record::HangUp(this);
    if (fd_ >= 0) ::close(fd_);
}

// Sends the header exactly as given, so a test can pass lengths that do not fit the payload.
Bytes Client::RequestWith(MessageHeader h, const Bytes& payload) {
    Bytes out(sizeof h);
    std::memcpy(out.data(), &h, sizeof h);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes Client::Request(std::int32_t opcode, const Bytes& payload, std::int32_t p1, std::int32_t p2, std::int32_t p3) {
    MessageHeader h{};
    // length counts the header as well, dataLength just the payload.
    h.length = static_cast<std::uint32_t>(sizeof h + payload.size());
    h.opcode = opcode;
    h.clientId = 289 * 65536 + 4242;
    h.param1 = p1;
    h.param2 = p2;
    h.param3 = p3;
    h.dataLength = static_cast<std::int32_t>(payload.size());
    return RequestWith(h, payload);
}

void Client::Send(const Bytes& bytes) {
    record::Send(this, bytes);
    std::size_t at = 0;
    while (at < bytes.size()) {
        // send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
        // by the server into an error, where SIGPIPE would end the test program.
        const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
            ADD_FAILURE() << "send failed: " << std::strerror(errno);
            return;
        }
        at += static_cast<std::size_t>(n);
    }
}

// Fills n bytes or returns false on a timeout, an error or a closed connection. The deadline
// covers the whole read, however many pieces it comes in. With n of 0 it succeeds at once, which a
// reply without a payload relies on.
bool Client::ReadExactly(std::uint8_t* into, std::size_t n, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (n > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t got = ::recv(fd_, into, n, 0);
        if (got <= 0) return false;
        into += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

Reply Client::Receive(int timeoutMs) {
    Reply r;
    // Stays -1 if no header arrives, so that a missing reply is not taken for a real one.
    r.header.opcode = -1;
    std::uint8_t head[sizeof(MessageHeader)];
    if (!ReadExactly(head, sizeof head, timeoutMs)) {
        ADD_FAILURE() << "no reply";
        return r;
    }
    std::memcpy(&r.header, head, sizeof head);
    // Checked before the subtraction below, which would wrap round to a huge payload size.
    if (r.header.length < sizeof head) {
        ADD_FAILURE() << "reply length below the header size";
        return r;
    }
    // The size comes from length and not from dataLength, because some replies carry a result in
    // dataLength, as IncSysFld's does.
    r.payload.resize(r.header.length - sizeof head);
    if (!ReadExactly(r.payload.data(), r.payload.size(), timeoutMs)) {
        ADD_FAILURE() << "reply payload incomplete";
        r.header.opcode = -1;
        return r;
    }
    r.raw.assign(head, head + sizeof head);
    r.raw.insert(r.raw.end(), r.payload.begin(), r.payload.end());
    return r;
}

// Sends one request and takes the next reply on the connection as its answer, so a reply left
// unread by an earlier Send would be mistaken for it.
Reply Client::Call(std::int32_t opcode, const Bytes& payload, std::int32_t p1, std::int32_t p2, std::int32_t p3) {
    Send(Request(opcode, payload, p1, p2, p3));
    return Receive();
}

Reply Client::CallWith(const MessageHeader& h, const Bytes& payload) {
    Send(RequestWith(h, payload));
    return Receive();
}

bool Client::ClosedByServer(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    std::uint8_t c;
    // The socket becomes readable for data as well as for a close; recv returning 0 means the
    // close. If data is waiting, one byte of it is consumed and the answer is false.
    return ::recv(fd_, &c, 1, 0) == 0;
}

// Shakes hands first, which yields the connection id that tests compare with, then logs in with
// four texts. Returns the login's status, 0 for success.
std::int32_t Client::Login(const std::string& user, const std::string& password) {
    const Reply hello = Call(Op(Opcode::Handshake));
    connectionId_ = hello.header.connectionId;
    // A password check takes its time, the more so for many logins at once
    // in a build with sanitizers: its reply gets longer than others.
    Send(Request(Op(Opcode::StringLogin), Texts({user, "tests", password, "group"})));
    return Receive(kLoginTimeoutMs).header.status;
}

// Connects, logs in as admin and opens the database under the given number, creating it if it is
// missing. The checks are EXPECT because ASSERT returns from the function, which a constructor
// does not allow.
Db::Db(std::uint16_t port, const std::string& name, int number) : c(port) {
    EXPECT_EQ(c.Login("admin"), 0);
    EXPECT_EQ(c.Call(Op(Opcode::OpenDbExA), Texts({name}), number, 0, 1).header.status, 0);
}

}  // namespace zrtest

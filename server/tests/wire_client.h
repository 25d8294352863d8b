// Test support: the server as a child process, and a client that speaks the
// wire protocol over a plain loopback socket.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wire/wire.h"

namespace zrtest {

using Bytes = std::vector<std::uint8_t>;
using zr::wire::MessageHeader;
using zr::wire::Opcode;

constexpr std::int32_t Op(Opcode o) { return static_cast<std::int32_t>(o); }

// The password the test servers' accounts have.
inline const char* const kPassword = "pw-for-tests";

Bytes B(const std::string& text);                 // the bytes of a text, no terminator
Bytes Texts(const std::vector<std::string>& t);   // each text and a NUL
Bytes I32(std::int32_t v);
std::int32_t ReadI32(const Bytes& b, std::size_t at);
Bytes operator+(Bytes a, const Bytes& b);
// Splits a list reply (u32 count, bytes) into its entries.
std::vector<Bytes> Entries(const Bytes& list);

// A fresh folder under the system's temporary folder, removed with its
// content at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs the server binary to the end (account commands); returns its exit
// code and fills `output` with what it printed.
int RunServerCommand(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     std::string* output = nullptr);

// A data file of its own with the admin account "admin" and the ordinary
// account "bob", both with the tests' password.
class AccountsFile : public ::testing::Test {
protected:
    void SetUp() override;
    TempDir dir;
    const std::string file = dir.File("store.db");
};

// Lets a test open more connections than the default soft limit.
void RaiseFileLimit();

// Figures of a running process, from /proc: its resident size in KiB
// (VmRSS), and how many files it holds open.
long ResidentKiB(pid_t pid);
int OpenFiles(pid_t pid);

// Opens a data file with SQLite itself (the server stopped) and returns
// what PRAGMA integrity_check says: "ok" for an intact file.
std::string IntegrityCheck(const std::string& file);
// The single number the query `sql` answers over the data file, or -1.
long long QueryNumber(const std::string& file, const std::string& sql);

class ServerProcess {
public:
    // Starts `zurireziz-server --listen 127.0.0.1:0 ARGS` with the password
    // in the environment, and waits for its "listening" line.
    explicit ServerProcess(std::vector<std::string> args = {"--account", "admin"});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::uint16_t Port() const { return port_; }
    pid_t Pid() const { return pid_; }
    // SIGTERM, then the exit status as waitpid gives it.
    int Stop();
    void KillHard();  // SIGKILL
    // What the server wrote to standard error so far.
    std::string ErrorOutput() const;

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string errFile_;
};

// A server shared by the tests of one file, in memory with the admin
// account "admin"; stopped (and its exit checked) at the end of the run.
ServerProcess& SharedServer(const std::string& name);

struct Reply {
    MessageHeader header{};
    Bytes payload;
    Bytes raw;  // header and payload as received
};

class Client {
public:
    static constexpr int kLoginTimeoutMs = 90000;
    // `from`: the loopback address to connect from (127.0.0.1 unless given).
    explicit Client(std::uint16_t port, const char* from = nullptr);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // A request: the header's length and dataLength follow the payload
    // unless given.
    static Bytes Request(std::int32_t opcode, const Bytes& payload = {}, std::int32_t p1 = 0, std::int32_t p2 = 0,
                         std::int32_t p3 = 0);
    static Bytes RequestWith(MessageHeader h, const Bytes& payload);

    void Send(const Bytes& bytes);
    // The next whole reply; fails the test (and returns an empty reply with
    // opcode -1) when none comes within the time-out.
    Reply Receive(int timeoutMs = 20000);
    Reply Call(std::int32_t opcode, const Bytes& payload = {}, std::int32_t p1 = 0, std::int32_t p2 = 0,
               std::int32_t p3 = 0);
    Reply CallWith(const MessageHeader& h, const Bytes& payload);
    // True when the server closes the connection within the time-out (and
    // sends nothing more first).
    bool ClosedByServer(int timeoutMs = 5000);

    // Handshake, then a string login; returns the login's status (and fails
    // the test when no reply comes within kLoginTimeoutMs).
    std::int32_t Login(const std::string& user, const std::string& password = kPassword);
    std::int32_t connectionId() const { return connectionId_; }
    int fd() const { return fd_; }

private:
    bool ReadExactly(std::uint8_t* into, std::size_t n, int timeoutMs);
    int fd_ = -1;
    std::int32_t connectionId_ = 0;
};

// Asks `test` again for up to five seconds until it holds: for what the
// server does on its own time, such as noticing a closed connection.
template <typename Test>
bool Eventually(Test test) {
    for (int i = 0; i < 500; ++i) {
        if (test()) return true;
        ::usleep(10000);
    }
    return false;
}

// One logged-in admin client with database `name` open as number 0.
struct Db {
    Db(std::uint16_t port, const std::string& name, int number = 0);
    Client c;
};

}  // namespace zrtest

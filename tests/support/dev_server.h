// The development server, for the tests that run the library against it.
//
// Natively each test starts a server process of its own, which it can stop,
// restart on the same data and kill. The Windows build has no server of its
// own: there a test uses the one the test run started beside it, whose
// address the file e2e-server.txt in the working folder gives; a test that
// needs to restart or kill the server cannot run there.
#pragma once

#include <cstdint>
#include <string>

namespace zrtest {

class DevServer {
public:
    struct Options {
        std::string data;  // a file for the store; empty: in memory
        int workers = 2;
    };

    DevServer();
    explicit DevServer(Options options);
    ~DevServer();  // stops the server: SIGTERM, then waits for it
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    // Whether this build can stop, restart and kill its server.
    static bool OwnsProcess();

    bool Running() const { return !address_.empty(); }
    const std::string& Address() const { return address_; }
    // The administrator account the server has.
    static const char* User() { return "e2e"; }
    static const char* Password() { return ZR_E2E_PASSWORD; }

    // Natively only: a clean stop (SIGTERM), a start on the same data and
    // port, and a kill -9 at once.
    void Stop();
    bool Start();
    void Kill();

private:
    // SIGKILL when hard, else SIGTERM; then waits for the process.
    void End(bool hard);

    Options options_;
    std::string address_;
    std::string port_ = "0";
    long pid_ = -1;
};

// A fresh file name in a folder of the test's own, for a store; the folder
// and all in it (the store's lock and journal files, archives made beside
// it) go when this does. On Windows it is the name alone, in the working
// folder, which the test run owns.
class TemporaryStore {
public:
    explicit TemporaryStore(const char* name);
    ~TemporaryStore();
    TemporaryStore(const TemporaryStore&) = delete;
    TemporaryStore& operator=(const TemporaryStore&) = delete;

    const std::string& Path() const { return path_; }

private:
    std::string folder_;
    std::string path_;
};

}  // namespace zrtest

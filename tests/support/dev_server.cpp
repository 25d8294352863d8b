/*
 * Launches the server binary as a child process, learns from the first line it prints where it
 * listens, and ends it by signal. Start goes through Spawn and then ReadListeningLine, while Stop,
 * Kill and the destructor meet in End, which also reaps the child. They share address_: a start
 * that worked fills it, End clears it, and Running looks at nothing else. On Windows no process is
 * started and the address is read from a file.
 */
#include "dev_server.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace zrtest {

namespace {

#ifndef _WIN32
// Runs the server binary with the arguments; its standard output comes back
// through *output when asked for. The account password travels in the
// environment, never on a command line.
long Spawn(const std::vector<std::string>& arguments, int* output) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> variables = {std::string("ZURIREZIZ_PASSWORD=") + DevServer::Password()};
    for (char** variable = environ; *variable; ++variable) {
        // Drops an inherited copy, so that the child sees just the entry placed first above.
        if (std::string(*variable).rfind("ZURIREZIZ_PASSWORD=", 0) != 0) variables.push_back(*variable);
    }
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeEnds[2] = {-1, -1};
    if (output && ::pipe(pipeEnds) == 0) {
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    }
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end closed, ReadListeningLine gets end of file if the
    // child exits without printing; left open, the read would block for ever.
    if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
    if (output) *output = pipeEnds[0];
    return spawned == 0 ? pid : -1;
}

int Wait(long pid) {
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0) {
    }
    return status;
}

// The "listening HOST:PORT" line the server prints once it accepts.
std::string ReadListeningLine(int output) {
    std::string line;
    char c;
    while (::read(output, &c, 1) == 1 && c != '\n') line += c;
    ::close(output);
    const std::string prefix = "listening ";
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
}
#endif

}  // namespace

DevServer::DevServer() : DevServer(Options{}) {}

DevServer::DevServer(Options options) : options_(std::move(options)) {
#ifdef _WIN32
    std::ifstream file("e2e-server.txt");
    std::getline(file, address_);
#else
    // A store on file must hold the account before the server opens it; an in-memory one gets it
    // through --account in Start. A failure here returns with address_ empty, so Running is false.
    if (!options_.data.empty()) {
        const long pid =
            Spawn({ZR_SERVER_BINARY, "--data", options_.data, "account", "add", User(), "--admin"}, nullptr);
        if (pid < 0 || Wait(pid) != 0) return;
    }
    Start();
#endif
}

DevServer::~DevServer() { Stop(); }

bool DevServer::OwnsProcess() {
#ifdef _WIN32
    return false;
#else
    return true;
#endif
}

bool DevServer::Start() {
#ifndef _WIN32
    std::vector<std::string> arguments = {ZR_SERVER_BINARY, "--listen", "127.0.0.1:" + port_, "--workers",
                                          std::to_string(options_.workers)};
    if (options_.data.empty()) {
        arguments.insert(arguments.end(), {"--account", User()});
    } else {
        arguments.insert(arguments.end(), {"--data", options_.data});
    }
    int output = -1;
    pid_ = Spawn(arguments, &output);
    if (pid_ < 0) return false;
    address_ = ReadListeningLine(output);
    if (address_.empty()) {
        Kill();
        return false;
    }
    // port_ begins as "0", which lets the system choose a port. An address ending in ":40123" sets
    // it to "40123", so a later Start asks for the same port again.
    port_ = address_.substr(address_.rfind(':') + 1);
#endif
    return Running();
}

void DevServer::Stop() { End(false); }

void DevServer::Kill() { End(true); }

void DevServer::End(bool hard) {
#ifndef _WIN32
    // Makes a second end harmless, such as the destructor's after Stop.
    if (pid_ < 0) return;
    ::kill(static_cast<pid_t>(pid_), hard ? SIGKILL : SIGTERM);
    Wait(pid_);
    pid_ = -1;
    address_.clear();
#else
    (void)hard;
#endif
}

TemporaryStore::TemporaryStore(const char* name) : path_(name) {
#ifndef _WIN32
    char folder[] = "/tmp/zurireziz-e2e-XXXXXX";
    // mkdtemp rewrites the X's in place, hence the writable array. If it fails, folder_ stays
    // empty, path_ stays the bare name and the destructor deletes nothing.
    if (!::mkdtemp(folder)) return;
    folder_ = folder;
    path_ = folder_ + "/" + name;
#endif
}

TemporaryStore::~TemporaryStore() {
    if (folder_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

}  // namespace zrtest

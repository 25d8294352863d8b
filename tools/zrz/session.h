// A handle connected to the server, logged in when a command needs it and a
// user is given; the options every command shares; and the failure every
// command reports with its result code, the code's name and a hint.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

#include "output.h"

namespace zrz {

struct Options {
    std::string server = "127.0.0.1:39421";
    std::string user;   // empty: no login
    std::string group;  // the login's group text
    Format format = Format::Table;
    bool hex = false;           // record keys and values in hex, given and shown
    bool replace = false;       // record put and import overwrite
    double timeout = 0;         // seconds a command may wait for the server; 0: no limit
    std::int64_t maxRows = -1;  // sql: the most rows printed; -1: all
    bool stopOnError = true;    // scripts: stop at the first failed command
};

// Exit statuses.
enum Exit { kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitConnection = 3, kExitTimeout = 4 };

// A call that did not give 0.
class Failure : public std::runtime_error {
public:
    // what was done; the code; a hint for the user; what the server said.
    Failure(const std::string& what, std::int32_t code, std::string hint = "", std::string said = "");
    std::int32_t code;
    std::string hint;
    std::string said;
};

// The exit status a failed call gives: 3 when the server could not be
// reached or the connection was lost, else 1.
int ExitStatusOf(std::int32_t code);

using Hints = std::initializer_list<std::pair<std::int32_t, const char*>>;

// Throws a Failure naming what was done when the result is not 0, with the
// hint given for its code, or a general one.
void Check(std::int32_t result, const std::string& what, Hints hints = {});

// "error 10015 (ResultNotConnected)" ("error 10015, ResultNotConnected"
// with ", " before the name), or without a name for a code the library
// does not know.
std::string Describe(std::int32_t code, const char* beforeName = nullptr);

class Session {
public:
    // Connects to the server.
    explicit Session(const Options& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Logs in once, with a user; the password comes from ZURIREZIZ_PASSWORD,
    // the password file ZURIREZIZ_PASSFILE or the terminal.
    void LogIn(const Options& options);

    std::int32_t handle() const { return handle_; }

private:
    std::int32_t handle_ = -1;
    bool loggedIn_ = false;
};

// The password for user on server from a password file: lines
// server:user:password, `*` matching any server or user, `\:` and `\\`
// within a field, `#` comment lines. The file must be readable by its owner
// alone. False when no line matches.
bool PasswordFromFile(const std::string& path, const std::string& server, const std::string& user,
                      std::string& password);

}  // namespace zrz

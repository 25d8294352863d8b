// A handle connected to the server, logged in when a user is given; and the
// failure every command reports with its result code and the code's name.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace zrz {

struct Options {
    std::string server = "127.0.0.1:39421";
    std::string user;   // empty: no login
    std::string group;  // the login's group text
    bool json = false;
};

// A call that did not give 0.
class Failure : public std::runtime_error {
public:
    Failure(const std::string& what, std::int32_t code);
    std::int32_t code;
};

// Throws a Failure naming what was done when the result is not 0.
void Check(std::int32_t result, const std::string& what);

// "error 10015 (ResultNotConnected)", or without a name for a code the
// library does not know.
std::string Describe(std::int32_t code);

class Session {
public:
    // Connects to the server and, with a user, logs in; the password comes
    // from ZURIREZIZ_PASSWORD or is asked for on the terminal.
    explicit Session(const Options& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    std::int32_t handle() const { return handle_; }
    // The server's connection id for this handle, as its status record
    // carries it.
    std::int32_t ConnectionId() const;

private:
    std::int32_t handle_ = -1;
};

}  // namespace zrz

#include "session.h"

#include <cstdlib>
#include <cstring>

#include "terminal.h"
#include "zurireziz.h"

namespace zrz {

namespace {

constexpr char kPasswordVariable[] = "ZURIREZIZ_PASSWORD";
constexpr char kApplication[] = "zrz";

// A text into a 32-byte field of the block; false when it does not fit.
bool Put(char (&field)[32], const std::string& text) {
    if (text.size() >= sizeof field) return false;
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), text.size());
    return true;
}

}  // namespace

Failure::Failure(const std::string& what, std::int32_t failed)
    : std::runtime_error(what + ": " + Describe(failed)), code(failed) {}

void Check(std::int32_t result, const std::string& what) {
    if (result != ResultOk) throw Failure(what, result);
}

std::string Describe(std::int32_t code) {
    const char* name = ZrResultName(code);
    return "error " + std::to_string(code) + (name ? std::string(" (") + name + ")" : std::string());
}

Session::Session(const Options& options) {
    Check(CreateDbHandler(&handle_), "create a handle");
    try {
        Check(Connect(handle_, options.server.c_str()), "connect to " + options.server);
        if (options.user.empty()) return;
        std::string password;
        if (const char* fromEnvironment = std::getenv(kPasswordVariable)) {
            password = fromEnvironment;
        } else if (!ReadHidden("password for " + options.user + ": ", password)) {
            throw std::runtime_error(std::string("no password: set ") + kPasswordVariable + " or run on a terminal");
        }
        UserParams block = {};
        block.size = sizeof block;
        block.version = 4;
        // The handle is connected already; the address only travels along.
        Put(block.serverAddress, options.server);
        Put(block.openMode, "s");
        const bool fits = Put(block.login1, options.user) && Put(block.login2, kApplication) &&
                          Put(block.login3, password) && Put(block.login4, options.group);
        Wipe(password);
        if (!fits) {
            std::memset(&block, 0, sizeof block);
            throw std::runtime_error("user, password and group must be at most 31 characters each");
        }
        const std::int32_t login = InitUserEx(handle_, &block);
        volatile std::uint8_t* bytes = reinterpret_cast<std::uint8_t*>(&block);
        for (std::size_t i = 0; i < sizeof block; ++i) bytes[i] = 0;
        Check(login, "log in as " + options.user);
    } catch (...) {
        FreeDbHandler(handle_);
        throw;
    }
}

Session::~Session() { FreeDbHandler(handle_); }

std::int32_t Session::ConnectionId() const {
    StatusRecord record = {};
    // Publishing a record stamps it with this connection's words.
    Check(SetUserInfo(handle_, &record), "read the connection id");
    return record.connectionId;
}

}  // namespace zrz

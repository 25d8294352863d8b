/*
 * Connects a handle to the server, finds a password for the login and turns result codes into
 * exceptions that carry a hint. The constructor must succeed before LogIn can run, and LogIn does
 * nothing once a login has gone through or when no user is given. Failing calls pass through
 * Check, which throws a Failure built from Describe's text and a hint, and ExitStatusOf maps the
 * same code to the status of the process. Passwords are overwritten after use, so the order of
 * wiping and throwing matters here.
 */
#include "session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "terminal.h"
#include "zurireziz.h"

namespace zrz {

namespace {

constexpr char kPasswordVariable[] = "ZURIREZIZ_PASSWORD";
constexpr char kPasswordFileVariable[] = "ZURIREZIZ_PASSFILE";
constexpr char kApplication[] = "zrz";

// A text into a 32-byte field of the block; false when it does not fit.
bool Put(char (&field)[32], const std::string& text) {
    // One byte stays free for the terminating zero: 31 bytes fit, 32 do not. A refused text leaves
    // the field as it was.
    if (text.size() >= sizeof field) return false;
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), text.size());
    return true;
}

const char* GeneralHint(std::int32_t code) {
    switch (code) {
        case ServerNotLoggedIn:
            return "log in with --user NAME (or ZURIREZIZ_USER)";
        case ServerLoginFailed:
            return "check the user name and the password";
        case ServerDenied:
            return "the server refuses this to this account (some commands need an admin account)";
        case ServerNotFound:
            return "no such name or number on the server";
        case ResultVersionMismatch:
            return "the server speaks another version of the protocol than this library";
        case ResultBadAddress:
            return "give the server as host, host:port or [v6]:port";
        default:
            break;
    }
    // Negative codes count as connection trouble, as in ExitStatusOf; keep the two in step.
    if (code < 0 || code == ResultNotConnected) return "is the server running there, and reachable?";
    return "";
}

}  // namespace

// With a server text the message reads "what: said (error N, Name)", else "what: error N (Name)".
// The base class is built first, so saidText is still whole there and is moved into said only
// afterwards.
Failure::Failure(const std::string& what, std::int32_t failed, std::string hintText, std::string saidText)
    : std::runtime_error(saidText.empty() ? what + ": " + Describe(failed)
                                          : what + ": " + saidText + " (" + Describe(failed, ", ") + ")"),
      code(failed),
      hint(std::move(hintText)),
      said(std::move(saidText)) {}

int ExitStatusOf(std::int32_t code) {
    if (code < 0 || code == ResultNotConnected || code == ResultVersionMismatch || code == ResultBadAddress) {
        return kExitConnection;
    }
    return kExitFailed;
}

void Check(std::int32_t result, const std::string& what, Hints hints) {
    if (result == ResultOk) return;
    // The caller's hints come first and the first match wins; GeneralHint is asked only when none
    // fits.
    for (const auto& [code, hint] : hints) {
        if (code == result) throw Failure(what, result, hint);
    }
    throw Failure(what, result, GeneralHint(result));
}

std::string Describe(std::int32_t code, const char* beforeName) {
    const char* name = ZrResultName(code);
    // A code without a name gives just "error N", whatever beforeName is.
    if (!name) return "error " + std::to_string(code);
    return "error " + std::to_string(code) +
           (beforeName ? beforeName + std::string(name) : " (" + std::string(name) + ")");
}

Session::Session(const Options& options) {
    Check(CreateDbHandler(&handle_), "create a handle");
    const std::int32_t connected = Connect(handle_, options.server.c_str());
    if (connected != ResultOk) {
        // A constructor that throws gets no destructor call, so the handle must be freed here
        // before Check throws.
        FreeDbHandler(handle_);
        Check(connected, "connect to " + options.server);
    }
}

void Session::LogIn(const Options& options) {
    if (loggedIn_ || options.user.empty()) return;
    std::string password;
    const char* file = std::getenv(kPasswordFileVariable);
    // The variable wins as soon as it is set, even to an empty text. Next comes the password file,
    // whose branch is empty because the condition itself fills password. A file without a matching
    // line falls through to the prompt, but one that fails the owner check or cannot be opened
    // throws instead.
    if (const char* fromEnvironment = std::getenv(kPasswordVariable)) {
        password = fromEnvironment;
    } else if (file && *file && PasswordFromFile(file, options.server, options.user, password)) {
    } else if (ReadHidden("password for " + options.user + ": ", password)) {
        // The time typed is not the server's: the limit starts again.
        ArmWatchdog(options.timeout);
    } else {
        throw std::runtime_error(std::string("no password: set ") + kPasswordVariable + " or " + kPasswordFileVariable +
                                 ", or run on a terminal");
    }
    UserParams block = {};
    block.size = sizeof block;
    block.version = 4;
    // The handle is connected already; the address only travels along.
    Put(block.serverAddress, options.server);
    Put(block.openMode, "s");
    // The && stops at the first text that does not fit, and one message covers all four fields.
    const bool fits = Put(block.login1, options.user) && Put(block.login2, kApplication) &&
                      Put(block.login3, password) && Put(block.login4, options.group);
    // The block has its own copy by now, so the string can go before either way out.
    Wipe(password);
    if (!fits) {
        std::memset(&block, 0, sizeof block);
        throw std::runtime_error("user, password and group must be at most 31 bytes each");
    }
    // The result is kept and not checked at once, because Check may throw and the block still
    // holds the password. The volatile pointer keeps the compiler from dropping writes to memory
    // that is not read again.
    const std::int32_t login = InitUserEx(handle_, &block);
    volatile std::uint8_t* bytes = reinterpret_cast<std::uint8_t*>(&block);
    for (std::size_t i = 0; i < sizeof block; ++i) bytes[i] = 0;
    Check(login, "log in as " + options.user);
    // Reached only after a successful login, so a failed one can be tried again on the same
    // Session.
    loggedIn_ = true;
}

Session::~Session() { FreeDbHandler(handle_); }

bool PasswordFromFile(const std::string& path, const std::string& server, const std::string& user,
                      std::string& password) {
    std::string why;
    if (!OwnerOnlyFile(path, why))
        throw std::runtime_error(std::string(kPasswordFileVariable) + " " + path + ": " + why);
    std::FILE* file = OpenFile(path, "rb");
    if (!file) throw std::runtime_error(std::string("cannot read ") + kPasswordFileVariable + " " + path);
    bool found = false;
    // The first matching line wins, so lines for one server or user belong above those with `*`.
    for (std::string line; !found && ReadLine(file, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields(1);
        for (std::size_t i = 0; i < line.size(); ++i) {
            // A backslash takes the next character literally, so `a\:b` is the one field "a:b"; a
            // backslash at the end of the line stays as it is.
            if (line[i] == '\\' && i + 1 < line.size()) {
                fields.back() += line[++i];
            } else if (line[i] == ':') {
                fields.emplace_back();
            } else {
                fields.back() += line[i];
            }
        }
        if (fields.size() < 3) continue;
        // The last field is the password, the one before it the user; the
        // server's own colons (host:port) need no escape.
        std::string lineServer = fields[0];
        // Joins everything before the last two fields again: "db:39421:ann:pw" splits into four,
        // giving server "db:39421", user "ann" and password "pw". The comparison below is of exact
        // text, so a host name does not match its address.
        for (std::size_t i = 1; i + 2 < fields.size(); ++i) lineServer += ":" + fields[i];
        const std::string& lineUser = fields[fields.size() - 2];
        if ((lineServer == "*" || lineServer == server) && (lineUser == "*" || lineUser == user)) {
            password = fields.back();
            found = true;
        }
        // The caller's password is a copy, so wiping the fields leaves it intact.
        Wipe(line);
        for (auto& field : fields) Wipe(field);
    }
    std::fclose(file);
    return found;
}

}  // namespace zrz

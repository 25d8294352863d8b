// What every zrz command is given: the shared options and one session
// (connected and logged in on first need, kept for all the commands of a
// script), its words, and the result it fills.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "output.h"
#include "session.h"

namespace zrz {

// A command line that cannot be read: exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Context {
    Options options;
    std::unique_ptr<Session> session;

    // Connected, without a login.
    Session& Connected() {
        if (!session) session = std::make_unique<Session>(options);
        return *session;
    }
    // Connected and, with a user, logged in.
    Session& LoggedIn() {
        Session& s = Connected();
        s.LogIn(options);
        return s;
    }
};

// A command's words after its name.
struct Args {
    std::string command;
    std::vector<std::string> words;

    const std::string& At(std::size_t i, const char* what) const {
        if (i >= words.size()) throw UsageError(command + ": " + what + " missing");
        return words[i];
    }
    // Extra words are an error.
    void AtMost(std::size_t count) const {
        if (words.size() > count) throw UsageError(command + ": unexpected word " + words[count]);
    }
};

using Run = void (*)(Context&, const Args&, Result&);
// A command that reads its own options and prints for itself: it is given
// all its words (its name first) and whether --json came before it, and
// gives the exit status.
using RunDirect = int (*)(const std::vector<std::string>& words, bool json);

// One entry of the command table: its name, its usage lines, what it does
// and the JSON object it prints; run, or for a command of its own options
// direct.
struct CommandSpec {
    const char* name;
    const char* usage;
    const char* help;
    const char* json;
    Run run;
    RunDirect direct = nullptr;
};

std::int32_t Integer(const std::string& text, const char* what);

// The commands of commands.cpp.
void Version(Context&, const Args&, Result&);
void Ping(Context&, const Args&, Result&);
void Time(Context&, const Args&, Result&);
void WhoAmI(Context&, const Args&, Result&);
void Clients(Context&, const Args&, Result&);
void Kill(Context&, const Args&, Result&);
void Services(Context&, const Args&, Result&);
void Stats(Context&, const Args&, Result&);
void Param(Context&, const Args&, Result&);
void Sql(Context&, const Args&, Result&);
void Database(Context&, const Args&, Result&);
void Record(Context&, const Args&, Result&);
void Blob(Context&, const Args&, Result&);
void Archive(Context&, const Args&, Result&);
void Restore(Context&, const Args&, Result&);

// The library's version, as 6.6.6.430.
std::string LibraryVersion();

}  // namespace zrz

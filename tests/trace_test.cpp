// The call trace of the built library, switched on by the environment as a
// user does it for a program they cannot rebuild: the library reads the
// variables when it is loaded, so each case runs in a fresh process started
// with them set.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "fixtures.h"
#include "zurireziz.h"

namespace {

using namespace zrtest;

// An empty value removes the variable instead of setting it to an empty string, which is how
// TearDown clears both.
void SetVariable(const char* name, const std::string& value) {
#ifdef _WIN32
    ::SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
#else
    if (value.empty()) {
        ::unsetenv(name);
    } else {
        ::setenv(name, value.c_str(), 1);
    }
#endif
}

// The process id keeps test programs running side by side from sharing a file, as in
// /tmp/zr-trace-calls-1234.txt for process 1234.
std::string TracePath(const char* name) {
#ifdef _WIN32
    char folder[MAX_PATH];
    ::GetTempPathA(sizeof folder, folder);
    // GetTempPathA ends the folder with a backslash, so no separator is added.
    return std::string(folder) + name + "-" + std::to_string(::GetCurrentProcessId()) + ".txt";
#else
    return std::string("/tmp/") + name + "-" + std::to_string(::getpid()) + ".txt";
#endif
}

// A file that does not exist gives an empty string, not an error; the last test relies on this.
std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The trace's variables for the fresh processes of one test, cleared after.
class Traced : public ::testing::Test {
protected:
    // Must be called before the fresh process is started, since that process takes its environment
    // from this one. An old file of the same name is removed first so that only this run's lines
    // are counted. The default level leaves the level variable unset.
    void Start(const char* name, const char* level = "") {
        path = TracePath(name);
        std::remove(path.c_str());
        SetVariable("ZURIREZIZ_TRACE", path);
        SetVariable("ZURIREZIZ_TRACE_LEVEL", level);
    }
    // Runs after a failed ASSERT too, so neither the variables nor the file reach the next test.
    void TearDown() override {
        SetVariable("ZURIREZIZ_TRACE", "");
        SetVariable("ZURIREZIZ_TRACE_LEVEL", "");
        std::remove(path.c_str());
    }

    // Each line of the file: the time and the ids checked and taken off,
    // and the duration. Lines not of that form come back whole, marked.
    std::vector<std::string> CallLines() const {
        // The one captured group runs from "handle" up to the duration. A line ending in "pid 12
        // tid 34 handle - FreePtr(ptr) = 0 ResultOk 5 us" is returned as "handle - FreePtr(ptr) =
        // 0 ResultOk".
        static const std::regex form(
            "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} pid \\d+ tid \\d+ (handle .*) \\d+ us$");
        std::vector<std::string> lines;
        std::istringstream in(Contents(path));
        for (std::string line; std::getline(in, line);) {
            std::smatch parts;
            // A malformed line is kept rather than dropped, so it still counts towards the number
            // of lines and shows its text when a comparison fails.
            lines.push_back(std::regex_match(line, parts, form) ? parts[1].str() : "NOT A CALL LINE: " + line);
        }
        return lines;
    }

    // Set by Start, or directly by a test that needs a special location; TearDown removes whatever
    // it names.
    std::string path;
};

// Makes twelve calls in one process and compares the trace line by line, in call order. Between
// them they cover the forms an argument can take: numbers, quoted strings, a hidden password,
// sized buffers and plain pointers, as well as calls that are refused.
TEST_F(Traced, EachCallGivesOneLineWithItsArgumentsAndResult) {
    Start("zr-trace-calls");
    const std::string secret = "pw-never-in-the-trace";
    // Six characters more than the 64 the trace is expected to show, so the cut and the dots after
    // it are exercised.
    const std::string longText(70, 'q');
    ZR_IN_FRESH_PROCESS({
        StandInServer server;
        ASSERT_EQ(RemoteParams("init_ex", server.Address().c_str(), 0, 0, 0), 0);
        ASSERT_EQ(InitUser("user", "app", secret.c_str(), "group"), 0);
        server.Script(4, WithPayload(Pattern(6, 40)));
        Bytes record = Pattern(6);
        void* buffer = record.data();
        EXPECT_EQ(FindRec(0, 1, 2, 6, &buffer), 0);
        server.Script(34, WithPayload(Pattern(7)));
        const std::int32_t keyLength = 3;
        void* key = nullptr;
        std::int32_t restLength = 0;
        void* rest = nullptr;
        EXPECT_EQ(FirstRecEx(0, 5, 6, &keyLength, &key, &restLength, &rest), 0);
        EXPECT_EQ(FreePtr(key), 0);
        EXPECT_EQ(FreePtr(rest), 0);
        const Bytes blob = Pattern(5);
        std::int32_t id = 0;
        EXPECT_EQ(NewBlob(0, &id, 5, blob.data()), 0);
        EXPECT_EQ(SqlOperation(0, "select \"it\"", 1), 0);
        EXPECT_EQ(SqlOperation(0, longText.c_str(), 2), 0);
        EXPECT_EQ(OpenDb(0, 25), ResultBadArgument);
        EXPECT_EQ(DelBlob(7, 1), ResultBadHandle);
        EXPECT_EQ(FreeDbHandler(0), 0);
    });
    const std::string address = "127.0.0.1:";
    const std::vector<std::string> lines = CallLines();
    const std::string q64(64, 'q');
    // A dash stands where the call takes no handle. A refused call is traced as well, and DelBlob
    // shows the 7 it was given although no such handle exists. Input buffers appear by size, as
    // with the 5 bytes of NewBlob, and output pointers only as ptr.
    const std::vector<std::string> expected = {
        "handle - InitUser(\"user\", \"app\", ***, \"group\") = 0 ResultOk",
        "handle 0 FindRec(0, 1, 2, 6, [6 bytes]) = 0 ResultOk",
        "handle 0 FirstRecEx(0, 5, 6, ptr, ptr, ptr, ptr) = 0 ResultOk",
        "handle - FreePtr(ptr) = 0 ResultOk",
        "handle - FreePtr(ptr) = 0 ResultOk",
        "handle 0 NewBlob(0, ptr, 5, [5 bytes]) = 0 ResultOk",
        "handle 0 SqlOperation(0, \"select \\\"it\\\"\", 1) = 0 ResultOk",
        "handle 0 SqlOperation(0, \"" + q64 + "\"..., 2) = 0 ResultOk",
        "handle 0 OpenDb(0, 25) = 10022 ResultBadArgument",
        "handle 7 DelBlob(7, 1) = 10014 ResultBadHandle",
        "handle 0 FreeDbHandler(0) = 0 ResultOk",
    };
    // The extra line is RemoteParams, checked separately below. A wrong count stops the test here,
    // because the following lines index into `lines`.
    ASSERT_EQ(lines.size(), expected.size() + 1);
    // The server's port differs from run to run, so this line is checked in two parts around it.
    // Calling rfind with position 0 tests for a prefix.
    EXPECT_EQ(lines[0].rfind("handle - RemoteParams(\"init_ex\", \"127.0.0.1:", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("\", 0, 0, 0) = 0 ResultOk"), std::string::npos) << lines[0];
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i + 1], expected[i]);
    // Searches the raw file, not the parsed lines, so the password is found wherever it might
    // stand.
    EXPECT_EQ(Contents(path).find(secret), std::string::npos);
}

// Level 2: each request and reply decoded as the server's trace shows them,
// before the line of the call that made them; the password of either login
// never written.
TEST_F(Traced, LevelTwoAddsEachMessageAndNeverThePassword) {
    Start("zr-trace-messages", "2");
    const std::string secret = "pw-never-in-the-trace";
    ZR_IN_FRESH_PROCESS({
        StandInServer server;
        std::int32_t handle = -1;
        ASSERT_EQ(CreateDbHandler(&handle), 0);
        ASSERT_EQ(Connect(handle, server.Address().c_str()), 0);
        UserParams block = {};
        block.size = sizeof block;
        block.version = 4;
        std::memcpy(block.login1, "user", 5);
        std::memcpy(block.login3, secret.c_str(), secret.size() + 1);
        ASSERT_EQ(InitUserEx(handle, &block), 0);
        ASSERT_EQ(RemoteParams("plain", server.Address().c_str(), 0, 0, 0), 0);
        ASSERT_EQ(InitUser("user", "app", secret.c_str(), "group"), 1);
        EXPECT_EQ(DelBlobEx(handle, 3, 4), 0);
        EXPECT_EQ(FreeDbHandler(handle), 0);
    });
    const std::string text = Contents(path);
    EXPECT_EQ(text.find(secret), std::string::npos);
    // These two show that both logins really were traced; without them the missing password would
    // prove nothing.
    EXPECT_NE(text.find("request BlockLogin (60)"), std::string::npos);
    EXPECT_NE(text.find("request StringLogin (17)"), std::string::npos);
    const std::size_t request = text.find("request DelBlobEx (46)");
    const std::size_t reply = text.find("reply DelBlobEx (46)");
    // The handle is expected to be 0, the first one created in the fresh process.
    const std::size_t call = text.find("DelBlobEx(0, 3, 4) = 0 ResultOk");
    // Needs its own check: npos is the largest value, so a missing call line would let the
    // comparison of reply and call pass. A missing request or reply makes one of the two
    // comparisons fail by itself.
    ASSERT_NE(call, std::string::npos);
    EXPECT_LT(request, reply);
    EXPECT_LT(reply, call);
    // The second and third arguments of DelBlobEx, 3 and 4, travel as param1 and param3. The
    // search starts at the request so that earlier messages cannot match.
    EXPECT_NE(text.find("param1 3  param2 0  param3 4", request), std::string::npos);
}

// Many threads at once: each line is written whole, in one piece.
TEST_F(Traced, LinesStayWholeUnderSixteenThreads) {
    Start("zr-trace-threads");
    constexpr int kThreads = 16;
    constexpr int kCalls = 50;
    ZR_IN_FRESH_PROCESS({
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([] {
                std::int32_t handle = -1;
                // A thread that gets no handle writes fewer lines, which the line count below
                // reveals.
                if (CreateDbHandler(&handle) != 0) return;
                // The handle is never connected, so each call fails with ResultNotConnected. It
                // still produces a trace line, and no server is needed.
                for (int i = 0; i < kCalls; ++i) DelBlobEx(handle, i, 1);
                FreeDbHandler(handle);
            });
        }
        for (std::thread& thread : threads) thread.join();
    });
    const std::vector<std::string> lines = CallLines();
    // Each thread writes one line for creating, 50 for DelBlobEx and one for freeing: 16 * 52 =
    // 832.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * (kCalls + 2)));
    int calls = 0;
    for (const std::string& line : lines) {
        // The ending is 27 characters long. The size test comes before the subtraction, which
        // would wrap round on a shorter line. Checking both the name and the ending catches a line
        // that was cut or mixed with another.
        if (line.find("DelBlobEx(") != std::string::npos &&
            line.size() > std::string(" = 10015 ResultNotConnected").size() &&
            line.compare(line.size() - 27, 27, " = 10015 ResultNotConnected") == 0) {
            ++calls;
        } else {
            // What is left must come from creating or freeing a handle; the freeing line is
            // accepted whatever its result.
            EXPECT_TRUE(line.find("CreateDbHandler(ptr) = 0 ResultOk") != std::string::npos ||
                        line.find("FreeDbHandler(") != std::string::npos)
                << line;
        }
    }
    // 16 * 50 = 800 lines have to carry the full DelBlobEx form, so lines that merely add up to
    // the right total are not enough.
    EXPECT_EQ(calls, kThreads * kCalls);
}

// A file that cannot be opened: the library works as without the variable.
TEST_F(Traced, AFileThatCannotBeOpenedLeavesTheLibraryAsItIs) {
    // Uses a file name below a folder that is never created, so opening it fails. The path is set
    // by hand because Start would build an ordinary one.
    path = TracePath("zr-no-such-folder") + "/trace.txt";
    SetVariable("ZURIREZIZ_TRACE", path);
    ZR_IN_FRESH_PROCESS({
        StandInServer server;
        std::int32_t handle = -1;
        ASSERT_EQ(CreateDbHandler(&handle), 0);
        EXPECT_EQ(Connect(handle, server.Address().c_str()), 0);
        EXPECT_EQ(FreeDbHandler(handle), 0);
    });
    EXPECT_TRUE(Contents(path).empty());
}

}  // namespace

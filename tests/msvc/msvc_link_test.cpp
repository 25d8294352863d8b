// zurireziz.lib, the MSVC import library: a program linked with lld-link on
// it alone (no C runtime, see caller.c) loads the DLL, and its calls reach the
// stand-in server byte for byte.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "fixtures.h"

namespace {

using namespace zrtest;

// Runs the program beside this one with the argument; its exit code.
DWORD RunBeside(const char* program, const std::string& argument) {
    char path[MAX_PATH];
    const DWORD size = ::GetModuleFileNameA(nullptr, path, sizeof path);
    std::string file(path, size);
    file = file.substr(0, file.find_last_of('\\') + 1) + program;
    std::string line = "\"" + file + "\" " + argument;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessA(file.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        ADD_FAILURE() << "cannot start " << file << ": " << ::GetLastError();
        return 0xFFFFFFFFu;
    }
    EXPECT_EQ(::WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0xFFFFFFFFu;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return code;
}

TEST(MsvcImportLibrary, AProgramLinkedOnItCallsTheDll) {
    StandInServer server;
    ScriptedReply answer;
    answer.status = 4321;
    server.Script(46, answer);
    EXPECT_EQ(RunBeside("msvc_caller.exe", server.Address()), 4321u);

    const std::vector<Recorded> requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);  // handshake, version query, DelBlobEx, goodbye
    const Session session = ServerSession(server, 0);
    EXPECT_EQ(DecodeHeader(requests[1].bytes).opcode, 83);
    EXPECT_EQ(requests[2].bytes, session.Request({46, 5, 0, 9, 0}));
    EXPECT_EQ(requests[3].bytes, session.Request({18}));
}

}  // namespace

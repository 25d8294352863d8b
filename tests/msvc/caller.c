/* A program as MSVC's tools build one, without a C runtime, linked with
 * lld-link on zurireziz.lib: its entry point takes the server's address
 * from its command line, makes a few calls and returns what they gave:
 * the status of DelBlobEx when the others succeed, else the number of the
 * call that failed. */
#include "zurireziz.h"

__declspec(dllimport) char* __stdcall GetCommandLineA(void);

/* The first word after the program's name, which may be quoted. */
static const char* Argument(const char* line) {
    if (*line == '"') {
        ++line;
        while (*line && *line != '"') ++line;
        if (*line) ++line;
    } else {
        while (*line && *line != ' ') ++line;
    }
    while (*line == ' ') ++line;
    return line;
}

int __stdcall Start(void) {
    int32_t handle = -1;
    int32_t available = 0;
    int32_t status;
    VersionRecord version;
    if (CreateDbHandler(&handle) != 0) return 1;
    if (Connect(handle, Argument(GetCommandLineA())) != 0) return 2;
    if (GetVelaVersion(&available, (int32_t)sizeof version, &version) != 0 || available != 1 || version.major != 6 ||
        version.minor != 6 || version.build != 6 || version.revision != 430) {
        return 3;
    }
    status = DelBlobEx(handle, 5, 9);
    if (FreeDbHandler(handle) != 0) return 4;
    return status;
}

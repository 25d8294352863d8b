// The operating-system services the library stands on. Each platform directory
// implements this interface; nothing outside those directories includes an OS
// header. Socket and resolver failures are reported with Windows Sockets error
// numbers on every platform, so that results are the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zr::platform {

// --- Sockets -----------------------------------------------------------------

using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kInvalidSocket = ~SocketHandle{0};

enum class Family { Unspecified, IPv4, IPv6 };

enum class SocketOption { ReuseAddress, KeepAlive, NoDelay, ReceiveBuffer, SendBuffer };

// One contiguous run of bytes of a message being sent.
struct Piece {
    const void* data;
    std::size_t size;
};

struct Endpoint {
    Family family;
    std::uint8_t address[16];  // network order; IPv4 uses the first 4 bytes
    std::uint16_t port;        // host order
};

// The socket calls, as a table so that tests can stand in for single calls
// (short sends, split receives) while the others stay real. Every call that
// fails leaves the reason as the thread's last socket error.
struct SocketCalls {
    SocketHandle (*open)(Family family);
    bool (*setOption)(SocketHandle socket, SocketOption option, std::int32_t value);
    // Reads a 4-byte option; any other length counts as a failure.
    bool (*getOption)(SocketHandle socket, SocketOption option, std::int32_t* value);
    bool (*connect)(SocketHandle socket, const Endpoint& endpoint);
    // One send call carrying the pieces in order; bytes taken, or -1.
    long (*send)(SocketHandle socket, const Piece* pieces, int count);
    // One receive call; bytes received, 0 when the peer has closed, or -1.
    long (*receive)(SocketHandle socket, void* buffer, std::size_t size);
    // Shuts the socket down in both directions and closes it.
    void (*close)(SocketHandle socket);
    // Resolves a name (numeric only when asked) in the given family, or in
    // any family when Unspecified; reports the family found.
    bool (*resolve)(const char* name, Family* family, std::uint8_t (*address)[16], bool numericOnly);
};

// The calls in use. Tests may replace entries and must restore them.
SocketCalls& Sockets();
// The system's own calls.
const SocketCalls& SystemSockets();

std::int32_t LastSocketError();
void SetLastSocketError(std::int32_t error);

// Windows Sockets error numbers the library sets itself.
inline constexpr std::int32_t kErrorInvalidArgument = 10022;
inline constexpr std::int32_t kErrorFamilyNotSupported = 10047;

// --- Process-wide named mutex -------------------------------------------------

using MutexHandle = void*;

enum class WaitResult { Acquired, Abandoned, TimedOut, Failed };

// Creates the mutex of that name, not owned, or opens the existing one.
// Null on failure.
MutexHandle CreateNamedMutex(const char* name);
// Re-entrant for the owning thread. Abandoned: the previous owner thread ended
// while holding the mutex; the caller owns it now.
WaitResult WaitMutex(MutexHandle mutex, std::uint32_t milliseconds);
void ReleaseMutex(MutexHandle mutex);
void CloseMutex(MutexHandle mutex);
// The mutex is closed when the library is unloaded, but not at the end of
// the process, when other threads may still be waiting on it.
void CloseMutexAtUnload(MutexHandle mutex);

// --- Process and module -------------------------------------------------------

std::uint32_t ProcessId();

using ModuleHandle = const void*;
// The loaded module that holds the library's code; on failure the system's
// last-error code is in *error.
bool FindOwnModule(ModuleHandle* module, std::int32_t* error);
// The fixed file version stamped into the module: the most and least
// significant 32-bit words (major.minor, build.revision). Read from the
// loaded image where the system allows (so a file replaced since still
// gives the version of the code that runs), else from the file the module
// was loaded from, however it was named then.
bool ReadModuleFileVersion(ModuleHandle module, std::uint32_t* mostSignificant, std::uint32_t* leastSignificant);
// File name and extension of the running executable, or "<unknown>".
void HostProgramName(char* buffer, std::size_t size);

[[noreturn]] void EndProcess(int exitCode);

// --- The call trace's services -------------------------------------------------

// The value of an environment variable, cut to size - 1 characters; false when
// it is not set or empty.
bool EnvironmentText(const char* name, char* buffer, std::size_t size);

using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;
// A file opened (created if missing) for appending: every write goes to its
// end, so that several processes can share it. kNoFile on failure.
FileHandle OpenForAppending(const char* path);
// One write call of the whole text, which the system appends in one piece.
void AppendToFile(FileHandle file, const char* text, std::size_t size);
void CloseFile(FileHandle file);
void WriteToStandardError(const char* text);

struct WallTime {
    int year, month, day, hour, minute, second, microsecond;  // UTC
};
WallTime WallClock();
// Microseconds from a fixed moment, never going back.
std::uint64_t MonotonicMicroseconds();
std::uint32_t ThreadId();

}  // namespace zr::platform

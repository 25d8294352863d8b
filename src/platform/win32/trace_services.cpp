// The call trace's services on Windows: the environment, an appended file,
// the clocks and the thread id.
#include <windows.h>

#include <cstring>

#include "platform/platform.h"

namespace zr::platform {

bool EnvironmentText(const char* name, char* buffer, std::size_t size) {
    const DWORD length = ::GetEnvironmentVariableA(name, buffer, static_cast<DWORD>(size));
    // When the value fits, the result is its length without the NUL; when it does not, it is the
    // size needed with the NUL. For a buffer of 8, seven characters return 7 and pass, while eight
    // return 9 and fail. An unset or empty variable gives 0.
    return length > 0 && length < size;
}

FileHandle OpenForAppending(const char* path) {
    // Append access without general write access makes the system put each write at the end of the
    // file. The sharing flags let others read, write, rename or delete it meanwhile.
    const HANDLE file = ::CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<FileHandle>(file);
}

void AppendToFile(FileHandle file, const char* text, std::size_t size) {
    DWORD written = 0;
    ::WriteFile(reinterpret_cast<HANDLE>(file), text, static_cast<DWORD>(size), &written, nullptr);
}

void CloseFile(FileHandle file) { ::CloseHandle(reinterpret_cast<HANDLE>(file)); }

void WriteToStandardError(const char* text) {
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    // A program without a console may have no standard error; the text is then dropped.
    if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(error, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

WallTime WallClock() {
    FILETIME stamp;
    ::GetSystemTimeAsFileTime(&stamp);
    SYSTEMTIME parts;
    ::FileTimeToSystemTime(&stamp, &parts);
    const ULONGLONG ticks = (ULONGLONG{stamp.dwHighDateTime} << 32) | stamp.dwLowDateTime;  // 100 ns
    // Both parts come from one stamp, so the fraction belongs to the second shown: 12345678 ticks
    // are 1234567 microseconds, which leaves 234567.
    return {parts.wYear, parts.wMonth, parts.wDay, parts.wHour, parts.wMinute, parts.wSecond,
            static_cast<int>((ticks / 10) % 1000000)};
}

std::uint64_t MonotonicMicroseconds() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&counter);
    const auto count = static_cast<std::uint64_t>(counter.QuadPart);
    const auto perSecond = static_cast<std::uint64_t>(frequency.QuadPart);
    // Whole seconds and the remainder are scaled separately, because count * 1000000 could
    // overflow 64 bits. At 10000000 ticks a second, 25000007 gives 2000000 + 500000.
    return count / perSecond * 1000000u + count % perSecond * 1000000u / perSecond;
}

std::uint32_t ThreadId() { return ::GetCurrentThreadId(); }

}  // namespace zr::platform

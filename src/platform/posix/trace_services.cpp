// The call trace's services on POSIX systems: the environment, an appended
// file, the clocks and the thread id.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/platform.h"

namespace zr::platform {

bool EnvironmentText(const char* name, char* buffer, std::size_t size) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset. The test for size 0 also keeps size - 1 below from
    // wrapping round.
    if (!value || !*value || size == 0) return false;
    // strncpy writes no NUL when the value fills the space, so the last byte is set by hand. A
    // longer value is cut and still reported as found.
    std::strncpy(buffer, value, size - 1);
    buffer[size - 1] = '\0';
    return true;
}

FileHandle OpenForAppending(const char* path) {
    // O_APPEND moves to the end of the file as part of each write, so several writers do not
    // overwrite each other. The mode counts only when the file is created.
    const int file = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    return file < 0 ? kNoFile : file;
}

void AppendToFile(FileHandle file, const char* text, std::size_t size) {
    while (::write(static_cast<int>(file), text, size) < 0 && errno == EINTR) {
    }
}

void CloseFile(FileHandle file) { ::close(static_cast<int>(file)); }

void WriteToStandardError(const char* text) { AppendToFile(2, text, std::strlen(text)); }

WallTime WallClock() {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm parts;
    ::gmtime_r(&now.tv_sec, &parts);
    // tm_year counts from 1900 and tm_mon from 0. The time is UTC.
    return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
            static_cast<int>(now.tv_nsec / 1000)};
}

std::uint64_t MonotonicMicroseconds() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // 5 s and 250000999 ns give 5250000. The clock's starting point is arbitrary, so only
    // differences mean anything.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

std::uint32_t ThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

}  // namespace zr::platform

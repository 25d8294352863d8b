#include "terminal.h"

#include <cstdio>
#include <iostream>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace zrz {

namespace {
// Transfers smaller than this finish before a bar would be seen.
constexpr std::uint64_t kProgressFrom = 4u << 20;
}  // namespace

bool StandardErrorIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return ::isatty(STDERR_FILENO) != 0;
#endif
}

bool ReadHidden(const std::string& prompt, std::string& line) {
#ifdef _WIN32
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &mode)) return false;
    std::fprintf(stderr, "%s", prompt.c_str());
    ::SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    ::SetConsoleMode(input, mode);
#else
    if (!::isatty(STDIN_FILENO)) return false;
    termios saved;
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    std::fprintf(stderr, "%s", prompt.c_str());
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
#endif
    std::fprintf(stderr, "\n");
    return read;
}

void Wipe(std::string& secret) {
    volatile char* bytes = secret.empty() ? nullptr : &secret[0];
    for (std::size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
    secret.clear();
}

Progress::Progress(const char* label, std::uint64_t total)
    : label_(label), total_(total), shown_(total >= kProgressFrom && StandardErrorIsTerminal()) {}

Progress::~Progress() {
    if (shown_ && lastPercent_ >= 0) std::fprintf(stderr, "\n");
}

void Progress::Update(std::uint64_t done) {
    if (!shown_ || total_ == 0) return;
    const int percent = static_cast<int>(done * 100 / total_);
    if (percent == lastPercent_) return;
    lastPercent_ = percent;
    constexpr int kWidth = 40;
    const int filled = percent * kWidth / 100;
    std::fprintf(stderr, "\r%s [%.*s%*s] %3d%% %llu MiB", label_, filled, "########################################",
                 kWidth - filled, "", percent, static_cast<unsigned long long>(done >> 20));
    std::fflush(stderr);
}

}  // namespace zrz

/*
 * Puts the differences between Windows and POSIX behind one set of functions for text, files,
 * terminal input and progress. Text is UTF-8 throughout the interface, and the Windows branches
 * convert to UTF-16 just before a system call and back after it. Hidden input shares the saved
 * terminal settings and a flag with the interrupt handlers, so settings are saved before the flag
 * is raised and restored before it is lowered. The time limit runs on a detached thread that
 * shares its deadline with the arming functions under a mutex, and reading a password switches it
 * off.
 */
#include "terminal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#ifdef ZRZ_HAVE_LIBEDIT
#include <editline/readline.h>
#endif
#endif

namespace zrz {

namespace {
// Transfers smaller than this finish before a bar would be seen.
constexpr std::uint64_t kProgressFrom = 4u << 20;

#ifdef _WIN32
// The first call measures and the second fills. The length is passed, so no terminator is counted,
// and an empty text gives an empty result.
std::wstring Wide(const std::string& text) {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
    return wide;
}

std::string Narrow(const wchar_t* wide) {
    // The length -1 makes the count include the terminating zero, which the resize below cuts off.
    // A failed conversion starts from one zero byte and so ends as an empty text.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, &text[0], n, nullptr, nullptr);
    text.resize(text.size() - 1);
    return text;
}

// The console's mode while a password is typed, for Ctrl-C to put back.
std::atomic<bool> quietConsole{false};
// Written before quietConsole is set, since Windows runs the handler on another thread, which
// reads this once the flag is true.
DWORD savedConsoleMode = 0;

BOOL WINAPI OnConsoleBreak(DWORD) {
    if (quietConsole.load()) ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), savedConsoleMode);
    return FALSE;  // the default handler ends the process
}
#else
// The terminal's settings while a password is typed, for Ctrl-C to put back.
termios savedTerminal;
// Of a type that a signal handler may read while the main code changes it.
volatile std::sig_atomic_t quietTerminal = 0;

// Runs in the middle of other code, so it keeps to calls that POSIX allows in a signal handler;
// stdio is not among them.
extern "C" void OnInterrupt(int signal) {
    if (quietTerminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
        static const char newline = '\n';
        (void)!::write(STDERR_FILENO, &newline, 1);
    }
    // With the default action back, raising the signal again ends the process by that signal, and
    // the parent sees it as such.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}
#endif
#ifdef _WIN32
// A line typed at the console as UTF-16, whatever its code page, in UTF-8;
// from a file or pipe as its bytes.
bool ReadTyped(std::string& line) {
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails for a file or pipe, which is how redirected input is told from a
    // console.
    if (input == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &mode)) return ReadLine(stdin, line);
    std::wstring wide;
    wchar_t piece[256];
    for (;;) {
        DWORD read = 0;
        // The end of input after some text still gives that text; only with nothing read is it
        // false.
        if (!::ReadConsoleW(input, piece, 256, &read, nullptr) || read == 0) {
            if (wide.empty()) return false;
            break;
        }
        // A long line comes in pieces of at most 256 units: 300 characters and the line end take
        // two reads. Converting only the whole line keeps a surrogate pair cut between two pieces
        // together.
        wide.append(piece, read);
        if (wide.back() == L'\n') break;
    }
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r')) wide.pop_back();
    if (wide == L"\x1a") return false;  // Ctrl-Z: the end of input
    line = Narrow(wide.c_str());
    return true;
}
#else
bool ReadTyped(std::string& line) { return ReadLine(stdin, line); }
#endif
}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) {
    std::vector<std::string> words;
#ifdef _WIN32
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide) {
        for (int i = 1; i < count; ++i) words.push_back(Narrow(wide[i]));
        ::LocalFree(wide);
    } else {
        // Fallback when the system cannot split the command line: argv as the C runtime gives it.
        for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    }
    ::SetConsoleOutputCP(CP_UTF8);
    // Keeps "\n" from becoming "\r\n" in the output.
    _setmode(_fileno(stdout), _O_BINARY);
#else
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    // A closed pipe is a write error with a message, not a silent end.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    return words;
}

bool StandardErrorIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return ::isatty(STDERR_FILENO) != 0;
#endif
}

bool StandardInputIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stdin)) != 0;
#else
    return ::isatty(STDIN_FILENO) != 0;
#endif
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
#ifdef _WIN32
    return ::_wfopen(Wide(path).c_str(), Wide(mode).c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

NewFile::NewFile(const std::string& path) : path_(path), temporary_(path + ".zrz-partial") {
    // "a.csv" is written as "a.csv.zrz-partial" in the same directory, so that the rename stays
    // within one file system. Mode "wb" empties a file left there under that name.
    file_ = OpenFile(temporary_, "wb");
}

NewFile::~NewFile() {
    // Null when the file could not be opened or Commit has taken it over; otherwise the unfinished
    // file is closed and removed.
    if (!file_) return;
    std::fclose(file_);
#ifdef _WIN32
    ::_wremove(Wide(temporary_).c_str());
#else
    std::remove(temporary_.c_str());
#endif
}

bool NewFile::Commit() {
    std::FILE* file = file_;
    // Commit owns the stream from here on, so the destructor will not close it again. Call it
    // once, and only when file() is not null.
    file_ = nullptr;
    bool written = std::fflush(file) == 0 && !std::ferror(file);
    // fclose stands on the left so that it runs even after a failed flush; it can report a write
    // error of its own.
    written = std::fclose(file) == 0 && written;
#ifdef _WIN32
    written = written && ::MoveFileExW(Wide(temporary_).c_str(), Wide(path_).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    if (!written) ::_wremove(Wide(temporary_).c_str());
#else
    written = written && std::rename(temporary_.c_str(), path_.c_str()) == 0;
    if (!written) {
        // Removing the temporary file may change errno, and the caller needs the one from the
        // failure before it.
        const int error = errno;
        std::remove(temporary_.c_str());
        errno = error;
    }
#endif
    return written;
}

void BinaryMode(std::FILE* stream) {
#ifdef _WIN32
    _setmode(_fileno(stream), _O_BINARY);
#else
    (void)stream;
#endif
}

std::int64_t FileSize(std::FILE* file) {
#ifdef _WIN32
    struct _stati64 status;
    // A pipe, terminal or directory has no useful size and gives -1, as a failed call does.
    if (_fstati64(_fileno(file), &status) != 0 || !(status.st_mode & _S_IFREG)) return -1;
#else
    struct stat status;
    if (::fstat(::fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
#endif
    return static_cast<std::int64_t>(status.st_size);
}

bool ReadLine(std::FILE* stream, std::string& line) {
    line.clear();
    // An int, so that EOF stays distinct from the byte 0xFF.
    int c = 0;
    while ((c = std::getc(stream)) != EOF && c != '\n') line += static_cast<char>(c);
    // A last line without a line end still counts as a line, and an empty line in the middle is
    // true with an empty text. A read error looks like the end of the stream.
    if (c == EOF && line.empty()) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

bool OwnerOnlyFile(const std::string& path, std::string& why) {
#ifdef _WIN32
    // Windows keeps who may read a file in its access list, not in mode bits.
    struct _stati64 status;
    if (::_wstati64(Wide(path).c_str(), &status) != 0) return why = "cannot be read", false;
    if (!(status.st_mode & _S_IFREG)) return why = "not a regular file", false;
    return true;
#else
    struct stat status;
    // stat follows symbolic links, so the checks below apply to the file a link points to.
    if (::stat(path.c_str(), &status) != 0) return why = "cannot be read", false;
    if (!S_ISREG(status.st_mode)) return why = "not a regular file", false;
    if (status.st_uid != ::geteuid()) return why = "not owned by this user", false;
    // The mask covers the group's and others' bits: 0640 leaves 040 and is refused, 0600 leaves 0
    // and passes.
    if (status.st_mode & 077) return why = "others may read or change it: make it mode 0600 (chmod 600)", false;
    return true;
#endif
}

bool ReadHidden(const std::string& prompt, std::string& line) {
    // The time a person takes to type must not count against the server. The limit stays off on
    // return, so the caller has to arm it again.
    DisarmWatchdog();
#ifdef _WIN32
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &mode)) return false;
    savedConsoleMode = mode;
    quietConsole = true;
    ::SetConsoleCtrlHandler(OnConsoleBreak, TRUE);
    ::SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    const bool read = ReadTyped(line);
    ::SetConsoleMode(input, mode);
    quietConsole = false;
#else
    if (!::isatty(STDIN_FILENO)) return false;
    // The settings must be saved before quietTerminal is set, because OnInterrupt restores them
    // whenever the flag is up.
    if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return false;
    termios quiet = savedTerminal;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quietTerminal = 1;
    void (*oldInt)(int) = std::signal(SIGINT, OnInterrupt);
    void (*oldTerm)(int) = std::signal(SIGTERM, OnInterrupt);
    // Echo goes off before the prompt shows, so nothing typed after it is seen.
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    const bool read = ReadTyped(line);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    // Lowered only after the settings are back, so a Ctrl-C just before this still restores the
    // echo. The former handlers return last.
    quietTerminal = 0;
    std::signal(SIGINT, oldInt);
    std::signal(SIGTERM, oldTerm);
#endif
    // The Enter that ended the line was not echoed, so the cursor still stands behind the prompt.
    std::fprintf(stderr, "\n");
    return read;
}

#if !defined(_WIN32) && defined(ZRZ_HAVE_LIBEDIT)
namespace {
// The lines typed in earlier sessions, in ~/.zrz_history (mode 0600).
std::string HistoryFile() {
    const char* home = std::getenv("HOME");
    // Without HOME the name is empty, and ReadInteractive then neither loads nor saves a history.
    return home && *home ? std::string(home) + "/.zrz_history" : std::string();
}
}  // namespace
#endif

#if !defined(_WIN32) && defined(ZRZ_HAVE_LIBEDIT)
namespace {
std::vector<std::string> completions;

// The words that begin with text, one a call (state 0 starts again).
char* Completion(const char* text, int state) {
    // Keeps the place in completions between calls: readline calls with state 0 first, then with
    // other values until it gets null.
    static std::size_t next = 0;
    if (state == 0) next = 0;
    const std::size_t length = std::strlen(text);
    while (next < completions.size()) {
        const std::string& word = completions[next++];
        // readline frees each match it is given, hence a copy from malloc.
        if (word.compare(0, length, text) == 0) return ::strdup(word.c_str());
    }
    return nullptr;
}
}  // namespace
#endif

bool ReadInteractive(const std::string& prompt, std::string& line, const std::vector<std::string>& words) {
#if !defined(_WIN32) && defined(ZRZ_HAVE_LIBEDIT)
    static const std::string history = HistoryFile();
    static bool loaded = false;
    // Runs on the first call only, so the words given later do not change the completion.
    if (!loaded) {
        loaded = true;
        completions = words;
        ::rl_completion_entry_function = Completion;
        if (!history.empty()) ::read_history(history.c_str());
    }
    char* typed = ::readline(prompt.c_str());
    if (!typed) return false;
    line = typed;
    // readline returns a line from malloc, which belongs to the caller.
    std::free(typed);
    // Blank lines are returned to the caller but kept out of the history.
    if (line.find_first_not_of(" \t") != std::string::npos) {
        ::add_history(line.c_str());
        if (!history.empty()) {
            // A history file created here gets no rights for group or others. The mask belongs to
            // the whole process and is put back at once.
            const mode_t mask = ::umask(077);
            ::write_history(history.c_str());
            ::umask(mask);
            ::history_truncate_file(history.c_str(), 1000);
        }
    }
    return true;
#else
    // The Windows console keeps its own history (arrow keys, F7).
    (void)words;
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    return ReadTyped(line);
#endif
}

void Wipe(std::string& secret) {
    // Writes through a volatile pointer are not optimized away, as a plain memset before the
    // string's end could be. Only the current size() bytes are reached, so wipe a secret before
    // shortening its string.
    volatile char* bytes = secret.empty() ? nullptr : &secret[0];
    for (std::size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
    secret.clear();
}

namespace {
// The mutex guards the deadline, the seconds and the armed flag; changed tells Run that they are
// different now.
struct Watchdog {
    std::mutex mutex;
    std::condition_variable changed;
    std::chrono::steady_clock::time_point deadline;
    double seconds = 0;
    bool armed = false;
    std::thread thread;

    void Run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (!armed) {
                changed.wait(lock);
            } else if (changed.wait_until(lock, deadline) == std::cv_status::timeout && armed &&
                       std::chrono::steady_clock::now() >= deadline) {
                std::fflush(stdout);
                std::fprintf(stderr, "zrz: no answer from the server within %g s (--timeout)\n", seconds);
                std::fflush(stderr);
                // The main thread may be stuck in a call, so the process ends without destructors
                // or exit handlers; that is why the streams are flushed by hand. The 4 must stay
                // equal to kExitTimeout in session.h.
                std::_Exit(4);
            }
        }
    }
};

Watchdog& TheWatchdog() {
    // Never deleted, so the detached thread cannot meet a destroyed mutex while the process exits.
    static Watchdog* watchdog = new Watchdog;  // lives as long as the process
    return *watchdog;
}
}  // namespace

void ArmWatchdog(double seconds) {
    // Zero or less returns without touching a limit armed before; only DisarmWatchdog lifts one.
    if (seconds <= 0) return;
    Watchdog& w = TheWatchdog();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (!w.thread.joinable()) {
        w.thread = std::thread([&w] { w.Run(); });
        w.thread.detach();
    }
    w.seconds = seconds;
    // Goes through a duration in double so that fractions count: 2.5 gives 2500 ms.
    w.deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(seconds));
    w.armed = true;
    w.changed.notify_all();
}

void DisarmWatchdog() {
    Watchdog& w = TheWatchdog();
    // Run checks the limit under the same mutex, so once this returns the old deadline can no
    // longer end the process.
    std::lock_guard<std::mutex> lock(w.mutex);
    w.armed = false;
    w.changed.notify_all();
}

// The label is kept as a pointer and must outlive the bar. A known total under 4 MiB is never
// shown; for an unknown one Update waits until that much has passed.
Progress::Progress(const char* label, std::uint64_t total)
    : label_(label), total_(total), shown_(StandardErrorIsTerminal() && (total == 0 || total >= kProgressFrom)) {}

Progress::~Progress() {
    // Ends the bar's line only if something was drawn; lastPercent_ starts at -1 so that 0% counts
    // as drawn.
    if (shown_ && (lastPercent_ >= 0 || lastMiB_ > 0)) std::fprintf(stderr, "\n");
}

// Takes the bytes done so far in all, not those since the last call.
void Progress::Update(std::uint64_t done) {
    if (!shown_) return;
    if (total_ == 0) {
        // A size not known beforehand (standard input): the MiB so far.
        if (done < kProgressFrom || (done >> 20) == lastMiB_) return;
        lastMiB_ = done >> 20;
        std::fprintf(stderr, "\r%s %llu MiB", label_, static_cast<unsigned long long>(lastMiB_));
        std::fflush(stderr);
        return;
    }
    const int percent = static_cast<int>(done * 100 / total_);
    // Redraws only when the whole percent changes, however often the caller reports.
    if (percent == lastPercent_) return;
    lastPercent_ = percent;
    constexpr int kWidth = 40;
    // 37% gives 37 * 40 / 100 = 14 marks and 26 blanks. The precision cuts the marks from the
    // literal below, which must be at least kWidth long.
    const int filled = percent * kWidth / 100;
    std::fprintf(stderr, "\r%s [%.*s%*s] %3d%% %llu MiB", label_, filled, "########################################",
                 kWidth - filled, "", percent, static_cast<unsigned long long>(done >> 20));
    std::fflush(stderr);
}

}  // namespace zrz

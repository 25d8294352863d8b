// What zrz needs of the system: its arguments as UTF-8, files named in
// UTF-8, whether a stream is a terminal, a password read without echo (the
// terminal restored on Ctrl-C), lines read with history, a progress bar on
// standard error, and a watchdog for commands whose server does not answer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zrz {

// The program's arguments in UTF-8 (on Windows, from the UTF-16 command
// line); sets up standard output for UTF-8 and for write errors to be seen.
std::vector<std::string> Arguments(int argc, char** argv);

bool StandardErrorIsTerminal();
bool StandardInputIsTerminal();

// Opens a file named in UTF-8; null when it cannot be opened.
std::FILE* OpenFile(const std::string& path, const char* mode);
// A file written under a name of its own beside PATH and put in PATH's place
// only when Commit succeeds, so that a failure half way leaves what was
// there before.
class NewFile {
public:
    explicit NewFile(const std::string& path);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    std::FILE* file() const { return file_; }  // null when it cannot be made
    // Writes the last bytes out and puts the file in place; false (with errno)
    // when that fails.
    bool Commit();

private:
    std::string path_, temporary_;
    std::FILE* file_ = nullptr;
};

// Switches a standard stream to binary (Windows translates line ends).
void BinaryMode(std::FILE* stream);
// The size of an open file; -1 when it is not a regular file.
std::int64_t FileSize(std::FILE* file);
// One line without its line end; false at the end of the stream.
bool ReadLine(std::FILE* stream, std::string& line);
// True when the file is a regular file that only its owner may read or
// write; else false, with the reason.
bool OwnerOnlyFile(const std::string& path, std::string& why);

// Reads one line from the terminal without echoing it; false when there is
// no terminal to ask. Ctrl-C restores the terminal before ending zrz.
bool ReadHidden(const std::string& prompt, std::string& line);

// A line typed at the terminal, with line editing, history and completion of
// the words given (Tab) where the system has them; false at the end of input.
bool ReadInteractive(const std::string& prompt, std::string& line, const std::vector<std::string>& words);

// Overwrites memory that held a secret.
void Wipe(std::string& secret);

// Ends zrz with exit status 4 and a message when a command runs longer than
// the seconds armed; does nothing when disarmed or armed with 0.
void ArmWatchdog(double seconds);
void DisarmWatchdog();

// A bar on standard error for a transfer of total bytes (0: not known);
// shown only on a terminal and only for large transfers.
class Progress {
public:
    Progress(const char* label, std::uint64_t total);
    ~Progress();
    void Update(std::uint64_t done);

private:
    const char* label_;
    std::uint64_t total_;
    bool shown_;
    int lastPercent_ = -1;
    std::uint64_t lastMiB_ = 0;
};

}  // namespace zrz

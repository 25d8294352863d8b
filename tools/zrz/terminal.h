// What zrz needs of the terminal: whether output goes to one, a password read
// without echo, and a progress bar on standard error.
#pragma once

#include <cstdint>
#include <string>

namespace zrz {

bool StandardErrorIsTerminal();

// Reads one line from the terminal without echoing it; false when there is
// no terminal to ask.
bool ReadHidden(const std::string& prompt, std::string& line);

// Overwrites memory that held a secret.
void Wipe(std::string& secret);

// A bar on standard error for a transfer of total bytes; shown only on a
// terminal and only for large transfers.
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
};

}  // namespace zrz

// The commands that watch the wire rather than call the library: the proxy
// and the capture readers, and the one-line form of an exchange they share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wire/capture.h"

namespace zrz {

// zrz proxy ARGS: the exit status (0 stopped by a signal, 1 could not listen,
// 2 a command line that cannot be read).
int ProxyCommand(const std::vector<std::string>& args, bool json);
// zrz capture stats|diff ARGS: the exit status.
int CaptureCommand(const std::vector<std::string>& args, bool json);

// zrz decode of a capture file: every message of every conversation in
// order, the first of each with the conversation's heading (a conversation
// without messages comes as its heading and a message of size 0). Throws
// std::runtime_error for a file that is no capture or is cut short.
void ForEachCapturedMessage(const std::vector<std::uint8_t>& bytes,
                            const std::function<void(const std::string& heading, const zr::wire::Message& message,
                                                     bool isReply)>& each);

// A short view of a message's first payload bytes: text where printable, hex
// otherwise; the password of a login request reads ***.
std::string PayloadView(const zr::wire::MessageHeader& header, const std::uint8_t* payload, std::size_t kept,
                        bool isReply);

// "12:34:56.789012" in UTC from microseconds since 1970.
std::string ClockText(std::uint64_t timeUs);

// What one line tells of an exchange.
struct ExchangeLine {
    std::uint64_t timeUs = 0;
    std::uint32_t connection = 0;
    const zr::wire::Message* request = nullptr;  // null: a reply without a request
    const zr::wire::Message* reply = nullptr;    // null: no reply came
    std::int64_t roundTripUs = -1;
    std::string fault;  // the fault the proxy made, if any
    std::string note;   // what was wrong with the messages, if anything
};
std::string FormatLine(const ExchangeLine& line, bool json);

}  // namespace zrz

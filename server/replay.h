// The server answering from a capture: each connection is matched to the next
// recorded conversation, and each request that matches the recorded one gets
// the recorded reply. docs/server.md ("Replaying a capture") says what is
// compared and what counts as the connection's own.
#pragma once

#include <cstdint>
#include <string>

#include "wire/capture.h"

namespace zrs {

struct ReplayConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = 39421;
    std::string capturePath;
    // A request the capture does not hold goes to the server here, and the
    // exchange is added to capturePath + ".learned.pcapng".
    std::string learnHost;
    std::uint16_t learnPort = 0;
    // A mismatch closes the connection instead of answering it.
    bool strict = false;
};

// Where a received request differs from the recorded one: empty when they
// match. `passwordsMasked`: the recorded passwords are masked, so any
// password matches.
std::string CompareRequest(const zr::wire::Message& recorded, const std::uint8_t* received, std::size_t size,
                           bool passwordsMasked);

// Reads the capture and serves until a signal arrives on `signalFd`; prints
// "listening HOST:PORT" once it accepts. Returns the process's exit status:
// 2 when the capture cannot be used (the reason on standard error).
int RunReplay(const ReplayConfig& config, int signalFd);

}  // namespace zrs

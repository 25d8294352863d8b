// Stands in for single socket calls of the library while the others stay
// real: caps the bytes of each send or receive, reports other buffer sizes,
// and records every call. Only for suites linked with the library's code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace zrtest {

class ScriptedSockets {
public:
    ScriptedSockets();
    ~ScriptedSockets();  // puts the system's calls back
    ScriptedSockets(const ScriptedSockets&) = delete;
    ScriptedSockets& operator=(const ScriptedSockets&) = delete;

    std::size_t sendCap = 0;          // nonzero: each send takes at most this
    std::size_t receiveCap = 0;       // nonzero: each receive returns at most this
    std::int32_t sendBufferSize = 0;  // nonzero: reported for the send buffer
    std::int32_t receiveBufferSize = 0;
    bool failOpen = false;            // socket creation fails with error 10024
    // Nonzero: send calls fail with this error; -1: they report 0 bytes taken.
    std::int32_t sendError = 0;
    // Nonzero: receive calls after the first receivesBeforeError fail with it.
    std::int32_t receiveError = 0;
    std::size_t receivesBeforeError = 0;

    std::vector<std::size_t> sends;     // bytes offered to each send call
    std::vector<std::size_t> sent;      // bytes each send call took
    std::vector<std::size_t> receives;  // bytes each receive call returned
    std::vector<zr::platform::Endpoint> connects;  // every connect attempt
    int opens = 0;
    int closes = 0;
};

}  // namespace zrtest

// The trace's decoded messages, from the decoder the server's trace and the
// command-line client use. Built with exceptions, which never leave here.
#include <algorithm>
#include <cstring>
#include <string>

#include "trace/trace.h"
#include "wire/decode.h"

namespace zr::trace {

std::size_t Describe(const wire::MessageHeader& header, const std::uint8_t* payload, std::size_t size, bool isReply,
                     char* out, std::size_t capacity) noexcept {
    try {
        const std::string text = wire::DescribeMessage(header, payload, size, isReply);
        const std::size_t length = std::min(text.size(), capacity);
        std::memcpy(out, text.data(), length);
        return length;
    } catch (...) {
        return 0;
    }
}

}  // namespace zr::trace

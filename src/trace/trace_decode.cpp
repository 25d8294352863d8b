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
        std::string text = wire::DescribeMessage(header, payload, size, isReply);
        // The decoder never shows a login's password; the trace marks it as
        // it marks InitUser's password argument.
        static const std::string hidden = "login3 (password) <hidden>";
        for (std::size_t at = text.find(hidden); at != std::string::npos; at = text.find(hidden, at)) {
            text.replace(at + hidden.size() - 8, 8, "***");
        }
        const std::size_t length = std::min(text.size(), capacity);
        std::memcpy(out, text.data(), length);
        return length;
    } catch (...) {
        return 0;
    }
}

}  // namespace zr::trace

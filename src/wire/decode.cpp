/*
 * Turns one wire message into a block of indented text lines. DescribeMessage writes the header
 * words first, then picks the form of the payload by direction and opcode: a string login and a
 * block login in a request each have a describer that puts <hidden> for the password, and any
 * other payload goes to DumpBytes. Texts from the message are quoted and escaped by AppendQuoted,
 * and numbers go through Format. The functions share no state: each builds its own string or
 * appends to the caller's.
 */
#include "wire/decode.h"

#include <cstdio>
#include <cstring>

namespace zr::wire {
namespace {

constexpr std::int32_t kStringLogin = static_cast<std::int32_t>(Opcode::StringLogin);
constexpr std::int32_t kBlockLogin = static_cast<std::int32_t>(Opcode::BlockLogin);

// NUL counts as printable so that terminated texts stay texts. A carriage return does not, so one
// of them turns a whole dump into hex rows, although AppendQuoted has an escape for it that the
// login fields use.
bool Printable(std::uint8_t c) { return (c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n' || c == 0; }

// A text in quotes, every byte outside printable ASCII escaped (\xHH), so
// that what a client sends can never reach a terminal as a control sequence.
void AppendQuoted(std::string& out, const std::uint8_t* data, std::size_t size) {
    out += '"';
    for (std::size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        switch (c) {
            case '\0': out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                // The range is tested on the unsigned byte: char may be signed, and bytes from
                // 0x80 up would then compare as negative.
                if (data[i] >= 0x20 && data[i] < 0x7f) {
                    out += c;
                } else {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02x", data[i]);
                    out += hex;
                }
        }
    }
    out += '"';
}

// The format must hold exactly one long long conversion, since narrower arguments are widened by
// the call. The result is cut at 63 characters.
std::string Format(const char* format, long long a) {
    char text[64];
    std::snprintf(text, sizeof text, format, a);
    return text;
}

// A NUL-terminated text field of at most `width` bytes, quoted.
std::string Field(const std::uint8_t* data, std::size_t width) {
    std::size_t n = 0;
    while (n < width && data[n] != 0) ++n;
    std::string out;
    AppendQuoted(out, data, n);
    return out;
}

// An address whose last twelve bytes are zero is written as dotted IPv4, so an all-zero one reads
// 0.0.0.0. Any other becomes eight groups of four hex digits, without shortening runs of zeros.
std::string ClientAddress(const std::uint8_t (&a)[16]) {
    bool v4 = true;
    for (int i = 4; i < 16; ++i) v4 = v4 && a[i] == 0;
    char text[64];
    if (v4) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        return text;
    }
    std::string out;
    for (int i = 0; i < 16; i += 2) {
        std::snprintf(text, sizeof text, "%s%02x%02x", i == 0 ? "" : ":", a[i], a[i + 1]);
        out += text;
    }
    return out;
}

// The four texts of the string login, with the password hidden. Only the
// bytes up to the third text's terminator are ever looked at for it.
std::string DescribeStringLogin(const std::uint8_t* p, std::size_t size) {
    static const char* const kNames[] = {"login1 (user)", "login2 (application)", "login3 (password)",
                                         "login4 (group)"};
    std::string out;
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        out += "  ";
        out += kNames[i];
        out += ' ';
        // The password is stepped over, not copied, because login4 starts behind its terminator.
        // With "ann", "app", "pw", "grp", each terminated, the texts start at 0, 4, 8 and 11.
        if (i == 2) {
            out += "<hidden>\n";
            while (at < size && p[at] != 0) ++at;
            if (at < size) ++at;
            continue;
        }
        std::size_t end = at;
        while (end < size && p[end] != 0) ++end;
        // Nothing left is different from an empty text: a lone terminator still gives "", while a
        // payload that ended with the text before gives (missing).
        if (at >= size) {
            out += "(missing)\n";
            continue;
        }
        AppendQuoted(out, p + at, end - at);
        out += end < size ? "\n" : " (no terminator)\n";
        // A text without a terminator uses up the payload, so the visible texts after it read
        // (missing).
        at = end < size ? end + 1 : end;
    }
    return out;
}

std::string DescribeBlockLogin(const std::uint8_t* p, std::size_t size) {
    struct Text {
        const char* name;
        std::size_t offset;
    };
    static const Text kTexts[] = {{"login1 (user)", offsetof(UserParams, login1)},
                                  {"serverAddress", offsetof(UserParams, serverAddress)},
                                  {"login4 (group)", offsetof(UserParams, login4)},
                                  {"login2 (application)", offsetof(UserParams, login2)},
                                  {"openMode", offsetof(UserParams, openMode)}};
    std::string out;
    // The two words are copied out because the payload pointer need not be aligned for them.
    if (size >= 8) {
        std::int32_t words[2];
        std::memcpy(words, p, sizeof words);
        out += Format("  size %lld", words[0]) + Format("  version %lld\n", words[1]);
    }
    out += "  login3 (password) <hidden>\n";
    for (const Text& t : kTexts) {
        // A field is shown only when its full width was kept. login4 at offset 104 needs 136
        // bytes; with 135 its line is left out.
        if (t.offset + kTextFieldSize > size) continue;
        out += "  ";
        out += t.name;
        out += ' ';
        out += Field(p + t.offset, kTextFieldSize);
        out += '\n';
    }
    return out;
}

}  // namespace

std::string DumpBytes(const std::uint8_t* data, std::size_t size, std::size_t limit) {
    const std::size_t shown = size < limit ? size : limit;
    bool text = true;
    // Only the bytes within the limit decide between text and hex; an unprintable byte beyond it
    // changes nothing.
    for (std::size_t i = 0; i < shown && text; ++i) text = Printable(data[i]);
    std::string out;
    if (text) {
        out += "  ";
        AppendQuoted(out, data, shown);
        out += '\n';
    } else {
        char cell[8];
        for (std::size_t row = 0; row < shown; row += 16) {
            out += Format("  %04llx ", static_cast<long long>(row));
            // Runs over all 16 cells even in a short last row, padding with blanks so that the
            // characters beside the hex stay in one column.
            for (std::size_t i = row; i < row + 16; ++i) {
                if (i < shown) {
                    std::snprintf(cell, sizeof cell, " %02x", data[i]);
                    out += cell;
                } else {
                    out += "   ";
                }
            }
            out += "  ";
            for (std::size_t i = row; i < row + 16 && i < shown; ++i) {
                out += data[i] >= 0x20 && data[i] < 0x7f ? static_cast<char>(data[i]) : '.';
            }
            out += '\n';
        }
    }
    if (shown < size) out += Format("  ... %lld more bytes\n", static_cast<long long>(size - shown));
    return out;
}

std::string DescribeMessage(const MessageHeader& h, const std::uint8_t* payload, std::size_t size, bool isReply) {
    const char* name = OpcodeName(h.opcode);
    std::string out = isReply ? "reply " : "request ";
    out += name ? name : "(unknown opcode)";
    out += Format(" (%lld)", h.opcode);
    // -1 marks a length below the header size and keeps the unsigned subtraction from wrapping:
    // length 40 gives -1, 56 gives 0, 60 gives 4.
    const long long announced = h.length >= kHeaderSize ? static_cast<long long>(h.length - kHeaderSize) : -1;
    out += Format(": length %lld", static_cast<long long>(h.length));
    if (announced < 0) out += " (below the header size)";
    out += '\n';
    if (isReply) {
        const char* status = ZrResultName(h.status);
        out += Format("  status %lld", h.status);
        if (status) {
            out += " (";
            out += status;
            out += ')';
        }
        out += '\n';
    } else if (h.status != 0) {
        out += Format("  status %lld\n", h.status);
    }
    out += Format("  connectionId %lld", h.connectionId) + Format("  clientId %lld", h.clientId) +
           "  clientAddress " + ClientAddress(h.clientAddress) + '\n';
    out += Format("  param1 %lld", h.param1) + Format("  param2 %lld", h.param2) + Format("  param3 %lld", h.param3) +
           Format("  dataLength %lld\n", h.dataLength);
    // Without an announced payload the block ends here, whatever size the caller passed.
    if (announced <= 0) return out;
    out += Format("  payload %lld bytes", announced);
    if (static_cast<long long>(size) < announced) out += Format(", first %lld kept", static_cast<long long>(size));
    out += '\n';
    if (!isReply && h.opcode == kStringLogin) return out + DescribeStringLogin(payload, size);
    if (!isReply && h.opcode == kBlockLogin) return out + DescribeBlockLogin(payload, size);
    return out + DumpBytes(payload, size);
}

}  // namespace zr::wire

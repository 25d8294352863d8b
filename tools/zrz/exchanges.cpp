/*
 * Turns captured or forwarded wire messages into short readable text, without keeping state
 * between calls. FormatLine builds one line per exchange, as plain text or as a JSON object, and
 * takes its time from ClockText and its payload excerpt from PayloadView. PayloadView picks one of
 * three forms: the fields of a login with the password starred out, quoted text, or hex. Header
 * fields are used only where a message holds at least kHeaderSize bytes, so a missing or cut-off
 * message still gives a line.
 */
#include "exchanges.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "output.h"
#include "zurireziz.h"

namespace zrz {
namespace {

constexpr std::size_t kViewBytes = 32;

std::string Quoted(const std::uint8_t* data, std::size_t size) {
    std::string out = "\"";
    for (std::size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == 0) {
            out += "\\0";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out + '"';
}

// NUL counts as printable because Quoted writes it as \0. Tabs, line ends and bytes from 0x7f up
// send the payload to the hex form.
bool Printable(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] != 0 && (data[i] < 0x20 || data[i] >= 0x7f)) return false;
    }
    return true;
}

}  // namespace

std::string PayloadView(const zr::wire::MessageHeader& h, const std::uint8_t* payload, std::size_t kept,
                        bool isReply) {
    if (!payload || kept == 0) return "";
    if (!isReply && h.opcode == static_cast<std::int32_t>(zr::wire::Opcode::StringLogin)) {
        // user, application, ***, group
        std::string out;
        // The fields are ended by NUL: "ann\0app\0pw\0grp\0" gives "ann" "app" *** "grp". The scan
        // also stops at kept, so a last field without its NUL is shown as far as it goes.
        std::size_t at = 0;
        for (int i = 0; i < 4 && at < kept; ++i) {
            std::size_t end = at;
            while (end < kept && payload[end] != 0) ++end;
            out += i ? " " : "";
            out += i == 2 ? std::string("***") : Quoted(payload + at, end - at);
            at = end + 1;
        }
        return out;
    }
    if (!isReply && h.opcode == static_cast<std::int32_t>(zr::wire::Opcode::BlockLogin)) {
        const std::size_t at = offsetof(UserParams, login1);
        std::size_t end = at;
        while (end < kept && end < at + 32 && payload[end] != 0) ++end;
        // With kept at or below the field's offset, the pointer is held at kept and the size is 0,
        // giving block "" ***.
        return "block " + Quoted(payload + (at < kept ? at : kept), end > at ? end - at : 0) + " ***";
    }
    const std::size_t shown = kept < kViewBytes ? kept : kViewBytes;
    // The lengths are unsigned: without the test, a length smaller than the header would wrap to a
    // huge number and mark the view as cut.
    const std::uint64_t announced = h.length > zr::wire::kHeaderSize ? h.length - zr::wire::kHeaderSize : 0;
    bool cut = announced > shown;
    std::string out;
    if (Printable(payload, shown)) {
        // Text fields padded with zeros: the padding is left out.
        std::size_t text = shown;
        while (text > 1 && payload[text - 1] == 0 && payload[text - 2] == 0) --text;
        // One NUL of the padding stays: "ab" and four NULs are 6 bytes, text stops at 3, and the
        // view reads "ab\0"... with the dots for the rest.
        cut = cut || text < shown;
        out = Quoted(payload, text);
    } else {
        char cell[4];
        for (std::size_t i = 0; i < shown; ++i) {
            std::snprintf(cell, sizeof cell, "%02x", payload[i]);
            out += cell;
        }
    }
    if (cut) out += "...";
    return out;
}

std::string ClockText(std::uint64_t timeUs) {
    const std::time_t seconds = static_cast<std::time_t>(timeUs / 1000000);
    std::tm parts = {};
#ifdef _WIN32
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    char text[40];
    // 45296789012 gives 45296 whole seconds, 12:34:56, and the remainder 789012. The date is not
    // shown, so the clock starts over at midnight.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06u", parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<unsigned>(timeUs % 1000000));
    return text;
}

std::string FormatLine(const ExchangeLine& line, bool json) {
    const zr::wire::Message* q = line.request;
    const zr::wire::Message* r = line.reply;
    // Either pointer may be null; a reply without a request still names its opcode from its own
    // header.
    const std::int32_t opcode = q ? q->header.opcode : r ? r->header.opcode : 0;
    const char* opName = zr::wire::OpcodeName(opcode);
    const std::string name = opName ? opName : "unknown";
    const std::string view = q && q->size >= zr::wire::kHeaderSize
                                 ? PayloadView(q->header, q->Payload(), q->PayloadKept(), false)
                                 : "";
    const char* statusName = r && r->size >= zr::wire::kHeaderSize ? ZrResultName(r->header.status) : nullptr;
    char text[512];
    if (json) {
        std::string out = "{\"time\": " + JsonString(ClockText(line.timeUs)) +
                          ", \"connection\": " + std::to_string(line.connection) +
                          ", \"opcode\": " + std::to_string(opcode) + ", \"name\": " + JsonString(name);
        if (q && q->size >= zr::wire::kHeaderSize) {
            std::snprintf(text, sizeof text, ", \"param1\": %d, \"param2\": %d, \"param3\": %d, \"dataLength\": %d",
                          q->header.param1, q->header.param2, q->header.param3, q->header.dataLength);
            out += text;
            out += ", \"payload\": " + JsonString(view);
        }
        out += ", \"requestBytes\": " + std::to_string(q ? q->size : 0);
        if (r && r->size >= zr::wire::kHeaderSize) {
            out += ", \"status\": " + std::to_string(r->header.status) +
                   ", \"statusName\": " + (statusName ? JsonString(statusName) : std::string("null"));
        }
        out += ", \"replyBytes\": " + std::to_string(r ? r->size : 0);
        // A negative round trip means none was measured, and the key is left out rather than
        // written as -1.
        if (line.roundTripUs >= 0) out += ", \"roundTripUs\": " + std::to_string(line.roundTripUs);
        if (!line.fault.empty()) out += ", \"fault\": " + JsonString(line.fault);
        if (!line.note.empty()) out += ", \"note\": " + JsonString(line.note);
        return out + "}";
    }
    std::string out = ClockText(line.timeUs) + " c" + std::to_string(line.connection) + " " + name + "(" +
                      std::to_string(opcode) + ")";
    if (q && q->size >= zr::wire::kHeaderSize) {
        std::snprintf(text, sizeof text, " p1=%d p2=%d p3=%d dl=%d", q->header.param1, q->header.param2,
                      q->header.param3, q->header.dataLength);
        out += text;
        if (!view.empty()) out += " " + view;
    }
    if (r && r->size >= zr::wire::kHeaderSize) {
        out += " -> " + std::to_string(r->header.status) + " " + (statusName ? statusName : "(unnamed)");
    } else {
        // A reply shorter than a header also ends here; its size still shows in the byte counts
        // that follow.
        out += " -> (no reply)";
    }
    out += " " + std::to_string(q ? q->size : 0) + "/" + std::to_string(r ? r->size : 0) + " bytes";
    if (line.roundTripUs >= 0) out += " " + std::to_string(line.roundTripUs) + "us";
    if (!line.fault.empty()) out += " [fault: " + line.fault + "]";
    if (!line.note.empty()) out += " [" + line.note + "]";
    return out;
}

}  // namespace zrz

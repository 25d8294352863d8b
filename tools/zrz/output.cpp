/*
 * Builds typed values, renders them for each output format and prints a command's result to
 * standard output. The UTF-8 checks and escapes rest on DecodeUtf8, which accepts or rejects one
 * sequence at a time. Result gathers fields, Table fixes the columns before the first Row, and
 * Finish ends the output. In JSON, CSV and TSV the rows go out as they arrive, so started_ and
 * fieldsPrinted_ remember what has been written; the aligned form keeps its rows until Finish can
 * measure them. A failed write surfaces as WriteError, sometimes only in FlushOutput, since stdout
 * buffers.
 */
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zrz {

Value Null() { return Value{}; }
Value Text(std::string text) { return Value{Value::Text, std::move(text)}; }
Value Bytes(std::string bytes) { return Value{Value::Bytes, std::move(bytes)}; }
Value Number(std::int64_t number) { return Value{Value::Number, std::to_string(number)}; }
Value Boolean(bool value) { return Value{Value::Boolean, value ? "true" : "false"}; }

Value Decimal(double number, int places) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", places, number);
    return Value{Value::Number, text};
}

namespace {

// The code point at text[at] and its length in bytes; 0 bytes when the
// sequence there is not UTF-8 (overlong forms and surrogates included).
std::size_t DecodeUtf8(const std::string& text, std::size_t at, std::uint32_t& point) {
    // Bytes are read as unsigned, because a signed char of 0x80 or more would turn negative and
    // fail the mask tests and comparisons below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        point = lead;
        return 1;
    }
    std::size_t length = 0;
    std::uint32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        // min is the smallest point that needs this length, which is how overlong forms are
        // caught. The bytes E2 82 AC start with point 2, become 130 and then 0x20AC, which is
        // above 0x800 and so accepted.
        length = 2, point = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, point = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, point = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // This has to come before the loop, which reads length - 1 bytes past the lead. A sequence cut
    // off at the end of the text counts as invalid.
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        point = (point << 6) | (byte(at + i) & 0x3F);
    }
    if (point < min || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return length;
}

// Such a point is always one byte long in UTF-8, which Escaped relies on when it steps by a single
// byte. The range 0x80 to 0x9F is not counted.
bool Control(std::uint32_t point) { return point < 0x20 || point == 0x7F; }

// Valid UTF-8 without control characters: printed as it is.
bool Clean(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t point = 0;
        const std::size_t length = DecodeUtf8(text, at, point);
        if (length == 0 || Control(point)) return false;
        at += length;
    }
    return true;
}

// Follows the JSON grammar for numbers, so an accepted text can be put into JSON output unchanged:
// -0.5e3 passes, while +1, 1., .5 and 007 do not.
bool JsonNumber(const std::string& text) {
    std::size_t at = 0;
    const auto digits = [&] {
        const std::size_t from = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        return at - from;
    };
    if (at < text.size() && text[at] == '-') ++at;
    const std::size_t whole = digits();
    // at - whole is the first digit. A leading zero is allowed only when it stands alone before
    // the point or the exponent.
    if (whole == 0 || (whole > 1 && text[at - whole] == '0')) return false;
    if (at < text.size() && text[at] == '.') {
        ++at;
        if (digits() == 0) return false;
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        if (digits() == 0) return false;
    }
    return at == text.size();
}

// With replaceInvalid each undecodable byte becomes one U+FFFD; without it the byte is dropped, so
// Json passes false only after ValidUtf8 has accepted the text.
std::string JsonText(const std::string& text, bool replaceInvalid) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t point = 0;
        std::size_t length = DecodeUtf8(text, at, point);
        if (length == 0) {
            if (replaceInvalid) out += "\\ufffd";
            ++at;
            continue;
        }
        switch (point) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (point < 0x20 || point == 0x7F) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(point));
                    out += escape;
                } else {
                    out.append(text, at, length);
                }
        }
        at += length;
    }
    return out + "\"";
}

std::string Shown(const Value& value) {
    switch (value.kind) {
        case Value::Null:
            return "";
        case Value::Text:
            // A text with a line feed or another control character is escaped, which keeps a table
            // cell on one line and its width measurable.
            return Clean(value.text) ? value.text : Escaped(value.text);
        case Value::Bytes:
            return "\\x" + Hex(value.text);
        default:
            return value.text;
    }
}

std::string CsvField(const std::string& text) {
    // An empty text is quoted so that it differs from NULL, which Csv leaves as nothing between
    // the commas. A field a"b is written as "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos && !text.empty()) return text;
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string Csv(const Value& value) {
    switch (value.kind) {
        case Value::Null:
            return "";
        case Value::Text:
            // Valid text keeps its line breaks, since the quotes hold them; only text that is not
            // UTF-8 goes through Escaped.
            return CsvField(ValidUtf8(value.text) ? value.text : Escaped(value.text));
        default:
            return CsvField(Shown(value));
    }
}

std::string Tsv(const Value& value) {
    switch (value.kind) {
        case Value::Null:
            return "\\N";
        case Value::Text:
            // Escaping removes raw tabs and line feeds, so they separate only fields and rows. It
            // also doubles backslashes, so a text \N is written \\N and cannot be taken for NULL.
            return Escaped(value.text);
        default:
            return Shown(value);
    }
}

template <typename Each>
std::string Joined(std::size_t count, const std::string& separator, Each each) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i ? separator : "") + each(i);
    return out;
}

// Points a terminal draws two columns wide, mainly East Asian scripts and emoji.
bool Wide(std::uint32_t p) {
    return (p >= 0x1100 && p <= 0x115F) || (p >= 0x2E80 && p <= 0xA4CF && p != 0x303F) ||
           (p >= 0xAC00 && p <= 0xD7A3) || (p >= 0xF900 && p <= 0xFAFF) || (p >= 0xFE30 && p <= 0xFE4F) ||
           (p >= 0xFF00 && p <= 0xFF60) || (p >= 0xFFE0 && p <= 0xFFE6) || (p >= 0x1F300 && p <= 0x1F64F) ||
           (p >= 0x1F900 && p <= 0x1F9FF) || (p >= 0x20000 && p <= 0x3FFFD);
}

// Points that add no column of their own: combining marks, zero-width characters and the variation
// selector 0xFE0F.
bool Combining(std::uint32_t p) {
    return (p >= 0x0300 && p <= 0x036F) || (p >= 0x1AB0 && p <= 0x1AFF) || (p >= 0x1DC0 && p <= 0x1DFF) ||
           (p >= 0x20D0 && p <= 0x20FF) || (p >= 0xFE20 && p <= 0xFE2F) || (p >= 0x200B && p <= 0x200F) || p == 0xFE0F;
}

}  // namespace

Value TextOrBytes(std::string bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        std::uint32_t point = 0;
        const std::size_t length = DecodeUtf8(bytes, at, point);
        if (length == 0 || (Control(point) && point != '\t' && point != '\n' && point != '\r')) {
            return Bytes(std::move(bytes));
        }
        at += length;
    }
    return Text(std::move(bytes));
}

Value SqlValue(const std::string& field) {
    // The order matters: NULL is recognised on the raw field, before unescaping. A text \N arrives
    // as \\N, fails this test and is turned back into \N by the loop below.
    if (field == "\\N") return Null();
    if (JsonNumber(field)) return Value{Value::Number, field};
    std::string bytes;
    // Size 3 is x'' and gives empty bytes. For x'0aff' the size is 7, so the 4 characters from
    // position 2 are decoded; if they are not hex, the field is treated as text.
    if (field.size() >= 3 && field.compare(0, 2, "x'") == 0 && field.back() == '\'' &&
        FromHex(field.substr(2, field.size() - 3), bytes)) {
        return Bytes(std::move(bytes));
    }
    // The server escapes only \t \n \r and \\; anything else stays as sent.
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\' || i + 1 == field.size()) {
            text += field[i];
            continue;
        }
        const char next = field[++i];
        text += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return Text(std::move(text));
}

bool ValidUtf8(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t point = 0;
        const std::size_t length = DecodeUtf8(text, at, point);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Takes digits of either case, and an empty text gives empty bytes. The output is assigned only on
// success, so a caller's string stays untouched on failure.
bool FromHex(const std::string& hex, std::string& bytes) {
    const auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    if (hex.size() % 2) return false;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
    }
    bytes = std::move(out);
    return true;
}

std::size_t DisplayWidth(const std::string& text) {
    std::size_t width = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t point = 0;
        const std::size_t length = DecodeUtf8(text, at, point);
        if (length == 0) {
            // An undecodable byte counts as one column, and reading resumes at the very next byte.
            ++width, ++at;
            continue;
        }
        width += Combining(point) ? 0 : Wide(point) ? 2 : 1;
        at += length;
    }
    return width;
}

std::string Escaped(const std::string& bytes) {
    std::string out;
    for (std::size_t at = 0; at < bytes.size();) {
        std::uint32_t point = 0;
        const std::size_t length = DecodeUtf8(bytes, at, point);
        if (length == 0 || Control(point)) {
            const unsigned char c = static_cast<unsigned char>(bytes[at]);
            if (c == '\t') {
                out += "\\t";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else {
                // Four characters, a backslash, x and two digits, plus the terminating zero.
                char escape[5];
                std::snprintf(escape, sizeof escape, "\\x%02x", c);
                out += escape;
            }
            ++at;
            continue;
        }
        if (point == '\\') {
            out += "\\\\";
        } else {
            out.append(bytes, at, length);
        }
        at += length;
    }
    return out;
}

// Reverses Escaped one escape at a time. An unknown escape, a lone backslash at the end or a short
// \x fails, and then bytes keeps its old content.
bool Unescape(const std::string& text, std::string& bytes) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            case 'x': {
                std::string byte;
                // i stands on the x and both digits must follow: in \x4 it is 1, and 1 + 2 reaches
                // the size of 3, so the text is refused.
                if (i + 2 >= text.size()) return false;
                if (!FromHex(text.substr(i + 1, 2), byte) || byte.size() != 1) return false;
                out += byte;
                i += 2;
                break;
            }
            default:
                return false;
        }
    }
    bytes = std::move(out);
    return true;
}

std::string JsonString(const std::string& text) { return JsonText(text, true); }

std::string Json(const Value& value) {
    switch (value.kind) {
        case Value::Null:
            return "null";
        case Value::Number:
        case Value::Boolean:
            return value.text;
        case Value::Text:
            if (ValidUtf8(value.text)) return JsonText(value.text, false);
            // Text that is not UTF-8 becomes a hex object like Bytes, so no byte is lost or
            // replaced.
            return "{\"hex\": \"" + Hex(value.text) + "\"}";
        case Value::Bytes:
            return "{\"hex\": \"" + Hex(value.text) + "\"}";
    }
    return "null";
}

void Write(const void* bytes, std::size_t size) {
    if (size && std::fwrite(bytes, 1, size, stdout) != size) {
        throw WriteError(std::string("cannot write standard output: ") + std::strerror(errno));
    }
}

void Write(const std::string& text) { Write(text.data(), text.size()); }

void FlushOutput() {
    // ferror also catches a write that failed earlier while the buffer was being emptied, which a
    // successful fflush alone would not show.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        // errno is saved before clearerr and the building of the message can change it. Clearing
        // the flag keeps a later flush from reporting the same failure again.
        const int error = errno;
        std::clearerr(stdout);
        throw WriteError(std::string("cannot write standard output: ") + std::strerror(error));
    }
}

Result::~Result() = default;

void Result::Field(std::string name, Value value) { fields_.emplace_back(std::move(name), std::move(value)); }

// Must come before the first Row, which sizes itself by columns_. In JSON the fields added before
// this call precede the table, and later ones follow the rows in Finish.
void Result::Table(std::vector<std::string> columns) {
    hasTable_ = true;
    columns_ = std::move(columns);
    if (format_ != Format::Table) StartStreaming();
}

void Result::StartStreaming() {
    started_ = true;
    if (format_ == Format::Json) {
        std::string out = "{";
        for (const auto& [name, value] : fields_) out += JsonString(name) + ": " + Json(value) + ", ";
        // Finish continues from this index, so a field printed here is not repeated.
        fieldsPrinted_ = fields_.size();
        out += "\"columns\": [" +
               Joined(columns_.size(), ", ", [&](std::size_t c) { return JsonString(columns_[c]); }) + "], \"rows\": [";
        Write(out);
    } else {
        const bool csv = format_ == Format::Csv;
        Write(Joined(columns_.size(), csv ? "," : "\t",
                     [&](std::size_t c) { return csv ? CsvField(columns_[c]) : Escaped(columns_[c]); }) +
              "\n");
    }
}

void Result::Row(std::vector<Value> row) {
    // Missing values become NULL and surplus ones are dropped, so each row has a value for every
    // column and the indexing in Finish stays in range.
    row.resize(columns_.size());
    ++rowCount_;
    switch (format_) {
        case Format::Table:
            rows_.push_back(std::move(row));
            return;
        case Format::Json:
            Write((rowCount_ > 1 ? ", [" : "[") +
                  Joined(row.size(), ", ", [&](std::size_t c) { return Json(row[c]); }) + "]");
            return;
        case Format::Csv:
            Write(Joined(row.size(), ",", [&](std::size_t c) { return Csv(row[c]); }) + "\n");
            return;
        case Format::Tsv:
            Write(Joined(row.size(), "\t", [&](std::size_t c) { return Tsv(row[c]); }) + "\n");
            return;
    }
}

void Result::Finish(bool complete) {
    // Makes a second call do nothing; Silent sets the same flag to suppress the output altogether.
    if (finished_) return;
    finished_ = true;
    if (format_ == Format::Json) {
        // Closes the rows array if streaming began, else opens the object. Without a table two
        // fields give {"a": 1, "b": 2}; after a table each remaining field starts with a comma.
        std::string out = started_ ? "]" : "{";
        for (std::size_t i = fieldsPrinted_; i < fields_.size(); ++i) {
            out += (started_ || i > fieldsPrinted_ ? ", " : "") + JsonString(fields_[i].first) + ": " +
                   Json(fields_[i].second);
        }
        Write(out + "}\n");
        return;
    }
    if (format_ != Format::Table) {
        // With a table, its header and rows are already out and the fields are left out, so the
        // output keeps one shape. Without one, the fields form a header line and a single line of
        // values.
        if (hasTable_ || fields_.empty()) return;
        const bool csv = format_ == Format::Csv;
        const std::string separator = csv ? "," : "\t";
        Write(Joined(fields_.size(), separator,
                     [&](std::size_t i) { return csv ? CsvField(fields_[i].first) : Escaped(fields_[i].first); }) +
              "\n");
        Write(Joined(fields_.size(), separator,
                     [&](std::size_t i) { return csv ? Csv(fields_[i].second) : Tsv(fields_[i].second); }) +
              "\n");
        return;
    }
    std::size_t nameWidth = 0;
    for (const auto& field : fields_) nameWidth = std::max(nameWidth, DisplayWidth(field.first));
    for (const auto& [name, value] : fields_) {
        // For the names id and size nameWidth is 4, so id: gets 4 spaces and size: gets 2, and
        // both values start in the same column.
        Write(name + ":" + std::string(nameWidth - DisplayWidth(name) + 2, ' ') + Shown(value) + "\n");
    }
    if (!hasTable_) return;
    // Widths by what a terminal shows; a column of numbers is right-aligned.
    std::vector<std::size_t> widths(columns_.size());
    std::vector<bool> right(columns_.size());
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        widths[c] = DisplayWidth(columns_[c]);
        bool numbers = false, others = false;
        for (const auto& row : rows_) {
            widths[c] = std::max(widths[c], DisplayWidth(Shown(row[c])));
            if (row[c].kind == Value::Number) numbers = true;
            if (row[c].kind != Value::Number && row[c].kind != Value::Null) others = true;
        }
        // NULLs do not decide the alignment, and a column of nothing but NULLs stays left-aligned.
        right[c] = numbers && !others;
    }
    std::string out;
    auto line = [&](auto cell) {
        std::string text;
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            const std::string shown = cell(c);
            // The min keeps the unsigned subtraction from wrapping: a column name with a control
            // character is measured raw but shown escaped, and can be longer than its width.
            const std::string pad(widths[c] - std::min(widths[c], DisplayWidth(shown)), ' ');
            text += (c ? "  " : "") + (right[c] ? pad + shown : shown + pad);
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out += text + "\n";
    };
    line([&](std::size_t c) { return Shown(Text(columns_[c])); });
    line([&](std::size_t c) { return std::string(widths[c], '-'); });
    for (const auto& row : rows_) {
        line([&](std::size_t c) { return Shown(row[c]); });
        // Writes in pieces of about 64 KiB, so the text of a long table is not built up whole in
        // memory.
        if (out.size() >= (1u << 16)) Write(out), out.clear();
    }
    out += "(" + std::to_string(rowCount_) + (rowCount_ == 1 ? " row" : " rows") +
           (complete ? ")\n" : " before the failure)\n");
    Write(out);
}

}  // namespace zrz

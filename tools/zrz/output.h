// What a command prints: named facts and an optional table, as aligned text
// for people, as one JSON object, or as CSV or TSV for scripts. Tables of the
// machine forms are written as their rows come, so that a long listing
// streams; the aligned table waits for its last row to know its widths.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zrz {

enum class Format { Table, Json, Csv, Tsv };

struct Value {
    enum Kind { Null, Number, Boolean, Text, Bytes } kind = Null;
    std::string text;  // the number's decimal form, the text or the bytes
};

Value Null();
Value Text(std::string text);
// Bytes that are not text: `\x` and hex in tables, {"hex": "..."} in JSON.
Value Bytes(std::string bytes);
// Text when the bytes are valid UTF-8 without control characters (tab, line
// feed and carriage return allowed), else Bytes.
Value TextOrBytes(std::string bytes);
Value Number(std::int64_t number);
Value Decimal(double number, int places);
Value Boolean(bool value);
// A value of an SQL row in the server's line form: `\N` NULL, decimal
// numbers, x'hex' blobs, texts with \t \n \r \\ escaped.
Value SqlValue(const std::string& field);

// Standard output could not be written (a full disk, a closed pipe).
class WriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes to standard output; throws WriteError when it fails.
void Write(const std::string& text);
void Write(const void* bytes, std::size_t size);
// Flushes standard output; throws WriteError when that fails.
void FlushOutput();

class Result {
public:
    explicit Result(Format format) : format_(format) {}
    ~Result();
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    void Field(std::string name, Value value);
    // A table (at most one a command): its columns, then rows of as many
    // values.
    void Table(std::vector<std::string> columns);
    void Row(std::vector<Value> row);
    // Prints what is still to print; a command's output is complete after
    // it. A failed command's JSON object carries the error fields added
    // before; its table says that rows may be missing.
    void Finish(bool complete = true);
    // Prints nothing more: the command wrote its data to standard output.
    void Silent() { finished_ = true; }

private:
    void StartStreaming();

    Format format_;
    std::vector<std::pair<std::string, Value>> fields_;
    std::size_t fieldsPrinted_ = 0;
    bool hasTable_ = false;
    bool started_ = false;
    bool finished_ = false;
    std::vector<std::string> columns_;
    std::vector<std::vector<Value>> rows_;  // kept for the aligned table only
    std::uint64_t rowCount_ = 0;
};

// A text as a JSON string, quotes included (bytes that are not UTF-8 as
// U+FFFD: for messages; values go through Result).
std::string JsonString(const std::string& text);
// A value as JSON.
std::string Json(const Value& value);
bool ValidUtf8(const std::string& text);
// Lower-case hex digits of the bytes.
std::string Hex(const std::string& bytes);
// The bytes of hex digits; false when the text is not an even number of them.
bool FromHex(const std::string& hex, std::string& bytes);
// Terminal columns a UTF-8 text takes.
std::size_t DisplayWidth(const std::string& text);
// A text with tab, line feed, carriage return and backslash escaped, and
// other control characters and bytes that are not UTF-8 as \xHH: one line
// that gives the bytes back (Unescape).
std::string Escaped(const std::string& bytes);
// The bytes of an Escaped text; false for a stray backslash.
bool Unescape(const std::string& text, std::string& bytes);

}  // namespace zrz

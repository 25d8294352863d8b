/*
 * Writes the call trace: one line for each outermost entry-point call, and an entry for each
 * message passed to Request or Reply. Configure runs at load and opens the file. Call's
 * constructor formats the arguments into the object's own buffer; End adds the result and the time
 * taken and hands the finished line to Write. A per-thread depth keeps nested calls out, and a
 * process-wide flag keeps the writes of different threads apart. Line formats into fixed buffers
 * and cuts what does not fit.
 */
#include "trace/trace.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "zurireziz.h"

namespace zr::trace {

int level = 0;

namespace {

platform::FileHandle file = platform::kNoFile;

// letters holds one character per argument and tells Arguments how to print it; a leading '-'
// stands for no arguments.
struct EntryInfo {
    const char* name;
    const char* letters;
};

// Built from the same include as EntryId, so an entry's enum value is its index here.
constexpr EntryInfo kEntries[] = {
#define ZR_TRACE_ENTRY(name, letters) {#name, letters},
#include "trace_entries.inc"
#undef ZR_TRACE_ENTRY
};

// Counts characters of the text, not of the output: 64 bytes of 0xff print as 256 characters.
constexpr std::size_t kTextLimit = 64;

thread_local int depth = 0;

// Appends to a line buffer, never past its end.
class Line {
public:
    Line(char* buffer, std::size_t size, std::size_t length = 0) : buffer_(buffer), size_(size), length_(length) {}
    __attribute__((format(printf, 2, 3))) void Add(const char* format, ...) {
        if (length_ + 1 >= size_) return;
        va_list arguments;
        va_start(arguments, format);
        const int wrote = std::vsnprintf(buffer_ + length_, size_ - length_, format, arguments);
        va_end(arguments);
        // vsnprintf returns the length it wanted, not what it wrote. With a size of 64 and 60
        // characters in place, 10 more are cut to 3 and length_ stops at 63, on the terminator.
        if (wrote > 0) length_ = std::min(length_ + static_cast<std::size_t>(wrote), size_ - 1);
    }
    void Quoted(const char* text) {
        Add("\"");
        std::size_t shown = 0;
        for (; text[shown] && shown < kTextLimit; ++shown) {
            const auto c = static_cast<unsigned char>(text[shown]);
            if (c == '"' || c == '\\') {
                Add("\\%c", c);
            } else if (c < 0x20 || c >= 0x7f) {
                Add("\\x%02x", c);
            } else {
                Add("%c", c);
            }
        }
        Add(text[shown] ? "\"..." : "\"");
    }
    std::size_t Length() const { return length_; }

private:
    char* buffer_;
    std::size_t size_;
    std::size_t length_;
};

void Stamp(Line& line) {
    const platform::WallTime now = platform::WallClock();
    line.Add("%04d-%02d-%02d %02d:%02d:%02d.%06d pid %lu tid %lu ", now.year, now.month, now.day, now.hour,
             now.minute, now.second, now.microsecond, static_cast<unsigned long>(platform::ProcessId()),
             static_cast<unsigned long>(platform::ThreadId()));
}

// The byte count a buffer argument names: a number, or what a pointer to
// one holds.
long long CountOf(const Argument& size) {
    // A pointed-to size is read before the call runs, so the trace shows what the caller passed
    // in, not what the call reports back.
    if (!size.pointer) return size.number;
    std::int32_t value = 0;
    std::memcpy(&value, size.pointer, sizeof value);
    return value;
}

// Letters and arguments are walked together, and the shorter one ends the list. h and i print
// signed, u unsigned, t quoted text, and s only whether there is a value, never its content. A
// digit marks a buffer and gives the 1-based position of the argument with its size: '4' prints
// [20 bytes] when arguments[3] holds the number 20.
void Arguments(Line& line, const EntryInfo& info, const Argument* arguments, int count) {
    const char* letters = info.letters[0] == '-' ? "" : info.letters;
    line.Add("%s(", info.name);
    for (int i = 0; i < count && letters[i]; ++i) {
        if (i > 0) line.Add(", ");
        const Argument& argument = arguments[i];
        const char letter = letters[i];
        if (letter == 'h' || letter == 'i') {
            line.Add("%lld", static_cast<long long>(argument.number));
        } else if (letter == 'u') {
            line.Add("%llu", static_cast<unsigned long long>(argument.number));
        } else if (letter == 't') {
            if (argument.pointer) {
                line.Quoted(static_cast<const char*>(argument.pointer));
            } else {
                line.Add("null");
            }
        } else if (letter == 's') {
            line.Add(argument.pointer ? "***" : "null");
        } else if (letter >= '1' && letter <= '9' && letter - '1' < count) {
            const Argument& size = arguments[letter - '1'];
            if (!argument.pointer) {
                line.Add("null");
            } else if (size.pointer || letters[letter - '1'] != 'p') {
                line.Add("[%lld bytes]", CountOf(size));
            } else {
                // The size would come through a pointer, and that pointer is null.
                line.Add("[? bytes]");
            }
        } else {
            line.Add(argument.pointer ? "ptr" : "null");
        }
    }
    line.Add(")");
}

// The threads of the process write one at a time: each line is one write,
// and no system is trusted to keep two writes of one file apart.
std::atomic_flag writing = ATOMIC_FLAG_INIT;

void Write(const char* text, std::size_t size) {
    if (file == platform::kNoFile) return;
    while (writing.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    platform::AppendToFile(file, text, size);
    writing.clear(std::memory_order_release);
}

bool Start(const char* path, int wanted) {
    file = platform::OpenForAppending(path);
    if (file == platform::kNoFile) return false;
    // Set only once the file is open, so a failed start does not switch the trace on.
    level = wanted;
    return true;
}

// Read once, when the library is loaded.
void Configure() {
    char path[4096];
    if (!platform::EnvironmentText("ZURIREZIZ_TRACE", path, sizeof path)) return;
    char text[16];
    int wanted = 1;
    // Whatever does not read as 2 or more gives 1: "0" and "x" trace the calls only, "3" gives 2.
    if (platform::EnvironmentText("ZURIREZIZ_TRACE_LEVEL", text, sizeof text)) wanted = std::atoi(text) >= 2 ? 2 : 1;
    if (!Start(path, wanted)) {
        char message[4200];
        std::snprintf(message, sizeof message, "zurireziz: cannot open the trace file %s; the calls are not traced\n",
                      path);
        platform::WriteToStandardError(message);
    }
}

// Its initialiser is what runs Configure at load. It stands below level, file and writing because
// the variables of one source file are initialised from top to bottom.
const bool configured = (Configure(), true);

}  // namespace

// depth goes up for a nested call too, which then formats nothing; End must follow in either case
// to bring it down again.
Call::Call(EntryId entry, const Argument* arguments, int count) noexcept : outermost_(depth++ == 0) {
    if (!outermost_) return;
    const EntryInfo& info = kEntries[static_cast<int>(entry)];
    Line line(line_, sizeof line_);
    Stamp(line);
    if (info.letters[0] == 'h') {
        line.Add("handle %lld ", static_cast<long long>(arguments[0].number));
    } else {
        line.Add("handle - ");
    }
    Arguments(line, info, arguments, count);
    length_ = line.Length();
    start_ = platform::MonotonicMicroseconds();
}

std::int32_t Call::End(std::int32_t result) noexcept {
    --depth;
    if (!outermost_) return result;
    const std::uint64_t took = platform::MonotonicMicroseconds() - start_;
    // One byte is held back for the line break, so text stops at 1022 of the 1024 bytes. If the
    // arguments already reached 1023, nothing is added and the break takes the last index.
    Line line(line_, sizeof line_ - 1, length_);
    const char* name = ZrResultName(result);
    line.Add(" = %ld%s%s %llu us", static_cast<long>(result), name ? " " : "", name ? name : "",
             static_cast<unsigned long long>(took));
    std::size_t length = line.Length();
    line_[length++] = '\n';
    Write(line_, length);
    return result;
}

// Decodes with the shared decoder (trace_decode.cpp); 0 when it could not.
std::size_t Describe(const wire::MessageHeader& header, const std::uint8_t* payload, std::size_t size, bool isReply,
                     char* out, std::size_t capacity) noexcept;

namespace {
// The description goes straight behind the stamp, cut to what is left of the block. It has no
// terminator, so its length is passed on; with nothing described, nothing is written.
void WriteMessage(const wire::MessageHeader& header, const std::uint8_t* payload, std::size_t size, bool isReply) {
    char block[8192];
    Line line(block, sizeof block);
    Stamp(line);
    const std::size_t stamp = line.Length();
    const std::size_t described = Describe(header, payload, size, isReply, block + stamp, sizeof block - stamp);
    if (described > 0) Write(block, stamp + described);
}
}  // namespace

void Request(const wire::MessageHeader& header, const platform::Piece* pieces, int count) noexcept {
    // The payload's head as it goes out, enough for the decoder's view.
    std::uint8_t head[1024];
    std::size_t size = 0;
    for (int i = 0; i < count && size < sizeof head; ++i) {
        // Pieces of 1000 and 100 bytes give 1000 and 24, which fills the 1024.
        const std::size_t take = std::min(pieces[i].size, sizeof head - size);
        std::memcpy(head + size, pieces[i].data, take);
        size += take;
    }
    WriteMessage(header, head, size, false);
}

void Reply(const wire::MessageHeader& header, const std::uint8_t* payload, std::size_t size) noexcept {
    WriteMessage(header, payload, size, true);
}

bool StartForTest(const char* path, int wanted) noexcept {
    StopForTest();
    return Start(path, wanted);
}

void StopForTest() noexcept {
    // The level goes first, so calls that start from here on find the trace off. The writing flag
    // is not taken, so no traced call may be running.
    level = 0;
    if (file != platform::kNoFile) platform::CloseFile(file);
    file = platform::kNoFile;
}

}  // namespace zr::trace

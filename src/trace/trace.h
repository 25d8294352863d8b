// The call trace: switched on from outside the program by the environment,
// ZURIREZIZ_TRACE=FILE appends one line per entry-point call to FILE, and
// ZURIREZIZ_TRACE_LEVEL=2 adds each request and reply, decoded. Read once,
// when the library is loaded. Off, it costs each call one branch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "wire/wire.h"

namespace zr::trace {

// The entry points, in the export table's order.
enum class EntryId : std::uint8_t {
#define ZR_TRACE_ENTRY(name, letters) name,
#include "trace_entries.inc"
#undef ZR_TRACE_ENTRY
};

// 0 off; 1 the calls; 2 the calls and their messages.
extern int level;

inline bool On() { return __builtin_expect(level != 0, 0); }
inline bool Messages() { return __builtin_expect(level >= 2, 0); }

// An argument as the trace sees it: a number or a pointer.
struct Argument {
    std::int64_t number;
    const void* pointer;
};
inline Argument Erase(std::int32_t value) { return {value, nullptr}; }
inline Argument Erase(std::uint32_t value) { return {value, nullptr}; }
inline Argument Erase(std::int64_t value) { return {value, nullptr}; }  // SetEventCookie's intptr_t on 64 bits
inline Argument Erase(const void* pointer) { return {0, pointer}; }

// One traced call: its arguments written before it runs (as the caller gave
// them), the line appended once it ends. Calls from one entry point to another
// inside the library are not lines of their own.
class Call {
public:
    Call(EntryId entry, const Argument* arguments, int count) noexcept;
    std::int32_t End(std::int32_t result) noexcept;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

private:
    bool outermost_;
    std::uint64_t start_ = 0;
    std::size_t length_ = 0;
    char line_[1024];
};

template <class Body>
__attribute__((noinline)) std::int32_t Traced(EntryId entry, const Argument* arguments, int count,
                                              Body& body) noexcept {
    Call call(entry, arguments, count);
    return call.End(body());
}

// An entry point about to run its body (the lambda after ZR_ENTRY): traced
// when the trace is on, else just run.
template <int count>
struct Entering {
    EntryId entry;
    Argument arguments[count + 1];
    template <class Body>
    std::int32_t operator->*(Body&& body) const noexcept {
        if (On()) return Traced(entry, arguments, count, body);
        return body();
    }
};

template <EntryId entry, class... Args>
inline Entering<sizeof...(Args)> Enter(Args... args) noexcept {
    return {entry, {Erase(args)..., Argument{0, nullptr}}};
}

// A request as sent (its header and payload pieces) or a reply as received
// (its header and the payload bytes kept), decoded.
void Request(const wire::MessageHeader& header, const platform::Piece* pieces, int count) noexcept;
void Reply(const wire::MessageHeader& header, const std::uint8_t* payload, std::size_t size) noexcept;

}  // namespace zr::trace

// An entry point's body, with its name and arguments for the trace:
//   return ZR_ENTRY(FindRec, handle, p1, p2, recordLength, record) { return ...; };
#define ZR_ENTRY(name, ...) ::zr::trace::Enter<::zr::trace::EntryId::name>(__VA_ARGS__)->*[&]() -> std::int32_t

// zurireziz.hpp: the C++17 interface of the zurireziz client library.
//
// Header-only, over the C entry points of zurireziz.h: it adds no export and
// no request of its own. Each typed call is its C entry point with the same
// arguments and the same result codes (Handle::Remote says the one thing it
// does besides); what changes is the shape:
//
// - A Handle owns a handle number: it frees it (FreeDbHandler) when it goes,
//   moves and cannot be copied. get() gives the number for any C entry point.
// - Every typed call returns a Result<T>: the value the C call writes to its
//   out-arguments, or the nonzero result code with the name of the call.
//   value() (also * and ->) gives the value or throws Error (a subclass for
//   each category of failure), so one call serves both styles:
//
//       zurireziz::Result<zurireziz::Bytes> blob = db.FindBlob(number);
//       if (!blob) return blob.code();           // no exceptions
//       zurireziz::Bytes same = db.FindBlob(number).value();  // throws Error
//
// - Blocks the library hands out are owned: Block (freed with FreePtr),
//   Bytes (a block with its size), Text (a block holding a text). Views into
//   them (view(), as(), entries(), texts(), the rows of an SqlResult) are
//   taken from a named owner only: on a temporary they do not compile, since
//   the block would be gone at the end of the statement.
// - The caller's bytes go in as a ConstBuffer (sent) or a MutableBuffer (sent
//   and overwritten by the reply, as the C calls that copy back do): a
//   pointer and size, or any contiguous container.
// - Records, cursor rows and lists can be walked with range-for: Records,
//   SplitRecords, CursorRows, Bytes::entries, SqlResult::Rows.
//
// The arguments of a typed call are those of its C entry point in the same
// order, without the handle and without the out-arguments, with a size and a
// pointer taken together as one buffer, and named for what the development
// server makes of them (docs/server.md). A word a server reads but the
// development server does not is named for the request word it travels in
// (param2, param3). A size beyond the 32-bit range goes to the C call as a
// negative count, which it refuses (ResultNoMemory).
//
// Threads: a Handle is a number; the rules of zurireziz.h hold for it as they
// are, and a Handle must not be moved or destroyed while another thread uses
// it. Without exceptions (-fno-exceptions) value() on a failure aborts.
#ifndef ZURIREZIZ_HPP
#define ZURIREZIZ_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zurireziz.h"

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#define ZURIREZIZ_HPP_EXCEPTIONS 1
#else
#define ZURIREZIZ_HPP_EXCEPTIONS 0
#endif

namespace zurireziz {

// A result code of the library, a server's status, or a socket failure.
using Code = std::int32_t;

// The name of a result code, "" for one that zurireziz.h does not name (a
// status of another server).
inline const char* NameOf(Code code) noexcept {
    const char* name = ZrResultName(code);
    return name ? name : "";
}

// "ServerNotFound (30006)", or "result 31000" for a code without a name;
// with the call in front when it is given: "FindRec: ServerNotFound (30006)".
inline std::string Describe(Code code, const char* call = "") {
    const char* name = ZrResultName(code);
    std::string text = call && *call ? std::string(call) + ": " : std::string();
    return text + (name ? std::string(name) + " (" + std::to_string(code) + ")" : "result " + std::to_string(code));
}

// What kind of failure a code is.
enum class Category {
    None,        // ResultOk
    Connection,  // no connection, the server closed it, a failed socket call, a refused connect, another version
    Server,      // a status of the server: it refused or found nothing (ServerNotFound, ServerEndOfData, ...)
    Argument,    // refused by the library before sending: a bad handle, argument, length, address or name
    Memory,      // ResultNoMemory: no memory, a null pointer or a negative count
    Busy,        // ResultBusy: the process-wide lock was not obtained in time
    Other        // ResultNoFreeHandle, ResultNotSupported
};

constexpr Category CategoryOf(Code code) noexcept {
    switch (code) {
        case ResultOk: return Category::None;
        case ResultNotConnected:
        case ResultVersionMismatch: return Category::Connection;
        case ResultBadHandle:
        case ResultBadArgument:
        case ResultBadLength:
        case ResultBadAddress:
        case ResultNameTooLong:
        case ResultNameMissing: return Category::Argument;
        case ResultNoMemory: return Category::Memory;
        case ResultBusy: return Category::Busy;
        case ResultNoFreeHandle:
        case ResultNotSupported: return Category::Other;
        default: return code < 0 ? Category::Connection : Category::Server;
    }
}
constexpr bool IsConnectionError(Code code) noexcept { return CategoryOf(code) == Category::Connection; }
constexpr bool IsServerRefusal(Code code) noexcept { return CategoryOf(code) == Category::Server; }
constexpr bool IsArgumentError(Code code) noexcept { return CategoryOf(code) == Category::Argument; }
constexpr bool IsMemoryError(Code code) noexcept { return CategoryOf(code) == Category::Memory; }
constexpr bool IsBusy(Code code) noexcept { return CategoryOf(code) == Category::Busy; }

// A call that did not give 0: its code, the code's name and the call.
class Error : public std::runtime_error {
public:
    explicit Error(Code code, const char* call = "")
        : std::runtime_error(Describe(code, call)), code_(code), call_(call ? call : "") {}
    Code code() const noexcept { return code_; }
    const char* name() const noexcept { return NameOf(code_); }
    // The entry point that failed, "" when none was named.
    const char* call() const noexcept { return call_; }
    Category category() const noexcept { return CategoryOf(code_); }

private:
    Code code_;
    const char* call_;
};

// The Error thrown for each category, to catch one kind of failure.
struct ConnectionError : Error {
    using Error::Error;
};
struct ServerRefusal : Error {
    using Error::Error;
};
struct ArgumentError : Error {
    using Error::Error;
};
struct MemoryError : Error {
    using Error::Error;
};
struct BusyError : Error {
    using Error::Error;
};

namespace detail {

[[noreturn]] inline void Fail(Code code, const char* call) {
#if ZURIREZIZ_HPP_EXCEPTIONS
    switch (CategoryOf(code)) {
        case Category::Connection: throw ConnectionError(code, call);
        case Category::Server: throw ServerRefusal(code, call);
        case Category::Argument: throw ArgumentError(code, call);
        case Category::Memory: throw MemoryError(code, call);
        case Category::Busy: throw BusyError(code, call);
        default: throw Error(code, call);
    }
#else
    (void)code;
    (void)call;
    std::abort();
#endif
}

// A size as the C calls take it: beyond their range, a negative count that
// they refuse.
constexpr std::int32_t Count(std::size_t size) noexcept {
    return size > static_cast<std::size_t>(INT32_MAX) ? -1 : static_cast<std::int32_t>(size);
}

}  // namespace detail

// The failure a Result holds: a nonzero code, and the call that gave it (a
// text that lives as long as the program, such as a literal).
struct Failed {
    Code code;
    const char* call = "";
};

// A value, or the code of the call that failed.
template <class T>
class [[nodiscard]] Result {
public:
    Result(const T& value) : value_(value) {}
    Result(T&& value) : value_(std::move(value)) {}
    Result(Failed failed) noexcept : code_(failed.code), call_(failed.call ? failed.call : "") {}

    bool ok() const noexcept { return value_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    // ResultOk with a value, else the failure's code.
    Code code() const noexcept { return code_; }
    const char* name() const noexcept { return NameOf(code_); }
    // The call that failed ("" with a value).
    const char* call() const noexcept { return call_; }
    Category category() const noexcept { return CategoryOf(code_); }

    // The value; on a failure, throws Error. From a temporary Result the
    // value is moved out (a T, not a reference into the temporary).
    T& value() & {
        Checked();
        return *value_;
    }
    const T& value() const& {
        Checked();
        return *value_;
    }
    T value() && {
        Checked();
        return std::move(*value_);
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T operator*() && { return std::move(*this).value(); }
    // Only on a named Result: on a temporary the pointer would outlive it.
    T* operator->() & { return &value(); }
    const T* operator->() const& { return &value(); }
    const T* operator->() const&& = delete;

    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? *value_ : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U>
    T value_or(U&& fallback) && {
        return ok() ? std::move(*value_) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    void Checked() const {
        if (!value_) detail::Fail(code_, call_);
    }

    std::optional<T> value_;
    Code code_ = ResultOk;
    const char* call_ = "";
};

// Success, or the code of the call that failed.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() noexcept = default;
    Result(Failed failed) noexcept : code_(failed.code), call_(failed.call ? failed.call : "") {}

    bool ok() const noexcept { return code_ == ResultOk; }
    explicit operator bool() const noexcept { return ok(); }
    Code code() const noexcept { return code_; }
    const char* name() const noexcept { return NameOf(code_); }
    const char* call() const noexcept { return call_; }
    Category category() const noexcept { return CategoryOf(code_); }
    // Throws Error on a failure.
    void value() const {
        if (!ok()) detail::Fail(code_, call_);
    }

private:
    Code code_ = ResultOk;
    const char* call_ = "";
};

// The result of any C entry point that gives 0 on success, with the call's
// name for the failure: Check(::WriteDbLog(db.get(), 1, 0, "app", "started"),
// "WriteDbLog").value().
inline Result<void> Check(Code code, const char* call = "") noexcept {
    return code == ResultOk ? Result<void>() : Result<void>(Failed{code, call});
}

// How a walk (Records, CursorRows, entries, ...) reports a failure other
// than its end: thrown as Error from the step that met it, or kept, the walk
// ending there, for code() of the range. Without exceptions the default is
// Stop.
enum class OnFailure { Throw, Stop };
constexpr OnFailure kOnFailure = ZURIREZIZ_HPP_EXCEPTIONS ? OnFailure::Throw : OnFailure::Stop;

// Gives a block back to the library.
struct Free {
    void operator()(void* block) const noexcept { ::FreePtr(block); }
};

// A block the library handed out, whose size the call does not report.
using Block = std::unique_ptr<void, Free>;

// A view of count objects of T.
template <class T>
class Span {
public:
    constexpr Span() noexcept = default;
    constexpr Span(const T* data, std::size_t count) noexcept : data_(data), count_(count) {}
    constexpr const T* data() const noexcept { return data_; }
    constexpr std::size_t size() const noexcept { return count_; }
    constexpr bool empty() const noexcept { return count_ == 0; }
    constexpr const T* begin() const noexcept { return data_; }
    constexpr const T* end() const noexcept { return data_ + count_; }
    constexpr const T& operator[](std::size_t i) const noexcept { return data_[i]; }

private:
    const T* data_ = nullptr;
    std::size_t count_ = 0;
};

// One value of an SQL result row as the server writes it: NULL as \N, a blob
// as x'hex', anything else (text, integers and reals as decimal text) with
// tab, line feed, carriage return and backslash escaped. A view of its row's
// block.
class Field {
public:
    enum class Kind { Null, Text, Blob };

    constexpr Field() noexcept = default;
    constexpr explicit Field(std::string_view raw) noexcept : raw_(raw) {}

    // The value as it came, escapes and all.
    constexpr std::string_view raw() const noexcept { return raw_; }
    Kind kind() const noexcept {
        if (raw_ == "\\N") return Kind::Null;
        if (raw_.size() >= 3 && raw_[0] == 'x' && raw_[1] == '\'' && raw_.back() == '\'' && raw_.size() % 2 == 1) {
            for (std::size_t i = 2; i + 1 < raw_.size(); ++i)
                if (Hex(raw_[i]) < 0) return Kind::Text;
            return Kind::Blob;
        }
        return Kind::Text;
    }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    // The value decoded: a text with its escapes undone, a blob's bytes, ""
    // for NULL. A backslash before any other character stays as it is.
    std::string str() const {
        std::string value;
        switch (kind()) {
            case Kind::Null: break;
            case Kind::Blob:
                value.reserve((raw_.size() - 3) / 2);
                for (std::size_t i = 2; i + 1 < raw_.size(); i += 2)
                    value += static_cast<char>(Hex(raw_[i]) * 16 + Hex(raw_[i + 1]));
                break;
            case Kind::Text:
                value.reserve(raw_.size());
                for (std::size_t i = 0; i < raw_.size(); ++i) {
                    const char c = raw_[i];
                    const char next = i + 1 < raw_.size() ? raw_[i + 1] : '\0';
                    const char* const escapes = "t\tn\nr\r\\\\";
                    const char* escape = c == '\\' && next ? std::strchr(escapes, next) : nullptr;
                    if (escape && (escape - escapes) % 2 == 0) {
                        value += escape[1];
                        ++i;
                    } else {
                        value += c;
                    }
                }
                break;
        }
        return value;
    }

private:
    static constexpr int Hex(char c) noexcept {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    }

    std::string_view raw_;
};

// One line of an SQL result: its fields, separated by tabs. A view of the
// block it came from.
class Row {
public:
    constexpr Row() noexcept = default;
    constexpr explicit Row(std::string_view line) noexcept : line_(line) {}

    constexpr std::string_view raw() const noexcept { return line_; }
    std::size_t size() const noexcept {
        std::size_t count = 1;
        for (const char c : line_) count += c == '\t';
        return count;
    }
    // The field at index, which must be below size().
    Field operator[](std::size_t index) const noexcept {
        iterator field = begin();
        for (; index > 0 && field != end(); --index) ++field;
        return field != end() ? *field : Field();
    }

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Field;
        using difference_type = std::ptrdiff_t;
        using pointer = const Field*;
        using reference = const Field&;

        iterator() noexcept = default;
        const Field& operator*() const noexcept { return field_; }
        const Field* operator->() const noexcept { return &field_; }
        iterator& operator++() noexcept {
            Take();
            return *this;
        }
        iterator operator++(int) noexcept {
            iterator before = *this;
            Take();
            return before;
        }
        friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.done_ == b.done_ && a.at_ == b.at_; }
        friend bool operator!=(const iterator& a, const iterator& b) noexcept { return !(a == b); }

    private:
        friend class Row;
        explicit iterator(std::string_view line) noexcept : line_(line), done_(false) { Take(); }
        void Take() noexcept {
            if (at_ > line_.size()) {
                done_ = true;
                at_ = 0;
                return;
            }
            const std::size_t tab = line_.find('\t', at_);
            const std::size_t stop = tab == std::string_view::npos ? line_.size() : tab;
            field_ = Field(line_.substr(at_, stop - at_));
            at_ = stop + 1;
        }

        std::string_view line_;
        Field field_;
        std::size_t at_ = 0;
        bool done_ = true;
    };
    iterator begin() const noexcept { return iterator(line_); }
    iterator end() const noexcept { return iterator(); }

private:
    std::string_view line_;
};

namespace detail {

// How a block splits into pieces: a list (each entry a u32 little-endian
// count and that many bytes), texts each followed by a NUL, or lines each
// ended by a line feed.
enum class Split { List, Texts, Lines };

// The pieces of a block, for range-for; a list whose last count runs past
// the block's end ends there with ResultBadLength.
template <class Element, Split kind>
class Pieces {
public:
    Pieces(const void* data, std::size_t size, OnFailure onFailure) noexcept
        : data_(static_cast<const char*>(data), data ? size : 0), onFailure_(onFailure) {}

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Element;
        using difference_type = std::ptrdiff_t;
        using pointer = const Element*;
        using reference = const Element&;

        iterator() noexcept = default;
        const Element& operator*() const noexcept { return current_; }
        const Element* operator->() const noexcept { return &current_; }
        iterator& operator++() {
            if (!pieces_->Next(current_)) pieces_ = nullptr;
            return *this;
        }
        friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.pieces_ == b.pieces_; }
        friend bool operator!=(const iterator& a, const iterator& b) noexcept { return a.pieces_ != b.pieces_; }

    private:
        friend class Pieces;
        explicit iterator(Pieces* pieces) : pieces_(pieces) { ++*this; }

        Pieces* pieces_ = nullptr;
        Element current_{};
    };

    // Starts from the first piece.
    iterator begin() {
        at_ = 0;
        code_ = ResultOk;
        return iterator(this);
    }
    iterator end() noexcept { return iterator(); }
    // ResultOk, or the failure that ended the walk.
    Code code() const noexcept { return code_; }
    bool ok() const noexcept { return code_ == ResultOk; }

private:
    bool Next(Element& piece) {
        const std::size_t left = data_.size() - at_;
        if (left == 0) return false;
        std::size_t length = 0, skip = 1;
        if constexpr (kind == Split::List) {
            if (left < 4) return Malformed();
            const auto byte = [&](std::size_t i) {
                return static_cast<std::uint32_t>(static_cast<unsigned char>(data_[at_ + i]));
            };
            const std::uint32_t count = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
            if (count > left - 4) return Malformed();
            at_ += 4;
            length = count;
            skip = 0;
        } else {
            const std::size_t stop = data_.find(kind == Split::Texts ? '\0' : '\n', at_);
            length = (stop == std::string_view::npos ? data_.size() : stop) - at_;
            if (stop == std::string_view::npos) skip = 0;
        }
        piece = Element(data_.substr(at_, length));
        at_ += length + skip;
        return true;
    }
    bool Malformed() {
        code_ = ResultBadLength;
        at_ = data_.size();
        if (onFailure_ == OnFailure::Throw) Fail(code_, "");
        return false;
    }

    std::string_view data_;
    OnFailure onFailure_;
    std::size_t at_ = 0;
    Code code_ = ResultOk;
};

}  // namespace detail

// The entries of a list (FindList, GetAllRec, GetRecLocks, ...), each a view
// of its bytes.
using ListRange = detail::Pieces<std::string_view, detail::Split::List>;
// Texts one after the other, each ended by its NUL (GetServiceNames).
using TextRange = detail::Pieces<std::string_view, detail::Split::Texts>;
// The rows of an SQL result, one line each.
using RowRange = detail::Pieces<Row, detail::Split::Lines>;

// A block the library handed out, with its size. No bytes, no block: one of
// size 0 goes back at once, so that an empty Bytes always has a null data().
// A moved-from Bytes is empty. Its views (view(), text(), as(), begin(),
// entries(), texts()) are taken from a named Bytes only and last as long as
// it holds the block.
class Bytes {
public:
    Bytes() noexcept = default;
    Bytes(Block block, std::size_t size) noexcept : block_(std::move(block)), size_(block_ ? size : 0) {
        if (size_ == 0) block_.reset();
    }
    Bytes(Bytes&& other) noexcept : block_(std::move(other.block_)), size_(std::exchange(other.size_, 0)) {}
    Bytes& operator=(Bytes&& other) noexcept {
        block_ = std::move(other.block_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    const std::uint8_t* data() const noexcept { return static_cast<const std::uint8_t*>(block_.get()); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const std::uint8_t* begin() const& noexcept { return data(); }
    const std::uint8_t* end() const& noexcept { return data() + size_; }
    const std::uint8_t* begin() const&& = delete;
    const std::uint8_t* end() const&& = delete;
    // The bytes as characters.
    std::string_view view() const& noexcept {
        return block_ ? std::string_view(static_cast<const char*>(block_.get()), size_) : std::string_view();
    }
    std::string_view view() const&& = delete;
    // The bytes up to the first NUL: the text of a text block.
    std::string_view text() const& noexcept {
        const std::string_view all = view();
        return all.substr(0, all.find('\0'));
    }
    std::string_view text() const&& = delete;
    std::string str() const { return std::string(view()); }
    // The whole records of T the block holds: the packed records of
    // zurireziz.h (StatusRecord for GetStatuses), or bytes.
    template <class T>
    Span<T> as() const& noexcept {
        static_assert(std::is_trivially_copyable_v<T> && alignof(T) == 1,
                      "a typed view is for packed records and bytes; copy other types out with memcpy");
        return Span<T>(static_cast<const T*>(block_.get()), size_ / sizeof(T));
    }
    template <class T>
    Span<T> as() const&& = delete;
    // The block as a list: each entry's bytes.
    ListRange entries(OnFailure onFailure = kOnFailure) const& noexcept { return ListRange(data(), size_, onFailure); }
    ListRange entries(OnFailure onFailure = kOnFailure) const&& = delete;
    // The block as texts, each ended by its NUL.
    TextRange texts(OnFailure onFailure = kOnFailure) const& noexcept { return TextRange(data(), size_, onFailure); }
    TextRange texts(OnFailure onFailure = kOnFailure) const&& = delete;
    const Block& block() const noexcept { return block_; }
    Block release() noexcept {
        size_ = 0;
        return std::move(block_);
    }

private:
    Block block_;
    std::size_t size_ = 0;
};

// A block that holds a text ending in its NUL. The calls that give one do
// not report its length; the text is read up to its NUL, which the library
// places after the reply's bytes when the server sent none.
class Text {
public:
    Text() noexcept = default;
    explicit Text(Block block) noexcept : block_(std::move(block)) {}

    // "" for no block. On a temporary, for use within the statement only.
    const char* c_str() const noexcept { return block_ ? static_cast<const char*>(block_.get()) : ""; }
    // From a named Text only.
    std::string_view view() const& noexcept { return c_str(); }
    std::string_view view() const&& = delete;
    std::string str() const { return c_str(); }
    bool empty() const noexcept { return *c_str() == '\0'; }
    const Block& block() const noexcept { return block_; }
    Block release() noexcept { return std::move(block_); }

private:
    Block block_;
};

namespace detail {

template <class C>
using ElementOf = std::remove_pointer_t<decltype(std::data(std::declval<C&>()))>;

template <class C, class = void>
struct IsContiguous : std::false_type {};
template <class C>
struct IsContiguous<C, std::void_t<decltype(std::data(std::declval<C&>())), decltype(std::size(std::declval<C&>()))>>
    : std::is_trivially_copyable<ElementOf<C>> {};

// A char array is a text, not a container.
template <class C>
struct IsCharArray
    : std::bool_constant<std::is_array_v<C> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<C>>, char>> {};

}  // namespace detail

// Bytes a call sends: a pointer and size, a text (without its NUL; a char
// array counts as a text too), or a contiguous container of trivially
// copyable elements (std::string, std::vector, std::array, Bytes, ...).
struct ConstBuffer {
    const void* data = nullptr;
    std::int32_t size = 0;

    constexpr ConstBuffer() noexcept = default;
    ConstBuffer(const void* bytes, std::size_t count) noexcept : data(bytes), size(detail::Count(count)) {}
    ConstBuffer(const char* text) noexcept : data(text), size(text ? detail::Count(std::strlen(text)) : 0) {}
    template <class C,
              std::enable_if_t<detail::IsContiguous<const C>::value && !detail::IsCharArray<C>::value, int> = 0>
    ConstBuffer(const C& container) noexcept
        : ConstBuffer(std::data(container), std::size(container) * sizeof(detail::ElementOf<const C>)) {}
};

// The caller's buffer of a call that sends it and copies the reply back over
// it: a pointer and size, or a contiguous container (a char array too).
struct MutableBuffer {
    void* data = nullptr;
    std::int32_t size = 0;

    constexpr MutableBuffer() noexcept = default;
    MutableBuffer(void* bytes, std::size_t count) noexcept : data(bytes), size(detail::Count(count)) {}
    template <class C,
              std::enable_if_t<detail::IsContiguous<C>::value && !std::is_const_v<detail::ElementOf<C>>, int> = 0>
    MutableBuffer(C& container) noexcept
        : MutableBuffer(std::data(container), std::size(container) * sizeof(detail::ElementOf<C>)) {}
};

// A text argument: a C string or a std::string, passed on as it is.
struct TextArg {
    const char* text;
    TextArg(const char* t) noexcept : text(t) {}
    TextArg(const std::string& t) noexcept : text(t.c_str()) {}
};

// The texts of the block login. A text of more than 31 characters does not
// fit its field: InitUserEx refuses the block (ResultBadLength).
struct Credentials {
    std::string_view user;          // login1
    std::string_view application;   // login2
    std::string_view password;      // login3: never published to other clients
    std::string_view group;         // login4
    std::string_view address = {};  // serverAddress: where to connect when the handle is not connected yet
    std::string_view openMode = {};
};

// A block for InitUserEx in the current layout (size 251, version 4) holding
// the credentials' texts, each cut to its field's 32 bytes: one that fills
// them has no terminator, and the login refuses it.
inline UserParams MakeUserParams(const Credentials& credentials) noexcept {
    UserParams block;
    std::memset(&block, 0, sizeof block);
    block.size = static_cast<std::int32_t>(sizeof block);
    block.version = 4;
    const auto put = [](char(&field)[32], std::string_view text) {
        if (!text.empty()) std::memcpy(field, text.data(), text.size() < sizeof field ? text.size() : sizeof field);
    };
    put(block.login1, credentials.user);
    put(block.login2, credentials.application);
    put(block.login3, credentials.password);
    put(block.login4, credentials.group);
    put(block.serverAddress, credentials.address);
    put(block.openMode, credentials.openMode);
    return block;
}

// Clears a block that held a password, in a way the compiler keeps.
inline void Wipe(UserParams& block) noexcept {
    volatile unsigned char* bytes = reinterpret_cast<volatile unsigned char*>(&block);
    for (std::size_t i = 0; i < sizeof block; ++i) bytes[i] = 0;
}

// A record read split at its key: the key part and the rest (FirstRecEx and
// its siblings).
struct SplitRecord {
    Bytes key;
    Bytes rest;
};

// The current SQL result (SqlGetResult): the column line (or "error: " and
// the message) and the rows, one line each.
struct SqlResult {
    Text columns;
    Bytes rows;

    // Whether the result is a failed statement's message.
    bool failed() const noexcept { return std::string_view(columns.c_str()).substr(0, 7) == "error: "; }
    // The column names, as the fields of a row; from a named result only.
    Row Columns() const& noexcept { return Row(columns.view()); }
    Row Columns() const&& = delete;
    // The rows, each with its fields; from a named result only.
    RowRange Rows() const& noexcept { return RowRange(rows.data(), rows.size(), OnFailure::Stop); }
    RowRange Rows() const&& = delete;
};

// What GetServiceNames gives: the names (texts(), each ended by its NUL) and
// the count the server reports.
struct ServiceNames {
    Bytes names;
    std::int32_t count = 0;
};

// What GetV3FileInfo gives: the reply's three words (to the development
// server: the database's records, its key length, the area's blobs).
struct FileInfo {
    std::int32_t records = 0;
    std::int32_t keyLength = 0;
    std::int32_t blobs = 0;
};

// The text EngineStatistic writes into its buffer of
// EngineStatisticBufferSize bytes.
struct EngineText {
    char text[EngineStatisticBufferSize] = {};
    std::string_view view() const& noexcept { return Until(); }
    std::string_view view() const&& = delete;
    std::string str() const { return std::string(Until()); }

private:
    std::string_view Until() const noexcept {
        const std::string_view all(text, sizeof text);
        return all.substr(0, all.find('\0'));
    }
};

// The seven words of a relation link (AddParent, AddChild).
using Link = std::array<std::int32_t, 7>;

// Which way a record walk goes: FirstRec then NextRec, or LastRec then
// PrevRec (and the Ex forms).
enum class Order { Forward, Backward };

// A walk of results, one call a step, for range-for: each step's value is
// the current element until the next step. It ends on ServerEndOfData; any
// other failure ends it too, thrown or kept for code() (OnFailure). begin()
// makes the first call. A walk uses its Handle, which must outlive it and
// stay where it is.
template <class T, class Step>
class Walk {
public:
    Walk(Step step, OnFailure onFailure) noexcept : step_(std::move(step)), onFailure_(onFailure) {}

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        iterator() noexcept = default;
        const T& operator*() const noexcept { return *walk_->current_; }
        const T* operator->() const noexcept { return &*walk_->current_; }
        iterator& operator++() {
            if (!walk_->Advance(false)) walk_ = nullptr;
            return *this;
        }
        friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.walk_ == b.walk_; }
        friend bool operator!=(const iterator& a, const iterator& b) noexcept { return a.walk_ != b.walk_; }

    private:
        friend class Walk;
        explicit iterator(Walk* walk) noexcept : walk_(walk) {}
        Walk* walk_ = nullptr;
    };

    iterator begin() { return Advance(true) ? iterator(this) : iterator(); }
    iterator end() noexcept { return iterator(); }
    // ResultOk, or the failure that ended the walk (not ServerEndOfData).
    Code code() const noexcept { return code_; }
    const char* call() const noexcept { return call_; }
    bool ok() const noexcept { return code_ == ResultOk; }

private:
    bool Advance(bool first) {
        if (first) {
            code_ = ResultOk;
            call_ = "";
        }
        current_.reset();  // the previous element's block goes back first
        Result<T> step = step_(first);
        if (step) {
            current_.emplace(std::move(step).value());
            return true;
        }
        if (step.code() != ServerEndOfData) {
            code_ = step.code();
            call_ = step.call();
            if (onFailure_ == OnFailure::Throw) detail::Fail(code_, call_);
        }
        return false;
    }

    Step step_;
    OnFailure onFailure_;
    std::optional<T> current_;
    Code code_ = ResultOk;
    const char* call_ = "";
};

// The rows of a cursor, fetch after fetch (CursorOperation with 0: the next
// rows), each row a view of its fetch's block until the walk goes past it.
// Ends on ServerEndOfData or an empty fetch; other failures as a Walk.
template <class Fetch>
class CursorWalk {
public:
    CursorWalk(Fetch fetch, OnFailure onFailure) noexcept : fetch_(std::move(fetch)), onFailure_(onFailure) {}

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Row;
        using difference_type = std::ptrdiff_t;
        using pointer = const Row*;
        using reference = const Row&;

        iterator() noexcept = default;
        const Row& operator*() const noexcept { return walk_->row_; }
        const Row* operator->() const noexcept { return &walk_->row_; }
        iterator& operator++() {
            if (!walk_->Advance()) walk_ = nullptr;
            return *this;
        }
        friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.walk_ == b.walk_; }
        friend bool operator!=(const iterator& a, const iterator& b) noexcept { return a.walk_ != b.walk_; }

    private:
        friend class CursorWalk;
        explicit iterator(CursorWalk* walk) noexcept : walk_(walk) {}
        CursorWalk* walk_ = nullptr;
    };

    // Goes on from where the cursor is.
    iterator begin() {
        code_ = ResultOk;
        call_ = "";
        rest_ = {};
        return Advance() ? iterator(this) : iterator();
    }
    iterator end() noexcept { return iterator(); }
    Code code() const noexcept { return code_; }
    const char* call() const noexcept { return call_; }
    bool ok() const noexcept { return code_ == ResultOk; }

private:
    bool Advance() {
        if (rest_.empty()) {
            block_ = Text();
            Result<Block> fetched = fetch_();
            if (!fetched) {
                if (fetched.code() != ServerEndOfData) {
                    code_ = fetched.code();
                    call_ = fetched.call();
                    if (onFailure_ == OnFailure::Throw) detail::Fail(code_, call_);
                }
                return false;
            }
            block_ = Text(std::move(fetched).value());
            rest_ = block_.view();
            if (rest_.empty()) return false;
        }
        const std::size_t stop = rest_.find('\n');
        row_ = Row(rest_.substr(0, stop));
        rest_ = stop == std::string_view::npos ? std::string_view() : rest_.substr(stop + 1);
        return true;
    }

    Fetch fetch_;
    OnFailure onFailure_;
    Text block_;
    std::string_view rest_;
    Row row_;
    Code code_ = ResultOk;
    const char* call_ = "";
};

// The library's own file version (GetVelaVersion), readable once a handle
// has been created in the process.
inline Result<VersionRecord> LibraryVersion() noexcept {
    std::int32_t available = 0;
    VersionRecord version = {};
    const Code code = ::GetVelaVersion(&available, static_cast<std::int32_t>(sizeof version), &version);
    if (code != ResultOk) return Failed{code, "GetVelaVersion"};
    return version;
}

// The entry points kept for old callers, which answer ResultNotSupported.
namespace legacy {
inline Result<void> ServerLog(std::int32_t unused1 = 0, std::int32_t unused2 = 0) noexcept {
    return Check(::ServerLog(unused1, unused2), "ServerLog");
}
inline Result<void> UserLogon(std::int32_t unused1 = 0, std::int32_t unused2 = 0) noexcept {
    return Check(::UserLogon(unused1, unused2), "UserLogon");
}
inline Result<void> GetUserStatus(std::int32_t unused1 = 0, std::int32_t unused2 = 0) noexcept {
    return Check(::GetUserStatus(unused1, unused2), "GetUserStatus");
}
inline Result<void> GetUserCount() noexcept { return Check(::GetUserCount(), "GetUserCount"); }
inline Result<void> RefreshUser(std::int32_t unused = 0) noexcept { return Check(::RefreshUser(unused), "RefreshUser"); }
}  // namespace legacy

class Handle {
public:
    static constexpr std::int32_t kNone = -1;

    // Holds no handle: every call on it gives ResultBadHandle.
    Handle() noexcept = default;
    // A new handle connected to the address; throws Error.
    explicit Handle(TextArg address) : Handle(Open(address).value()) {}

    // A new handle, not connected (CreateDbHandler).
    static Result<Handle> Create() noexcept {
        std::int32_t number = kNone;
        const Code code = ::CreateDbHandler(&number);
        if (code != ResultOk) return Failed{code, "CreateDbHandler"};
        return Handle(number);
    }
    // A new handle connected to the address (CreateDbHandler, Connect).
    static Result<Handle> Open(TextArg address) noexcept {
        Result<Handle> handle = Create();
        if (!handle) return handle;
        const Code code = ::Connect(handle->get(), address.text);
        if (code != ResultOk) return Failed{code, "Connect"};
        return handle;
    }
    // The default handle of the string login (RemoteParams): created,
    // connected to the address and made the process's default handle, which
    // SetOpenMode and InitUser act on. RemoteParams does not give the
    // handle's number; it takes the lowest free one, as CreateDbHandler
    // does, so a handle created and freed just before tells it. So run this,
    // like RemoteParams itself, where no other thread creates handles. When
    // RemoteParams fails after it created its handle (the connect failed),
    // that handle is freed, not left behind.
    static Result<Handle> Remote(TextArg mode, TextArg address) noexcept {
        std::int32_t number = kNone;
        const Code created = ::CreateDbHandler(&number);
        if (created != ResultOk) return Failed{created, "CreateDbHandler"};
        ::FreeDbHandler(number);
        const Code code = ::RemoteParams(mode.text, address.text, 0, 0, 0);
        if (code != ResultOk) {
            ::FreeDbHandler(number);
            return Failed{code, "RemoteParams"};
        }
        return Handle(number);
    }
    // Takes over a handle number from the C calls.
    static Handle Adopt(std::int32_t number) noexcept { return Handle(number); }

    ~Handle() { Reset(); }
    Handle(Handle&& other) noexcept : number_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            Reset();
            number_ = other.release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // The handle's number, for any C entry point; kNone for no handle.
    std::int32_t get() const noexcept { return number_; }
    explicit operator bool() const noexcept { return number_ != kNone; }
    // Gives the number up without freeing it.
    std::int32_t release() noexcept { return std::exchange(number_, kNone); }
    // Frees the handle now (FreeDbHandler): the goodbye's result,
    // ResultNotConnected for a handle never connected.
    Result<void> Free() noexcept { return Check(::FreeDbHandler(release()), "FreeDbHandler"); }
    // The same through LogoffUser, which frees the handle as FreeDbHandler.
    Result<void> LogoffUser() noexcept { return Check(::LogoffUser(release()), "LogoffUser"); }

    // --- Connecting and logging in ----------------------------------------------

    Result<void> Connect(TextArg address) const noexcept { return Check(::Connect(number_, address.text), "Connect"); }
    // The block login with the caller's block (InitUserEx).
    Result<void> InitUserEx(const UserParams& block) const noexcept {
        return Check(::InitUserEx(number_, &block), "InitUserEx");
    }
    // The block login with these texts (MakeUserParams, InitUserEx); the
    // block with the password is cleared afterwards.
    Result<void> Login(const Credentials& credentials) const noexcept {
        UserParams block = MakeUserParams(credentials);
        const Code code = ::InitUserEx(number_, &block);
        Wipe(block);
        return Check(code, "InitUserEx");
    }
    // SetOpenMode and InitUser act on the process's default handle: the one
    // the latest Remote (or RemoteParams) made, and so this one when it is.
    // A Handle that holds none gets ResultBadHandle, as from every other
    // call, and leaves the default handle alone.
    Result<void> SetOpenMode(TextArg openMode, std::int32_t modeByte1, std::int32_t modeByte2, TextArg modeText,
                             std::int32_t modeByte3) const noexcept {
        if (number_ == kNone) return Failed{ResultBadHandle, "SetOpenMode"};
        return Check(::SetOpenMode(openMode.text, modeByte1, modeByte2, modeText.text, modeByte3), "SetOpenMode");
    }
    // The string login: user, application, password, group. InitUser gives
    // the default handle's number (0 to 255) on success.
    Result<void> InitUser(TextArg user, TextArg application, TextArg password, TextArg group) const noexcept {
        if (number_ == kNone) return Failed{ResultBadHandle, "InitUser"};
        const Code code = ::InitUser(user.text, application.text, password.text, group.text);
        return code >= 0 && code < 256 ? Result<void>() : Result<void>(Failed{code, "InitUser"});
    }

    // --- Users and the server ---------------------------------------------------

    // Seconds since 1970 by the server's clock.
    Result<std::int32_t> GetServerTime() const noexcept { return Word("GetServerTime", ::GetServerTime); }
    // The server's user limit. GetMaxuser answers it as its result, so a
    // negative result or one zurireziz.h names (but 0) is taken for a
    // failure.
    Result<std::int32_t> GetMaxuser() const noexcept {
        const Code result = ::GetMaxuser(number_);
        if (result < 0 || (result != ResultOk && ZrResultName(result))) return Failed{result, "GetMaxuser"};
        return result;
    }
    // This connection's StatusRecord as the server has it.
    Result<StatusRecord> GetUserInfo() const noexcept {
        static_assert(sizeof(StatusRecord) == UserInfoBufferSize, "GetUserInfo fills one StatusRecord");
        StatusRecord record = {};
        const Code code = ::GetUserInfo(number_, &record);
        if (code != ResultOk) return Failed{code, "GetUserInfo"};
        return record;
    }
    // Publishes the record as this connection's own; the library stamps it
    // with the connection's login status and ids first.
    Result<void> SetUserInfo(StatusRecord& record) const noexcept {
        return Check(::SetUserInfo(number_, &record), "SetUserInfo");
    }
    // The StatusRecords of all connected clients: as<StatusRecord>().
    Result<Bytes> GetStatuses() const noexcept {
        void* block = nullptr;
        std::uint32_t size = 0;
        const Code code = ::GetStatuses(number_, &block, &size);
        return Sized("GetStatuses", code, block, size);
    }
    // Closes the connection whose connectionId the record holds (one of
    // GetStatuses' records).
    Result<void> KillUser(const StatusRecord& client) const noexcept {
        return Check(::KillUser(number_, &client), "KillUser");
    }
    // The connection's code: up to 256 bytes to the development server.
    Result<void> SetCode(ConstBuffer code) const noexcept {
        return Check(::SetCode(number_, code.size, code.data), "SetCode");
    }
    // The server's service names (names.texts()) and their count. Takes no
    // lock: do not run it beside other calls on this handle.
    Result<ServiceNames> GetServiceNames() const noexcept {
        void* block = nullptr;
        std::uint32_t size = 0;
        std::int32_t count = 0;
        const Code code = ::GetServiceNames(number_, &block, &size, &count);
        Bytes names(Block(block), size);
        if (code != ResultOk) return Failed{code, "GetServiceNames"};
        return ServiceNames{std::move(names), count};
    }

    // --- Events: no request carries any, so GetEvents gives none -------------------

    Result<void> SetEventPtr() const noexcept { return Check(::SetEventPtr(number_, nullptr), "SetEventPtr"); }
    Result<void> SetEventCookie(std::int32_t cookie) const noexcept {
        return Check(::SetEventCookie(number_, cookie), "SetEventCookie");
    }
    // The pending events, 10 bytes each.
    Result<Bytes> GetEvents() const noexcept {
        void* block = nullptr;
        std::int32_t size = 0;
        const Code code = ::GetEvents(number_, &block, &size);
        return Sized("GetEvents", code, block, static_cast<std::uint32_t>(size));
    }

    // --- Databases and records --------------------------------------------------
    //
    // dbNumber is the number a database is open under on this connection.

    // Database "db00" to "db24", created if missing.
    Result<void> OpenDb(std::int32_t dbNumber) const noexcept { return Check(::OpenDb(number_, dbNumber), "OpenDb"); }
    // The database of that name, created if missing.
    Result<void> OpenDbEx(std::int32_t dbNumber, TextArg dbName) const noexcept {
        return Check(::OpenDbEx(number_, dbNumber, dbName.text), "OpenDbEx");
    }
    // With options: to the development server bit 0 creates it if missing.
    Result<void> OpenDbExA(std::int32_t dbNumber, TextArg dbName, std::int32_t options) const noexcept {
        return Check(::OpenDbExA(number_, dbNumber, dbName.text, options), "OpenDbExA");
    }
    Result<void> CloseDb(std::int32_t dbNumber) const noexcept { return Check(::CloseDb(number_, dbNumber), "CloseDb"); }

    // Write and find: the record is sent and the reply's record copied back
    // over it (a longer reply: ResultBadLength, the buffer as it was).
    Result<void> NewRec(std::int32_t dbNumber, std::int32_t param2, MutableBuffer record) const noexcept {
        return CopyBack("NewRec", ::NewRec, dbNumber, param2, record);
    }
    Result<void> ModRec(std::int32_t dbNumber, std::int32_t param2, MutableBuffer record) const noexcept {
        return CopyBack("ModRec", ::ModRec, dbNumber, param2, record);
    }
    Result<void> DelRec(std::int32_t dbNumber, std::int32_t param2, MutableBuffer record) const noexcept {
        return CopyBack("DelRec", ::DelRec, dbNumber, param2, record);
    }
    Result<void> FindRec(std::int32_t dbNumber, std::int32_t param2, MutableBuffer record) const noexcept {
        return CopyBack("FindRec", ::FindRec, dbNumber, param2, record);
    }
    Result<void> FindRecNext(std::int32_t dbNumber, std::int32_t param2, MutableBuffer record) const noexcept {
        return CopyBack("FindRecNext", ::FindRecNext, dbNumber, param2, record);
    }
    Result<void> FindRecPrev(std::int32_t dbNumber, std::int32_t param2, MutableBuffer record) const noexcept {
        return CopyBack("FindRecPrev", ::FindRecPrev, dbNumber, param2, record);
    }
    // The older names of NewRec, ModRec and DelRec.
    Result<void> New(std::int32_t dbNumber, std::int32_t param2, MutableBuffer record) const noexcept {
        return Aliased("New", ::New, dbNumber, param2, record);
    }
    Result<void> Modify(std::int32_t dbNumber, std::int32_t param2, MutableBuffer record) const noexcept {
        return Aliased("Modify", ::Modify, dbNumber, param2, record);
    }
    Result<void> Delete(std::int32_t dbNumber, std::int32_t param2, MutableBuffer record) const noexcept {
        return Aliased("Delete", ::Delete, dbNumber, param2, record);
    }

    // Walking: the record in a new block, whose size the call does not
    // report (GetRecSize tells the current record's). Records() walks them
    // all.
    Result<Block> FirstRec(std::int32_t dbNumber, std::int32_t param2 = 0, std::int32_t recordLength = 0) const noexcept {
        return WalkStep("FirstRec", ::FirstRec, dbNumber, param2, recordLength);
    }
    Result<Block> LastRec(std::int32_t dbNumber, std::int32_t param2 = 0, std::int32_t recordLength = 0) const noexcept {
        return WalkStep("LastRec", ::LastRec, dbNumber, param2, recordLength);
    }
    Result<Block> NextRec(std::int32_t dbNumber, std::int32_t param2 = 0, std::int32_t recordLength = 0) const noexcept {
        return WalkStep("NextRec", ::NextRec, dbNumber, param2, recordLength);
    }
    Result<Block> PrevRec(std::int32_t dbNumber, std::int32_t param2 = 0, std::int32_t recordLength = 0) const noexcept {
        return WalkStep("PrevRec", ::PrevRec, dbNumber, param2, recordLength);
    }
    Result<Block> ReadCurrentRec(std::int32_t dbNumber, std::int32_t param2 = 0,
                                 std::int32_t recordLength = 0) const noexcept {
        return WalkStep("ReadCurrentRec", ::ReadCurrentRec, dbNumber, param2, recordLength);
    }
    // Moves the position by step records (signed).
    Result<void> StepToRelative(std::int32_t dbNumber, std::int32_t step, std::int32_t param3 = 0) const noexcept {
        return Check(::StepToRelative(number_, dbNumber, step, param3), "StepToRelative");
    }

    // Reads split at the key: the key part of keyLength bytes and the rest,
    // each with its size. SplitRecords() walks them all.
    Result<SplitRecord> FirstRecEx(std::int32_t dbNumber, std::int32_t param2, std::int32_t keyLength) const noexcept {
        return SplitStep("FirstRecEx", ::FirstRecEx, dbNumber, param2, keyLength);
    }
    Result<SplitRecord> LastRecEx(std::int32_t dbNumber, std::int32_t param2, std::int32_t keyLength) const noexcept {
        return SplitStep("LastRecEx", ::LastRecEx, dbNumber, param2, keyLength);
    }
    Result<SplitRecord> NextRecEx(std::int32_t dbNumber, std::int32_t param2, std::int32_t keyLength) const noexcept {
        return SplitStep("NextRecEx", ::NextRecEx, dbNumber, param2, keyLength);
    }
    Result<SplitRecord> PrevRecEx(std::int32_t dbNumber, std::int32_t param2, std::int32_t keyLength) const noexcept {
        return SplitStep("PrevRecEx", ::PrevRecEx, dbNumber, param2, keyLength);
    }

    // Every record of the database in key order (or backwards), for
    // range-for: each a Block, freed when the walk goes on.
    // On a named Handle only: the walk keeps a pointer to it.
    auto Records(std::int32_t dbNumber, Order order = Order::Forward,
                 OnFailure onFailure = kOnFailure) const& noexcept {
        const Handle* db = this;
        auto step = [db, dbNumber, order](bool first) {
            const bool forward = order == Order::Forward;
            return first ? (forward ? db->FirstRec(dbNumber) : db->LastRec(dbNumber))
                         : (forward ? db->NextRec(dbNumber) : db->PrevRec(dbNumber));
        };
        return Walk<Block, decltype(step)>(step, onFailure);
    }
    void Records(std::int32_t dbNumber, Order order = Order::Forward, OnFailure onFailure = kOnFailure) const&& = delete;
    // The same, each record split at keyLength bytes (FirstRecEx, NextRecEx;
    // LastRecEx, PrevRecEx).
    auto SplitRecords(std::int32_t dbNumber, std::int32_t keyLength, Order order = Order::Forward,
                      OnFailure onFailure = kOnFailure) const& noexcept {
        const Handle* db = this;
        auto step = [db, dbNumber, keyLength, order](bool first) {
            const bool forward = order == Order::Forward;
            return first ? (forward ? db->FirstRecEx(dbNumber, 0, keyLength) : db->LastRecEx(dbNumber, 0, keyLength))
                         : (forward ? db->NextRecEx(dbNumber, 0, keyLength) : db->PrevRecEx(dbNumber, 0, keyLength));
        };
        return Walk<SplitRecord, decltype(step)>(step, onFailure);
    }
    void SplitRecords(std::int32_t dbNumber, std::int32_t keyLength, Order order = Order::Forward,
                      OnFailure onFailure = kOnFailure) const&& = delete;

    // The key is sent and the record's key part copied back over it; the
    // rest comes in a new block.
    Result<Bytes> FindRecEx(std::int32_t dbNumber, std::int32_t param2, MutableBuffer key) const noexcept {
        void* rest = nullptr;
        std::int32_t restLength = 0;
        const Code code = ::FindRecEx(number_, dbNumber, param2, key.size, key.data, &restLength, &rest);
        return Sized("FindRecEx", code, rest, static_cast<std::uint32_t>(restLength));
    }
    // The whole record in a new block, its size not reported.
    Result<Block> FindByKey(std::int32_t dbNumber, std::int32_t param2, ConstBuffer key,
                            std::int32_t param3 = 0) const noexcept {
        void* record = nullptr;
        const Code code = ::FindByKey(number_, dbNumber, param2, key.size, key.data, param3, &record);
        return Unsized("FindByKey", code, record);
    }
    // Every record as a list (entries()); maxBytes bounds the reply (0: the
    // server's own bound).
    Result<Bytes> GetAllRec(std::int32_t dbNumber, std::int32_t param2 = 0, std::uint32_t maxBytes = 0) const noexcept {
        void* records = nullptr;
        std::uint32_t byteCount = maxBytes;
        const Code code = ::GetAllRec(number_, dbNumber, param2, &byteCount, &records);
        return Sized("GetAllRec", code, records, byteCount);
    }
    Result<std::int32_t> GetCount(std::int32_t dbNumber, std::int32_t param2 = 0) const noexcept {
        return Word("GetCount", ::GetCount, dbNumber, param2);
    }
    // The records whose key k has low <= k <= high; the two keys must be of
    // one length (else ResultBadArgument, nothing sent).
    Result<std::int32_t> GetConditionedCount(std::int32_t dbNumber, ConstBuffer low, ConstBuffer high,
                                             std::int32_t param2 = 0, std::int32_t param3 = 0) const noexcept {
        if (low.size != high.size) return Failed{ResultBadArgument, "GetConditionedCount"};
        std::int32_t count = 0;
        const Code code = ::GetConditionedCount(number_, dbNumber, param2, &count, low.size, low.data, high.data, param3);
        if (code != ResultOk) return Failed{code, "GetConditionedCount"};
        return count;
    }
    // The current record's size.
    Result<std::int32_t> GetRecSize(std::int32_t dbNumber, std::int32_t param2 = 0) const noexcept {
        return Word("GetRecSize", ::GetRecSize, dbNumber, param2);
    }

    // Key lists (entries()): the keys the prefix begins (FindList and its
    // older names Find and FindListOr), those greater or less than the key;
    // at most maxEntries (0: all); options bit 0 asks for whole records.
    Result<Bytes> FindList(ConstBuffer prefix, std::int32_t dbNumber, std::int32_t maxEntries = 0,
                           std::int32_t options = 0) const noexcept {
        return KeyList("FindList", ::FindList, prefix, dbNumber, maxEntries, options);
    }
    Result<Bytes> Find(ConstBuffer prefix, std::int32_t dbNumber, std::int32_t maxEntries = 0,
                       std::int32_t options = 0) const noexcept {
        return KeyList("Find", ::Find, prefix, dbNumber, maxEntries, options);
    }
    Result<Bytes> FindListOr(ConstBuffer prefix, std::int32_t dbNumber, std::int32_t maxEntries = 0,
                             std::int32_t options = 0) const noexcept {
        return KeyList("FindListOr", ::FindListOr, prefix, dbNumber, maxEntries, options);
    }
    Result<Bytes> FindGreater(ConstBuffer key, std::int32_t dbNumber, std::int32_t maxEntries = 0,
                              std::int32_t options = 0) const noexcept {
        return KeyList("FindGreater", ::FindGreater, key, dbNumber, maxEntries, options);
    }
    Result<Bytes> FindLess(ConstBuffer key, std::int32_t dbNumber, std::int32_t maxEntries = 0,
                           std::int32_t options = 0) const noexcept {
        return KeyList("FindLess", ::FindLess, key, dbNumber, maxEntries, options);
    }
    // The keys k with low <= k <= high; the two keys must be of one length
    // (else ResultBadArgument, nothing sent).
    Result<Bytes> FindBetween(std::int32_t dbNumber, std::int32_t maxEntries, ConstBuffer low, ConstBuffer high,
                              std::int32_t options = 0) const noexcept {
        if (low.size != high.size) return Failed{ResultBadArgument, "FindBetween"};
        void* list = nullptr;
        auto byteCount = static_cast<std::uint32_t>(low.size);
        const Code code = ::FindBetween(number_, dbNumber, maxEntries, low.data, high.data, &list, options, &byteCount);
        return Sized("FindBetween", code, list, byteCount);
    }
    // All keys, at most maxEntries (0: all).
    Result<Bytes> GetList(std::int32_t dbNumber, std::int32_t maxEntries = 0) const noexcept {
        void* list = nullptr;
        std::uint32_t byteCount = 0;
        const Code code = ::GetList(number_, dbNumber, maxEntries, &byteCount, &list);
        return Sized("GetList", code, list, byteCount);
    }
    // A new key length for the database.
    Result<void> DefineKey(std::int32_t dbNumber, std::int32_t keyLength, std::int32_t param3 = 0) const noexcept {
        return Check(::DefineKey(number_, dbNumber, keyLength, param3), "DefineKey");
    }

    // Data blocks in numbered areas, each with a tag (its low 8 bits count).
    // FindData gives at most maxBytes of it (0: all).
    Result<Bytes> FindData(std::int32_t area, std::int32_t tag, std::int32_t blockNumber,
                           std::int32_t maxBytes = 0) const noexcept {
        void* data = nullptr;
        std::uint32_t byteCount = 0;
        const Code code = ::FindData(number_, &byteCount, &data, maxBytes, blockNumber, area, tag);
        return Sized("FindData", code, data, byteCount);
    }
    // The block's number in its area.
    Result<std::int32_t> WriteData(std::int32_t area, std::int32_t tag, ConstBuffer data) const noexcept {
        std::int32_t blockNumber = 0;
        const void* bytes = data.data;
        const Code code = ::WriteData(number_, data.size, &bytes, &blockNumber, area, tag);
        if (code != ResultOk) return Failed{code, "WriteData"};
        return blockNumber;
    }
    // Adds step to a server-wide field (0 reads it): its new value.
    Result<std::int32_t> IncSysFld(std::int32_t field, std::int32_t step, std::int32_t param3 = 0) const noexcept {
        return Word("IncSysFld", ::IncSysFld, field, step, param3);
    }
    // Adds step to the i32 at offset of the record the buffer's key names;
    // the record is copied back over the buffer.
    Result<void> IncFld(std::int32_t dbNumber, std::int32_t offset, std::int32_t step,
                        MutableBuffer record) const noexcept {
        void* buffer = record.data;
        return Check(::IncFld(number_, dbNumber, offset, step, record.size, &buffer), "IncFld");
    }
    // The next identifier of the named counter (1 to 30 characters).
    Result<std::int32_t> GetNextId(TextArg idName) const noexcept { return Word("GetNextId", ::GetNextId, idName.text); }

    // --- Relation groups ----------------------------------------------------------

    Result<void> NewRelationGroup(std::int32_t group, std::int32_t kind) const noexcept {
        return Check(::NewRelationGroup(number_, group, kind), "NewRelationGroup");
    }
    Result<void> AddRelationGroup(std::int32_t group, std::int32_t member) const noexcept {
        return Check(::AddRelationGroup(number_, group, member), "AddRelationGroup");
    }
    // The current group (0: none).
    Result<void> SetRelationGroup(std::int32_t group, std::int32_t param2 = 0, std::int32_t param3 = 0) const noexcept {
        return Check(::SetRelationGroup(number_, group, param2, param3), "SetRelationGroup");
    }
    // A parent or child link of the current group.
    Result<void> AddParent(const Link& link) const noexcept {
        return Check(::AddParent(number_, link[0], link[1], link[2], link[3], link[4], link[5], link[6]), "AddParent");
    }
    Result<void> AddChild(const Link& link) const noexcept {
        return Check(::AddChild(number_, link[0], link[1], link[2], link[3], link[4], link[5], link[6]), "AddChild");
    }

    // --- Transactions and locks ----------------------------------------------------

    // The transaction's label, then a batch (docs/server.md).
    Result<void> BeginTransaction(TextArg label, ConstBuffer batch = {}) const noexcept {
        return Check(::BeginTransaction(number_, label.text, batch.size, batch.data), "BeginTransaction");
    }
    Result<void> AddToTransaction(ConstBuffer batch) const noexcept {
        return Check(::AddToTransaction(number_, batch.size, batch.data), "AddToTransaction");
    }
    // 0 commits, 1 rolls back.
    Result<void> EndTransaction(std::int32_t rollBack) const noexcept {
        return Check(::EndTransaction(number_, rollBack), "EndTransaction");
    }
    // Whether a transaction is open on this connection: isFalse answers 1
    // while one is, 0 when none is.
    Result<bool> isFalse() const noexcept {
        const Code code = ::isFalse(number_);
        if (code == 0 || code == 1) return code == 1;
        return Failed{code, "isFalse"};
    }
    // The current record of the database, locked and unlocked.
    Result<void> LockRecord(std::int32_t dbNumber, std::int32_t param2 = 0, std::int32_t param3 = 0) const noexcept {
        return Check(::LockRecord(number_, dbNumber, param2, param3), "LockRecord");
    }
    Result<void> UnlockRecord(std::int32_t dbNumber, std::int32_t param2 = 0, std::int32_t param3 = 0) const noexcept {
        return Check(::UnlockRecord(number_, dbNumber, param2, param3), "UnlockRecord");
    }
    // The StatusRecord of the connection that locks the current record.
    Result<StatusRecord> WhoMadeLock(std::int32_t dbNumber, std::int32_t param2 = 0,
                                     std::int32_t param3 = 0) const noexcept {
        static_assert(sizeof(StatusRecord) == LockOwnerBufferSize, "WhoMadeLock fills one StatusRecord");
        StatusRecord owner = {};
        const Code code = ::WhoMadeLock(number_, dbNumber, param2, param3, &owner);
        if (code != ResultOk) return Failed{code, "WhoMadeLock"};
        return owner;
    }
    // Locks a list of database numbers and keys, all or none.
    Result<void> LockRecords(ConstBuffer list) const noexcept {
        return Check(::LockRecords(number_, list.size, list.data), "LockRecords");
    }
    Result<void> UnlockRecords() const noexcept { return Check(::UnlockRecords(number_), "UnlockRecords"); }
    // Every lock of every connection, as a list.
    Result<Bytes> GetRecLocks() const noexcept {
        void* list = nullptr;
        std::uint32_t byteCount = 0;
        const Code code = ::GetRecLocks(number_, &byteCount, &list);
        return Sized("GetRecLocks", code, list, byteCount);
    }

    // --- Blobs ----------------------------------------------------------------------
    //
    // area is the number a blob area is open under (13: the default area,
    // which the short forms use).

    // The blob's number.
    Result<std::int32_t> NewBlob(ConstBuffer content) const noexcept {
        std::int32_t blob = 0;
        const Code code = ::NewBlob(number_, &blob, content.size, content.data);
        if (code != ResultOk) return Failed{code, "NewBlob"};
        return blob;
    }
    Result<std::int32_t> NewBlobEx(std::int32_t area, ConstBuffer content) const noexcept {
        std::int32_t blob = 0;
        const Code code = ::NewBlobEx(number_, area, &blob, content.size, content.data);
        if (code != ResultOk) return Failed{code, "NewBlobEx"};
        return blob;
    }
    Result<Bytes> FindBlob(std::int32_t blob) const noexcept {
        void* block = nullptr;
        std::uint32_t byteCount = 0;
        const Code code = ::FindBlob(number_, blob, &byteCount, &block);
        return Sized("FindBlob", code, block, byteCount);
    }
    Result<Bytes> FindBlobEx(std::int32_t area, std::int32_t blob) const noexcept {
        void* block = nullptr;
        std::uint32_t byteCount = 0;
        const Code code = ::FindBlobEx(number_, area, blob, &byteCount, &block);
        return Sized("FindBlobEx", code, block, byteCount);
    }
    Result<void> DelBlob(std::int32_t blob) const noexcept { return Check(::DelBlob(number_, blob), "DelBlob"); }
    Result<void> DelBlobEx(std::int32_t area, std::int32_t blob) const noexcept {
        return Check(::DelBlobEx(number_, area, blob), "DelBlobEx");
    }
    // Opens the named area under the number, creating it if missing.
    Result<void> OpenBlob(std::int32_t area, TextArg areaName) const noexcept {
        return Check(::OpenBlob(number_, area, areaName.text), "OpenBlob");
    }
    // Cuts the blob to length bytes.
    Result<void> TruncateFile(std::int32_t blob, std::int32_t length) const noexcept {
        return Check(::TruncateFile(number_, blob, length), "TruncateFile");
    }

    // Streams: the stream's number (the reply's second word; the C call
    // stores it whatever the status, the Result only on success). blob 0
    // makes a new blob to write, another number reads that blob.
    Result<std::int32_t> CreateBlobStream(std::int32_t area, std::int32_t blob = 0) const noexcept {
        std::int32_t stream = blob;
        const Code code = ::CreateBlobStream(number_, area, &stream);
        if (code != ResultOk) return Failed{code, "CreateBlobStream"};
        return stream;
    }
    Result<void> WriteBlobStream(std::int32_t stream, ConstBuffer piece) const noexcept {
        return Check(::WriteBlobStream(number_, stream, piece.size, piece.data), "WriteBlobStream");
    }
    // The next piece.
    Result<Bytes> ReadBlobStream(std::int32_t stream) const noexcept {
        void* block = nullptr;
        std::uint32_t byteCount = 0;
        const Code code = ::ReadBlobStream(number_, stream, &byteCount, &block);
        return Sized("ReadBlobStream", code, block, byteCount);
    }
    Result<void> CloseBlobStream(std::int32_t stream, std::int32_t param2 = 0) const noexcept {
        return Check(::CloseBlobStream(number_, stream, param2), "CloseBlobStream");
    }
    Result<void> DestroyBlobStream(std::int32_t stream) const noexcept {
        return Check(::DestroyBlobStream(number_, stream), "DestroyBlobStream");
    }

    // --- Database maintenance ---------------------------------------------------------

    // 0: the server's figures, 1: this connection's. Takes no lock: do not
    // run it beside other calls on this handle.
    Result<EngineText> EngineStatistic(std::int32_t which) const noexcept {
        EngineText statistic;
        const Code code = ::EngineStatistic(number_, which, 0, statistic.text);
        if (code != ResultOk) return Failed{code, "EngineStatistic"};
        return statistic;
    }
    // A text block (text()) describing the database.
    Result<Bytes> GetDbDescription(std::int32_t dbNumber) const noexcept {
        void* block = nullptr;
        std::uint32_t size = 0;
        const Code code = ::GetDbDescription(number_, dbNumber, &block, &size);
        return Sized("GetDbDescription", code, block, size);
    }
    // A text block (text()) describing the store.
    Result<Bytes> GetCompanyDataFile() const noexcept {
        void* block = nullptr;
        std::uint32_t size = 0;
        const Code code = ::GetCompanyDataFile(number_, &block, &size);
        return Sized("GetCompanyDataFile", code, block, size);
    }
    Result<void> ArchiveDb() const noexcept { return Check(::ArchiveDb(number_), "ArchiveDb"); }
    // Replaces the whole store by the archive of that file name.
    Result<void> RestoreArchive(TextArg fileName) const noexcept {
        return Check(::RestoreArchive(number_, fileName.text), "RestoreArchive");
    }
    // keyLength is decimal text ("" for 8).
    Result<void> CreateDatabase(TextArg dbName, TextArg keyLength, TextArg description) const noexcept {
        return Check(::CreateDatabase(number_, dbName.text, keyLength.text, description.text), "CreateDatabase");
    }
    Result<void> DropDatabase(TextArg dbName) const noexcept {
        return Check(::DropDatabase(number_, dbName.text), "DropDatabase");
    }
    // A blob area of that name.
    Result<void> CreateTablespace(TextArg areaName) const noexcept {
        return Check(::CreateTablespace(number_, areaName.text), "CreateTablespace");
    }
    // -1 for every database.
    Result<void> Reindex(std::int32_t dbNumber) const noexcept { return Check(::Reindex(number_, dbNumber), "Reindex"); }
    // Times as decimal seconds since 1970 ("" keeps one).
    Result<void> RestoreTimestamps(TextArg dbName, TextArg created, TextArg changed) const noexcept {
        return Check(::RestoreTimestamps(number_, dbName.text, created.text, changed.text), "RestoreTimestamps");
    }
    Result<FileInfo> GetV3FileInfo(TextArg dbName, TextArg areaName) const noexcept {
        FileInfo info;
        const Code code = ::GetV3FileInfo(number_, dbName.text, areaName.text, &info.records, &info.keyLength, &info.blobs);
        if (code != ResultOk) return Failed{code, "GetV3FileInfo"};
        return info;
    }
    // The database's figures as the server packs them.
    Result<Bytes> GetAllBinaryDescriptor(TextArg dbName) const noexcept {
        void* block = nullptr;
        std::uint32_t size = 0;
        const Code code = ::GetAllBinaryDescriptor(number_, dbName.text, &block, &size);
        return Sized("GetAllBinaryDescriptor", code, block, size);
    }
    // A null or empty name sends the data alone (to every database); to the
    // development server the data is the i32 new key length.
    Result<void> Restructure(const char* dbName, ConstBuffer data) const noexcept {
        return Check(::Restructure(number_, dbName, data.data, data.size), "Restructure");
    }
    Result<void> WriteDbLog(std::int32_t level, std::int32_t code, TextArg source, TextArg message) const noexcept {
        return Check(::WriteDbLog(number_, level, code, source.text, message.text), "WriteDbLog");
    }

    // --- Server parameters and packages -------------------------------------------

    Result<Text> GetServerParam(TextArg name) const noexcept {
        void* value = nullptr;
        const Code code = ::GetServerParam(number_, name.text, &value);
        Block owned(value);
        if (code != ResultOk) return Failed{code, "GetServerParam"};
        return Text(std::move(owned));
    }
    Result<void> SetServerParam(TextArg name, TextArg value) const noexcept {
        return Check(::SetServerParam(number_, name.text, value.text), "SetServerParam");
    }
    Result<void> OpenExtPackage(TextArg package) const noexcept {
        return Check(::OpenExtPackage(number_, package.text), "OpenExtPackage");
    }
    Result<void> CloseExtPackage(TextArg package) const noexcept {
        return Check(::CloseExtPackage(number_, package.text), "CloseExtPackage");
    }
    // The function's output; empty when the server sends none.
    Result<Bytes> CallExtFnc(TextArg package, TextArg function, ConstBuffer input = {}) const noexcept {
        void* output = nullptr;
        auto size = static_cast<std::uint32_t>(input.size);
        const Code code = ::CallExtFnc(number_, package.text, function.text, input.data, &output, &size);
        return Sized("CallExtFnc", code, output, size);
    }

    // --- SQL, cursors and bookmarks ------------------------------------------------

    // One statement; maxRows bounds the rows kept (0: the server's bound).
    Result<void> SqlOperation(TextArg sql, std::int32_t maxRows = 0) const noexcept {
        return Check(::SqlOperation(number_, sql.text, maxRows), "SqlOperation");
    }
    Result<SqlResult> SqlGetResult() const noexcept {
        void* data = nullptr;
        std::int32_t dataLength = 0;
        char* text = nullptr;
        const Code code = ::SqlGetResult(number_, 0, 0, &data, &dataLength, &text);
        SqlResult result{Text(Block(text)), Bytes(Block(data), static_cast<std::uint32_t>(dataLength))};
        if (code != ResultOk) return Failed{code, "SqlGetResult"};
        return result;
    }
    Result<Text> SqlGetResultText() const noexcept {
        void* block = nullptr;
        const Code code = ::SqlGetResultText(number_, &block);
        Block owned(block);
        if (code != ResultOk) return Failed{code, "SqlGetResultText"};
        return Text(std::move(owned));
    }
    // A cursor over the current result from firstRow (0-based), rowsPerFetch
    // rows a fetch (0: 1): the cursor's number.
    Result<std::int32_t> CursorCreate(std::int32_t firstRow, std::int32_t rowsPerFetch,
                                      std::int32_t dataLength = 0) const noexcept {
        return Word("CursorCreate", ::CursorCreate, firstRow, rowsPerFetch, dataLength);
    }
    // operation 0: the next rows, 1: the rows before, 2: from the first row,
    // 3: from row `row`, 4: the row count (an i32). The reply in a new block,
    // its size not reported: rows as a text (Text(std::move(block))).
    // CursorRows() walks the rows.
    Result<Block> CursorOperation(std::int32_t cursor, std::int32_t operation, std::int32_t row = 0) const noexcept {
        void* block = nullptr;
        const Code code = ::CursorOperation(number_, cursor, operation, row, &block);
        return Unsized("CursorOperation", code, block);
    }
    // The cursor's rows from where it is to its end, fetch by fetch, for
    // range-for: each row a Row, a view of its fetch.
    // On a named Handle only, as Records.
    auto CursorRows(std::int32_t cursor, OnFailure onFailure = kOnFailure) const& noexcept {
        const Handle* db = this;
        auto fetch = [db, cursor] { return db->CursorOperation(cursor, 0); };
        return CursorWalk<decltype(fetch)>(fetch, onFailure);
    }
    void CursorRows(std::int32_t cursor, OnFailure onFailure = kOnFailure) const&& = delete;
    Result<void> CursorDrop(std::int32_t cursor) const noexcept {
        return Check(::CursorDrop(number_, cursor), "CursorDrop");
    }
    // A bookmark at the cursor's position: its number.
    Result<std::int32_t> BookmarkCreate(std::int32_t cursor, std::int32_t param2 = 0) const noexcept {
        return Word("BookmarkCreate", ::BookmarkCreate, cursor, param2);
    }
    // operation 0 moves the cursor back to the bookmark, 1 moves the
    // bookmark to the cursor.
    Result<void> BookmarkOperation(std::int32_t bookmark, std::int32_t operation) const noexcept {
        return Check(::BookmarkOperation(number_, bookmark, operation), "BookmarkOperation");
    }
    Result<void> BookmarkDrop(std::int32_t bookmark) const noexcept {
        return Check(::BookmarkDrop(number_, bookmark), "BookmarkDrop");
    }

private:
    explicit Handle(std::int32_t number) noexcept : number_(number) {}

    void Reset() noexcept {
        if (number_ != kNone) ::FreeDbHandler(release());
    }

    // A call whose last out-argument is one word.
    template <class Call, class... Args>
    Result<std::int32_t> Word(const char* name, Call call, Args... args) const noexcept {
        std::int32_t word = 0;
        const Code code = call(number_, args..., &word);
        if (code != ResultOk) return Failed{code, name};
        return word;
    }
    // Blocks the call handed over are owned whatever it answered.
    static Result<Bytes> Sized(const char* name, Code code, void* block, std::uint32_t size) noexcept {
        Bytes bytes(Block(block), size);
        if (code != ResultOk) return Failed{code, name};
        return bytes;
    }
    static Result<Block> Unsized(const char* name, Code code, void* block) noexcept {
        Block owned(block);
        if (code != ResultOk) return Failed{code, name};
        return owned;
    }
    template <class Call>
    Result<void> CopyBack(const char* name, Call call, std::int32_t dbNumber, std::int32_t param2,
                          MutableBuffer record) const noexcept {
        void* buffer = record.data;
        return Check(call(number_, dbNumber, param2, record.size, &buffer), name);
    }
    template <class Call>
    Result<void> Aliased(const char* name, Call call, std::int32_t dbNumber, std::int32_t param2,
                         MutableBuffer record) const noexcept {
        void* buffer = record.data;
        const std::int32_t length = record.size;
        return Check(call(number_, dbNumber, param2, &length, &buffer, 0, 0), name);
    }
    template <class Call>
    Result<Block> WalkStep(const char* name, Call call, std::int32_t dbNumber, std::int32_t param2,
                           std::int32_t recordLength) const noexcept {
        void* record = nullptr;
        const Code code = call(number_, dbNumber, param2, recordLength, &record);
        return Unsized(name, code, record);
    }
    template <class Call>
    Result<SplitRecord> SplitStep(const char* name, Call call, std::int32_t dbNumber, std::int32_t param2,
                                  std::int32_t keyLength) const noexcept {
        void* key = nullptr;
        void* rest = nullptr;
        std::int32_t restLength = 0;
        const Code code = call(number_, dbNumber, param2, &keyLength, &key, &restLength, &rest);
        SplitRecord record{Bytes(Block(key), static_cast<std::uint32_t>(keyLength)),
                           Bytes(Block(rest), static_cast<std::uint32_t>(restLength))};
        if (code != ResultOk) return Failed{code, name};
        return record;
    }
    template <class Call>
    Result<Bytes> KeyList(const char* name, Call call, ConstBuffer key, std::int32_t dbNumber, std::int32_t maxEntries,
                          std::int32_t options) const noexcept {
        void* list = nullptr;
        auto byteCount = static_cast<std::uint32_t>(key.size);
        const void* keyData = key.data;
        const Code code = call(number_, &byteCount, &keyData, &list, dbNumber, maxEntries, options);
        return Sized(name, code, list, byteCount);
    }

    std::int32_t number_ = kNone;
};

}  // namespace zurireziz

#endif

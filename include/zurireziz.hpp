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
//   out-arguments, or the nonzero result code. value() (also * and ->) gives
//   the value or throws Error with the code and its name, so one call serves
//   both styles:
//
//       zurireziz::Result<zurireziz::Bytes> blob = db.FindBlob(number);
//       if (!blob) return blob.code();           // no exceptions
//       zurireziz::Bytes same = db.FindBlob(number).value();  // throws Error
//
// - Blocks the library hands out are owned: Block (freed with FreePtr),
//   Bytes (a block with its size), Text (a block holding a text).
// - The caller's bytes go in as a ConstBuffer (sent) or a MutableBuffer (sent
//   and overwritten by the reply, as the C calls that copy back do): a
//   pointer and size, or any contiguous container.
//
// The arguments of a typed call are those of its C entry point in the same
// order, without the handle and without the out-arguments, with a size and a
// pointer taken together as one buffer. A size beyond the 32-bit range goes
// to the C call as a negative count, which it refuses (ResultNoMemory).
//
// Threads: a Handle is a number; the rules of zurireziz.h hold for it as they
// are. Without exceptions (-fno-exceptions) value() on a failure aborts.
#ifndef ZURIREZIZ_HPP
#define ZURIREZIZ_HPP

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

namespace zurireziz {

// A result code of the library, a server's status, or a socket failure.
using Code = std::int32_t;

// The name of a result code, "" for one that zurireziz.h does not name (a
// status of another server).
inline const char* NameOf(Code code) noexcept {
    const char* name = ZrResultName(code);
    return name ? name : "";
}

// "ServerNotFound (30006)", or "result 31000" for a code without a name.
inline std::string Describe(Code code) {
    const char* name = ZrResultName(code);
    return name ? std::string(name) + " (" + std::to_string(code) + ")" : "result " + std::to_string(code);
}

// A call that did not give 0.
class Error : public std::runtime_error {
public:
    explicit Error(Code code) : std::runtime_error(Describe(code)), code_(code) {}
    Code code() const noexcept { return code_; }
    const char* name() const noexcept { return NameOf(code_); }

private:
    Code code_;
};

namespace detail {

[[noreturn]] inline void Fail(Code code) {
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
    throw Error(code);
#else
    (void)code;
    std::abort();
#endif
}

// A size as the C calls take it: beyond their range, a negative count that
// they refuse.
constexpr std::int32_t Count(std::size_t size) noexcept {
    return size > static_cast<std::size_t>(INT32_MAX) ? -1 : static_cast<std::int32_t>(size);
}

}  // namespace detail

// The failure a Result holds: a nonzero code.
struct Failed {
    Code code;
};

// A value, or the code of the call that failed.
template <class T>
class [[nodiscard]] Result {
public:
    Result(const T& value) : value_(value) {}
    Result(T&& value) : value_(std::move(value)) {}
    Result(Failed failed) noexcept : code_(failed.code) {}

    bool ok() const noexcept { return value_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    // ResultOk with a value, else the failure's code.
    Code code() const noexcept { return code_; }
    const char* name() const noexcept { return NameOf(code_); }

    // The value; on a failure, throws Error.
    T& value() & {
        Checked();
        return *value_;
    }
    const T& value() const& {
        Checked();
        return *value_;
    }
    T&& value() && {
        Checked();
        return std::move(*value_);
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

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
        if (!value_) detail::Fail(code_);
    }

    std::optional<T> value_;
    Code code_ = ResultOk;
};

// Success, or the code of the call that failed.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() noexcept = default;
    Result(Failed failed) noexcept : code_(failed.code) {}

    bool ok() const noexcept { return code_ == ResultOk; }
    explicit operator bool() const noexcept { return ok(); }
    Code code() const noexcept { return code_; }
    const char* name() const noexcept { return NameOf(code_); }
    // Throws Error on a failure.
    void value() const {
        if (!ok()) detail::Fail(code_);
    }

private:
    Code code_ = ResultOk;
};

// The result of any C entry point that gives 0 on success:
// Check(::WriteDbLog(db.get(), 1, 0, "app", "started")).value().
inline Result<void> Check(Code code) noexcept { return code == ResultOk ? Result<void>() : Result<void>(Failed{code}); }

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

// A block the library handed out, with its size. No bytes, no block: one of
// size 0 goes back at once, so that an empty Bytes always has a null data().
// A moved-from Bytes is empty.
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
    const std::uint8_t* begin() const noexcept { return data(); }
    const std::uint8_t* end() const noexcept { return data() + size_; }
    // The bytes as characters.
    std::string_view view() const noexcept {
        return block_ ? std::string_view(static_cast<const char*>(block_.get()), size_) : std::string_view();
    }
    std::string str() const { return std::string(view()); }
    // The whole records of T the block holds: the packed records of
    // zurireziz.h (StatusRecord for GetStatuses), or bytes.
    template <class T>
    Span<T> as() const noexcept {
        static_assert(std::is_trivially_copyable_v<T> && alignof(T) == 1,
                      "a typed view is for packed records and bytes; copy other types out with memcpy");
        return Span<T>(static_cast<const T*>(block_.get()), size_ / sizeof(T));
    }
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

    // "" for no block.
    const char* c_str() const noexcept { return block_ ? static_cast<const char*>(block_.get()) : ""; }
    std::string_view view() const noexcept { return c_str(); }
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

// The current SQL result: the column line (or "error: " and the message) and
// the rows, one line each (SqlGetResult).
struct SqlResult {
    Text columns;
    Bytes rows;
};

// The library's own file version (GetVelaVersion), readable once a handle
// has been created in the process.
inline Result<VersionRecord> LibraryVersion() noexcept {
    std::int32_t available = 0;
    VersionRecord version = {};
    const Code code = ::GetVelaVersion(&available, static_cast<std::int32_t>(sizeof version), &version);
    if (code != ResultOk) return Failed{code};
    return version;
}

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
        if (code != ResultOk) return Failed{code};
        return Handle(number);
    }
    // A new handle connected to the address (CreateDbHandler, Connect).
    static Result<Handle> Open(TextArg address) noexcept {
        Result<Handle> handle = Create();
        if (!handle) return handle;
        const Code code = ::Connect(handle->get(), address.text);
        if (code != ResultOk) return Failed{code};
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
        if (created != ResultOk) return Failed{created};
        ::FreeDbHandler(number);
        const Code code = ::RemoteParams(mode.text, address.text, 0, 0, 0);
        if (code != ResultOk) {
            ::FreeDbHandler(number);
            return Failed{code};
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
    Result<void> Free() noexcept { return Check(::FreeDbHandler(release())); }

    // --- Connecting and logging in ----------------------------------------------

    Result<void> Connect(TextArg address) const noexcept { return Check(::Connect(number_, address.text)); }
    // The block login with the caller's block (InitUserEx).
    Result<void> InitUserEx(const UserParams& block) const noexcept { return Check(::InitUserEx(number_, &block)); }
    // The block login with these texts (MakeUserParams, InitUserEx); the
    // block with the password is cleared afterwards.
    Result<void> Login(const Credentials& credentials) const noexcept {
        UserParams block = MakeUserParams(credentials);
        const Code code = ::InitUserEx(number_, &block);
        Wipe(block);
        return Check(code);
    }
    // SetOpenMode and InitUser act on the process's default handle: the one
    // the latest Remote (or RemoteParams) made, and so this one when it is.
    // A Handle that holds none gets ResultBadHandle, as from every other
    // call, and leaves the default handle alone.
    Result<void> SetOpenMode(TextArg openMode, std::int32_t modeByte1, std::int32_t modeByte2, TextArg modeText,
                             std::int32_t modeByte3) const noexcept {
        if (number_ == kNone) return Failed{ResultBadHandle};
        return Check(::SetOpenMode(openMode.text, modeByte1, modeByte2, modeText.text, modeByte3));
    }
    // InitUser gives the default handle's number (0 to 255) on success.
    Result<void> InitUser(TextArg login1, TextArg login2, TextArg login3, TextArg login4) const noexcept {
        if (number_ == kNone) return Failed{ResultBadHandle};
        const Code code = ::InitUser(login1.text, login2.text, login3.text, login4.text);
        return code >= 0 && code < 256 ? Result<void>() : Result<void>(Failed{code});
    }

    // --- Users and the server ---------------------------------------------------

    Result<std::int32_t> GetServerTime() const noexcept { return Word(::GetServerTime); }
    // This connection's StatusRecord as the server has it.
    Result<StatusRecord> GetUserInfo() const noexcept {
        static_assert(sizeof(StatusRecord) == UserInfoBufferSize, "GetUserInfo fills one StatusRecord");
        StatusRecord record = {};
        const Code code = ::GetUserInfo(number_, &record);
        if (code != ResultOk) return Failed{code};
        return record;
    }
    // The StatusRecords of all connected clients: as<StatusRecord>().
    Result<Bytes> GetStatuses() const noexcept {
        void* block = nullptr;
        std::uint32_t size = 0;
        const Code code = ::GetStatuses(number_, &block, &size);
        return Sized(code, block, size);
    }

    // --- Databases and records --------------------------------------------------

    Result<void> OpenDb(std::int32_t dbNumber) const noexcept { return Check(::OpenDb(number_, dbNumber)); }
    Result<void> OpenDbEx(std::int32_t dbNumber, TextArg dbName) const noexcept {
        return Check(::OpenDbEx(number_, dbNumber, dbName.text));
    }
    Result<void> OpenDbExA(std::int32_t dbNumber, TextArg dbName, std::int32_t p3) const noexcept {
        return Check(::OpenDbExA(number_, dbNumber, dbName.text, p3));
    }
    Result<void> CloseDb(std::int32_t dbNumber) const noexcept { return Check(::CloseDb(number_, dbNumber)); }

    // Write and find: the record is sent and the reply's record copied back
    // over it (a longer reply: ResultBadLength, the buffer as it was).
    Result<void> NewRec(std::int32_t p1, std::int32_t p2, MutableBuffer record) const noexcept {
        return CopyBack(::NewRec, p1, p2, record);
    }
    Result<void> ModRec(std::int32_t p1, std::int32_t p2, MutableBuffer record) const noexcept {
        return CopyBack(::ModRec, p1, p2, record);
    }
    Result<void> DelRec(std::int32_t p1, std::int32_t p2, MutableBuffer record) const noexcept {
        return CopyBack(::DelRec, p1, p2, record);
    }
    Result<void> FindRec(std::int32_t p1, std::int32_t p2, MutableBuffer record) const noexcept {
        return CopyBack(::FindRec, p1, p2, record);
    }
    Result<void> FindRecNext(std::int32_t p1, std::int32_t p2, MutableBuffer record) const noexcept {
        return CopyBack(::FindRecNext, p1, p2, record);
    }
    Result<void> FindRecPrev(std::int32_t p1, std::int32_t p2, MutableBuffer record) const noexcept {
        return CopyBack(::FindRecPrev, p1, p2, record);
    }

    // Walking: the record in a new block, whose size the call does not
    // report (GetRecSize tells the current record's).
    Result<Block> FirstRec(std::int32_t p1, std::int32_t p2 = 0, std::int32_t recordLength = 0) const noexcept {
        return Walk(::FirstRec, p1, p2, recordLength);
    }
    Result<Block> LastRec(std::int32_t p1, std::int32_t p2 = 0, std::int32_t recordLength = 0) const noexcept {
        return Walk(::LastRec, p1, p2, recordLength);
    }
    Result<Block> NextRec(std::int32_t p1, std::int32_t p2 = 0, std::int32_t recordLength = 0) const noexcept {
        return Walk(::NextRec, p1, p2, recordLength);
    }
    Result<Block> PrevRec(std::int32_t p1, std::int32_t p2 = 0, std::int32_t recordLength = 0) const noexcept {
        return Walk(::PrevRec, p1, p2, recordLength);
    }
    Result<Block> ReadCurrentRec(std::int32_t p1, std::int32_t p2 = 0, std::int32_t recordLength = 0) const noexcept {
        return Walk(::ReadCurrentRec, p1, p2, recordLength);
    }
    Result<void> StepToRelative(std::int32_t p1, std::int32_t p2, std::int32_t p3 = 0) const noexcept {
        return Check(::StepToRelative(number_, p1, p2, p3));
    }

    // Reads split at the key: the key part of keyLength bytes and the rest,
    // each with its size.
    Result<SplitRecord> FirstRecEx(std::int32_t p1, std::int32_t p2, std::int32_t keyLength) const noexcept {
        return WalkEx(::FirstRecEx, p1, p2, keyLength);
    }
    Result<SplitRecord> LastRecEx(std::int32_t p1, std::int32_t p2, std::int32_t keyLength) const noexcept {
        return WalkEx(::LastRecEx, p1, p2, keyLength);
    }
    Result<SplitRecord> NextRecEx(std::int32_t p1, std::int32_t p2, std::int32_t keyLength) const noexcept {
        return WalkEx(::NextRecEx, p1, p2, keyLength);
    }
    Result<SplitRecord> PrevRecEx(std::int32_t p1, std::int32_t p2, std::int32_t keyLength) const noexcept {
        return WalkEx(::PrevRecEx, p1, p2, keyLength);
    }
    // The key is sent and the record's key part copied back over it; the
    // rest comes in a new block.
    Result<Bytes> FindRecEx(std::int32_t p1, std::int32_t p2, MutableBuffer key) const noexcept {
        void* rest = nullptr;
        std::int32_t restLength = 0;
        const Code code = ::FindRecEx(number_, p1, p2, key.size, key.data, &restLength, &rest);
        return Sized(code, rest, static_cast<std::uint32_t>(restLength));
    }
    // The whole record in a new block, its size not reported.
    Result<Block> FindByKey(std::int32_t p1, std::int32_t p2, ConstBuffer key, std::int32_t p3 = 0) const noexcept {
        void* record = nullptr;
        const Code code = ::FindByKey(number_, p1, p2, key.size, key.data, p3, &record);
        return Unsized(code, record);
    }
    // Every record as a list; maxBytes bounds the reply (0: the server's own
    // bound).
    Result<Bytes> GetAllRec(std::int32_t p1, std::int32_t p2 = 0, std::uint32_t maxBytes = 0) const noexcept {
        void* records = nullptr;
        std::uint32_t byteCount = maxBytes;
        const Code code = ::GetAllRec(number_, p1, p2, &byteCount, &records);
        return Sized(code, records, byteCount);
    }
    // The keys (or records) the key begins, as a list.
    Result<Bytes> FindList(ConstBuffer key, std::int32_t p1, std::int32_t p2 = 0, std::int32_t p3 = 0) const noexcept {
        void* list = nullptr;
        auto byteCount = static_cast<std::uint32_t>(key.size);
        const void* keyData = key.data;
        const Code code = ::FindList(number_, &byteCount, &keyData, &list, p1, p2, p3);
        return Sized(code, list, byteCount);
    }
    Result<std::int32_t> GetCount(std::int32_t p1, std::int32_t p2 = 0) const noexcept {
        return Word(::GetCount, p1, p2);
    }
    Result<std::int32_t> GetRecSize(std::int32_t p1, std::int32_t p2 = 0) const noexcept {
        return Word(::GetRecSize, p1, p2);
    }
    Result<std::int32_t> GetNextId(TextArg idName) const noexcept { return Word(::GetNextId, idName.text); }

    // --- Transactions ------------------------------------------------------------

    Result<void> BeginTransaction(TextArg text, ConstBuffer data = {}) const noexcept {
        return Check(::BeginTransaction(number_, text.text, data.size, data.data));
    }
    Result<void> EndTransaction(std::int32_t p1) const noexcept { return Check(::EndTransaction(number_, p1)); }

    // --- Blobs --------------------------------------------------------------------

    // The blob's number.
    Result<std::int32_t> NewBlob(ConstBuffer data) const noexcept {
        std::int32_t blob = 0;
        const Code code = ::NewBlob(number_, &blob, data.size, data.data);
        if (code != ResultOk) return Failed{code};
        return blob;
    }
    Result<std::int32_t> NewBlobEx(std::int32_t p1, ConstBuffer data) const noexcept {
        std::int32_t blob = 0;
        const Code code = ::NewBlobEx(number_, p1, &blob, data.size, data.data);
        if (code != ResultOk) return Failed{code};
        return blob;
    }
    Result<Bytes> FindBlob(std::int32_t p3) const noexcept {
        void* block = nullptr;
        std::uint32_t byteCount = 0;
        const Code code = ::FindBlob(number_, p3, &byteCount, &block);
        return Sized(code, block, byteCount);
    }
    Result<Bytes> FindBlobEx(std::int32_t p1, std::int32_t p3) const noexcept {
        void* block = nullptr;
        std::uint32_t byteCount = 0;
        const Code code = ::FindBlobEx(number_, p1, p3, &byteCount, &block);
        return Sized(code, block, byteCount);
    }
    Result<void> DelBlob(std::int32_t p3) const noexcept { return Check(::DelBlob(number_, p3)); }
    Result<void> DelBlobEx(std::int32_t p1, std::int32_t p3) const noexcept {
        return Check(::DelBlobEx(number_, p1, p3));
    }
    Result<void> OpenBlob(std::int32_t p1, TextArg text) const noexcept {
        return Check(::OpenBlob(number_, p1, text.text));
    }

    // Streams: the stream's number (the reply's second word; the C call
    // stores it whatever the status, the Result only on success).
    Result<std::int32_t> CreateBlobStream(std::int32_t p1, std::int32_t p2 = 0) const noexcept {
        std::int32_t stream = p2;
        const Code code = ::CreateBlobStream(number_, p1, &stream);
        if (code != ResultOk) return Failed{code};
        return stream;
    }
    Result<void> WriteBlobStream(std::int32_t p1, ConstBuffer data) const noexcept {
        return Check(::WriteBlobStream(number_, p1, data.size, data.data));
    }
    // The next piece.
    Result<Bytes> ReadBlobStream(std::int32_t p1) const noexcept {
        void* block = nullptr;
        std::uint32_t byteCount = 0;
        const Code code = ::ReadBlobStream(number_, p1, &byteCount, &block);
        return Sized(code, block, byteCount);
    }
    Result<void> CloseBlobStream(std::int32_t p1, std::int32_t p2 = 0) const noexcept {
        return Check(::CloseBlobStream(number_, p1, p2));
    }
    Result<void> DestroyBlobStream(std::int32_t p1) const noexcept { return Check(::DestroyBlobStream(number_, p1)); }

    // --- Server parameters and packages -------------------------------------------

    Result<Text> GetServerParam(TextArg name) const noexcept {
        void* value = nullptr;
        const Code code = ::GetServerParam(number_, name.text, &value);
        Block owned(value);
        if (code != ResultOk) return Failed{code};
        return Text(std::move(owned));
    }
    Result<void> SetServerParam(TextArg name, TextArg value) const noexcept {
        return Check(::SetServerParam(number_, name.text, value.text));
    }
    Result<void> OpenExtPackage(TextArg package) const noexcept {
        return Check(::OpenExtPackage(number_, package.text));
    }
    Result<void> CloseExtPackage(TextArg package) const noexcept {
        return Check(::CloseExtPackage(number_, package.text));
    }
    // The function's output; empty when the server sends none.
    Result<Bytes> CallExtFnc(TextArg package, TextArg function, ConstBuffer input = {}) const noexcept {
        void* output = nullptr;
        auto size = static_cast<std::uint32_t>(input.size);
        const Code code = ::CallExtFnc(number_, package.text, function.text, input.data, &output, &size);
        return Sized(code, output, size);
    }

    // --- SQL, cursors and bookmarks ------------------------------------------------

    Result<void> SqlOperation(TextArg sql, std::int32_t a = 0) const noexcept {
        return Check(::SqlOperation(number_, sql.text, a));
    }
    Result<SqlResult> SqlGetResult() const noexcept {
        void* data = nullptr;
        std::int32_t dataLength = 0;
        char* text = nullptr;
        const Code code = ::SqlGetResult(number_, 0, 0, &data, &dataLength, &text);
        SqlResult result{Text(Block(text)), Bytes(Block(data), static_cast<std::uint32_t>(dataLength))};
        if (code != ResultOk) return Failed{code};
        return result;
    }
    Result<Text> SqlGetResultText() const noexcept {
        void* block = nullptr;
        const Code code = ::SqlGetResultText(number_, &block);
        Block owned(block);
        if (code != ResultOk) return Failed{code};
        return Text(std::move(owned));
    }
    // The cursor's number.
    Result<std::int32_t> CursorCreate(std::int32_t a, std::int32_t b, std::int32_t c = 0) const noexcept {
        return Word(::CursorCreate, a, b, c);
    }
    // The reply in a new block, its size not reported: rows as a text
    // (Text(std::move(block))), or what the operation gives.
    Result<Block> CursorOperation(std::int32_t a, std::int32_t b, std::int32_t c = 0) const noexcept {
        void* block = nullptr;
        const Code code = ::CursorOperation(number_, a, b, c, &block);
        return Unsized(code, block);
    }
    Result<void> CursorDrop(std::int32_t cursor) const noexcept { return Check(::CursorDrop(number_, cursor)); }
    // The bookmark's number.
    Result<std::int32_t> BookmarkCreate(std::int32_t a, std::int32_t b = 0) const noexcept {
        return Word(::BookmarkCreate, a, b);
    }
    Result<void> BookmarkOperation(std::int32_t a, std::int32_t b) const noexcept {
        return Check(::BookmarkOperation(number_, a, b));
    }
    Result<void> BookmarkDrop(std::int32_t bookmark) const noexcept { return Check(::BookmarkDrop(number_, bookmark)); }

private:
    explicit Handle(std::int32_t number) noexcept : number_(number) {}

    void Reset() noexcept {
        if (number_ != kNone) ::FreeDbHandler(release());
    }

    // A call whose last out-argument is one word.
    template <class Call, class... Args>
    Result<std::int32_t> Word(Call call, Args... args) const noexcept {
        std::int32_t word = 0;
        const Code code = call(number_, args..., &word);
        if (code != ResultOk) return Failed{code};
        return word;
    }
    // Blocks the call handed over are owned whatever it answered.
    static Result<Bytes> Sized(Code code, void* block, std::uint32_t size) noexcept {
        Bytes bytes(Block(block), size);
        if (code != ResultOk) return Failed{code};
        return bytes;
    }
    static Result<Block> Unsized(Code code, void* block) noexcept {
        Block owned(block);
        if (code != ResultOk) return Failed{code};
        return owned;
    }
    template <class Call>
    Result<void> CopyBack(Call call, std::int32_t p1, std::int32_t p2, MutableBuffer record) const noexcept {
        void* buffer = record.data;
        return Check(call(number_, p1, p2, record.size, &buffer));
    }
    template <class Call>
    Result<Block> Walk(Call call, std::int32_t p1, std::int32_t p2, std::int32_t recordLength) const noexcept {
        void* record = nullptr;
        const Code code = call(number_, p1, p2, recordLength, &record);
        return Unsized(code, record);
    }
    template <class Call>
    Result<SplitRecord> WalkEx(Call call, std::int32_t p1, std::int32_t p2, std::int32_t keyLength) const noexcept {
        void* key = nullptr;
        void* rest = nullptr;
        std::int32_t restLength = 0;
        const Code code = call(number_, p1, p2, &keyLength, &key, &restLength, &rest);
        SplitRecord record{Bytes(Block(key), static_cast<std::uint32_t>(keyLength)),
                           Bytes(Block(rest), static_cast<std::uint32_t>(restLength))};
        if (code != ResultOk) return Failed{code};
        return record;
    }

    std::int32_t number_ = kNone;
};

}  // namespace zurireziz

#endif

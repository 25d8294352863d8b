// Types every part of the server shares: its settings and limits, the request
// as the worker hands it to a handler, and the reply a handler fills in.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wire/wire.h"
#include "zurireziz.h"

namespace zrs {

using Bytes = std::vector<std::uint8_t>;

// --- Limits ---------------------------------------------------------------------

// The largest message the server takes, header included. A request that
// announces more cannot be framed any further: it gets ServerTooLarge and its
// connection is closed.
inline constexpr std::uint64_t kMaxMessage = std::uint64_t{1} << 30;
// The largest payload of a request that is not blob content (records, keys,
// SQL, ...); a larger one is read and dropped and gets ServerTooLarge.
inline constexpr std::uint64_t kMaxPayload = std::uint64_t{16} << 20;
// The largest payload a connection may send before it has logged in.
inline constexpr std::uint64_t kMaxPayloadBeforeLogin = std::uint64_t{64} << 10;
// Blob content above this size is spooled to an unlinked temporary file on
// its way in and stored in pieces of kChunkSize.
inline constexpr std::uint64_t kSpoolThreshold = std::uint64_t{1} << 20;
inline constexpr std::size_t kChunkSize = std::size_t{1} << 20;
// The piece ReadBlobStream hands out at the most.
inline constexpr std::size_t kStreamPiece = std::size_t{1} << 20;
// Rows an SQL result keeps at the most, and bytes.
inline constexpr std::size_t kMaxSqlRows = 10000;
inline constexpr std::size_t kMaxSqlBytes = std::size_t{16} << 20;
// Texts of names: databases, blob areas, parameters, counters.
inline constexpr std::size_t kMaxNameLength = 63;

// --- Settings ---------------------------------------------------------------------

struct Config {
    std::string host = "127.0.0.1";
    std::uint16_t port = 39421;
    std::string dataFile;     // empty: in memory
    std::string folder;       // where archives live; the data file's folder by default
    std::string memoryName;   // the in-memory database's name, unique per process
    std::int64_t memoryLimit = std::int64_t{4} << 30;
    int workers = 0;          // 0: one per core
    bool trace = false;
};

// --- Little-endian fields -----------------------------------------------------------

inline std::int32_t GetI32(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void PutI32(Bytes& out, std::int32_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + 4);
}
inline void PutI64(Bytes& out, std::int64_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + 8);
}
inline void PutBytes(Bytes& out, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + size);
}
inline void PutText(Bytes& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}
// One entry of a list reply: a u32 byte count, then the bytes.
inline void PutEntry(Bytes& out, const void* data, std::size_t size) {
    PutI32(out, static_cast<std::int32_t>(size));
    PutBytes(out, data, size);
}

// --- Requests and replies -----------------------------------------------------------

// A request's payload: in memory, or for large blob content in an unlinked
// temporary file.
class Payload {
public:
    Payload() = default;
    ~Payload();
    Payload(Payload&& o) noexcept;
    Payload& operator=(Payload&& o) noexcept;
    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;

    static Payload InMemory(Bytes bytes);
    static Payload Spooled(int fd, std::uint64_t size);

    std::uint64_t Size() const { return size_; }
    bool IsSpooled() const { return fd_ >= 0; }
    // The bytes of a payload in memory (empty for a spooled one).
    const Bytes& InMemoryBytes() const { return bytes_; }
    const std::uint8_t* Data() const { return bytes_.data(); }
    // Copies n bytes from offset `at`; false when the spool file fails.
    bool ReadAt(std::uint64_t at, void* into, std::size_t n) const;

private:
    Bytes bytes_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

struct Request {
    zr::wire::MessageHeader header{};
    Payload payload;
};

// Reply content produced while the reply goes out: a large blob, read in
// pieces so that it is never held whole.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual std::uint64_t Size() const = 0;  // all its bytes
    // Appends the next at most `max` bytes; false when they cannot be read,
    // after which the connection is closed (its reply can no longer be
    // completed truthfully).
    virtual bool Next(Bytes& into, std::size_t max) = 0;
};

class Context;

struct Reply {
    std::int32_t status = 0;
    std::int32_t param1 = 0, param2 = 0, param3 = 0;
    std::optional<std::int32_t> dataLength;  // default: the payload size
    Bytes payload;
    std::unique_ptr<BodySource> body;  // follows the payload
    bool closeAfter = false;           // close the connection once sent

    // Work to run away from the worker thread (password checks): `offload`
    // runs on a helper thread, then `finish` on the worker with its result.
    std::function<std::int32_t()> offload;
    std::function<void(Context&, std::int32_t, Reply&)> finish;

    static Reply Status(std::int32_t status) {
        Reply r;
        r.status = status;
        return r;
    }
};

// Seconds since 1970.
inline std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace zrs

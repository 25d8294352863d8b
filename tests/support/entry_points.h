// Every entry point of the library as data: how to call it with the
// arguments of one CallArguments, what it sends first, and the replies that
// make it succeed. The allocation and connection sweeps, the thread tests and
// the fuzz target all walk this one table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stand_in_server.h"

namespace zrtest {

// A heap block of exactly its size, so that a sanitizer sees any access past
// its end.
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(std::size_t size, std::uint8_t first = 0x30);
    explicit Buffer(const std::string& text);  // the text and its NUL

    std::uint8_t* data() const { return bytes_.get(); }
    char* text() const { return reinterpret_cast<char*>(bytes_.get()); }
    std::size_t size() const { return size_; }
    Bytes Contents() const { return Bytes(data(), data() + size_); }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
};

// What the out-arguments hold before a call: nothing the library could hand out.
extern std::uint8_t gUntouched;
inline void* const kUntouchedBlock = &gUntouched;
inline constexpr std::uint32_t kUntouchedSize = 0xA5A5A5A5u;
inline constexpr std::int32_t kUntouchedWord = 0x5A5A5A5A;

// The arguments of one call, and the out-arguments it may fill.
struct CallArguments {
    std::int32_t handle = -1;
    std::int32_t p1 = 1, p2 = 2, p3 = 3;  // travel unchanged
    std::int32_t size = 4;                // the byte count of what is sent or copied back
    std::string texts[3] = {"alpha", "beta", ""};
    std::string address;  // where Connect, RemoteParams and InitUserEx go

    // Made by Prepare from the values above.
    Buffer bytes;                     // size bytes: the record copied back, the key, the data sent
    Buffer bytes2;                    // size bytes: the second key
    Buffer text[3];                   // the texts with their NULs
    Buffer sink;                      // the caller's buffer of a caller-buffer reply, as large as documented
    Buffer record;                    // the StatusRecord of SetUserInfo and KillUser
    void* bytesPointer = nullptr;     // holds bytes.data(): the record argument of copy-back
    const void* inPointer = nullptr;  // holds bytes.data(): the key or data argument
    void* spare = nullptr;            // a block of the library's for FreePtr

    // Out-arguments; kUntouched* before the call.
    void* blocks[2];
    std::uint32_t sizes[2];
    std::int32_t words[3];
};

struct EntryPoint;

// Makes the buffers for the entry point and sets the out-arguments to their
// untouched values (sizes[0] to arguments.size where it is read). The spare
// block is the caller's to make.
void Prepare(CallArguments& arguments, const EntryPoint& entry);

// How a handle must stand for the call.
enum class Arrangement {
    Connected,    // a connected handle in arguments.handle
    Unconnected,  // a created handle that has not connected; the call connects it to arguments.address
    Default,      // arguments.handle, connected, is the default handle
    Consumed,     // a connected handle that the call frees
    None,         // no handle
};

// Flags of an entry point.
enum : unsigned {
    kSized0 = 1u << 0,          // blocks[0] holds sizes[0] bytes
    kKeyBlock1 = 1u << 1,       // blocks[1] holds arguments.size bytes
    kText1 = 1u << 2,           // blocks[1] holds a NUL-terminated text
    kCountIn0 = 1u << 3,        // sizes[0] is read too: it must hold arguments.size
    kCreatesHandle = 1u << 4,   // words[0] is a new handle the caller must free
    kCreatesDefault = 1u << 5,  // the default handle is a new handle the caller must free
    kReturnsHandle = 1u << 6,   // success is the handle's number, not 0
    kStampsRecord = 1u << 7,    // writes the record whatever the result
    kClearsOuts = 1u << 8,      // sets blocks[0] null and sizes[0] 0 before it may fail
    kNeedsGroup = 1u << 9,      // runs on a handle whose login4 is set, as after a login
};

// One reply the server is to give, for the next request of its opcode.
struct Scripted {
    std::int32_t opcode;
    ScriptedReply reply;
};

struct EntryPoint {
    const char* name;
    Arrangement arrangement;
    std::int32_t opcode;  // of the first request it sends; 0 when it sends none
    std::int32_t (*call)(CallArguments& arguments);
    std::vector<Scripted> replies;  // besides the stand-in server's defaults
    unsigned flags;
    std::int32_t success;    // the result of a call that succeeds (with kReturnsHandle, the handle)
    std::uint32_t sinkSize;  // of arguments.sink
};

const std::vector<EntryPoint>& EntryPoints();

}  // namespace zrtest

// Fuzz target: a hostile server. The input chooses one entry point, its
// arguments and how the socket behaves, and is then the server's bytes, which
// the library receives as the replies to what the call sends (replies_input.h
// gives the layout). Whatever arrives, the call must not touch memory it does
// not own, must give back all it allocates, must hand the caller no block
// when it fails and leave the caller's buffers as they were, and must leave
// a handle that the next call can use. A breach ends the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "entry_points.h"
#include "fake_server.h"
#include "frame/handler_table.h"
#include "replies_input.h"
#include "transport/connection.h"
#include "zurireziz.h"

namespace {

using namespace zrtest;
using zrfuzz::Server;

constexpr char kAddress[] = "10.0.0.1:39421";

[[noreturn]] void Breach(const EntryPoint& entry, const char* what) {
    std::fprintf(stderr, "%s: %s\n", entry.name, what);
    std::abort();
}

// Reads every byte of what the library handed out, so that a size larger
// than the block shows.
volatile std::uint8_t readSum = 0;
void Read(const void* block, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    readSum = static_cast<std::uint8_t>(readSum + sum);
}

// A handle connected to the fake server by its own handshake, without the
// version query, so that the input starts with the call's replies.
std::int32_t ConnectedHandle() {
    std::int32_t handle = -1;
    if (CreateDbHandler(&handle) != ResultOk) std::abort();
    Server().prelude = {zrfuzz::GoodHandshake()};
    if (zr::Process().table[handle].connection->Open(kAddress) != ResultOk) std::abort();
    return handle;
}

void Check(const EntryPoint& entry, const CallArguments& a, std::int32_t result, const Bytes& bytes, const Bytes& sink,
           const Bytes& record) {
    const std::int32_t success = entry.flags & kReturnsHandle ? a.handle : entry.success;
    if (result != success) {
        for (void* block : a.blocks) {
            if (block != kUntouchedBlock && block) Breach(entry, "a failed call handed over a block");
        }
        if (a.bytes.Contents() != bytes) Breach(entry, "a failed call changed the caller's record");
        if (a.sink.Contents() != sink) Breach(entry, "a failed call changed the caller's buffer");
        if (!(entry.flags & kStampsRecord) && a.record.Contents() != record) Breach(entry, "record changed");
        return;
    }
    for (int i = 0; i < 2; ++i) {
        if (a.blocks[i] == kUntouchedBlock || !a.blocks[i]) continue;
        if ((i == 0 && entry.flags & kSized0)) Read(a.blocks[i], a.sizes[0]);
        if (i == 1 && entry.flags & kKeyBlock1) Read(a.blocks[i], static_cast<std::size_t>(a.size));
        if (i == 1 && entry.flags & kText1) Read(a.blocks[i], std::strlen(static_cast<const char*>(a.blocks[i])));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zrfuzz::Install();
    // A handle that lives through all runs keeps the table and the lock.
    static std::int32_t keeper = -1;
    if (CreateDbHandler(&keeper) != ResultOk) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zrfuzz::RepliesControls controls = {};
    std::memcpy(&controls, data, std::min(size, sizeof controls));
    const std::size_t skip = std::min(size, sizeof controls);
    Server().Start(data + skip, size - skip);
    Server().receiveBuffer = zrfuzz::kBufferSizes[controls.sockets & 7];
    Server().sendBuffer = zrfuzz::kBufferSizes[(controls.sockets >> 3) & 7];
    Server().failAtEnd = controls.sockets & zrfuzz::kFailAtEnd;
    Server().sendCap = controls.sockets & zrfuzz::kShortSends ? zrfuzz::kShortSend : 0;

    const std::vector<EntryPoint>& table = EntryPoints();
    const EntryPoint& entry = table[controls.entry % table.size()];
    const long live = zr::LiveAllocations();
    const std::int32_t handles = zr::Process().liveHandleCount;

    CallArguments a;
    zrfuzz::ApplyControls(controls, a);
    a.address = kAddress;
    switch (entry.arrangement) {
        case Arrangement::Unconnected:
            if (CreateDbHandler(&a.handle) != ResultOk) std::abort();
            break;
        case Arrangement::None:
            a.spare = zr::Allocate(8);
            break;
        default:
            a.handle = ConnectedHandle();
            if (entry.arrangement == Arrangement::Default) zr::Process().defaultHandle = a.handle;
            break;
    }
    Prepare(a, entry);
    const Bytes bytes = a.bytes.Contents();
    const Bytes sink = a.sink.Contents();
    const Bytes record = a.record.Contents();
    Server().receiveCap = controls.receiveCap;

    const std::int32_t result = entry.call(a);
    Check(entry, a, result, bytes, sink, record);

    // Whatever came, the handle answers another call, and is freed.
    if (entry.arrangement != Arrangement::None && entry.arrangement != Arrangement::Consumed) {
        DelBlobEx(a.handle, 1, 2);
        FreeDbHandler(a.handle);
    }
    for (void* block : a.blocks) {
        if (block != kUntouchedBlock && block) FreePtr(block);
    }
    if (entry.flags & kCreatesHandle && result == ResultOk) FreeDbHandler(a.words[0]);
    if (entry.flags & kCreatesDefault && zr::Process().liveHandleCount > handles) {
        FreeDbHandler(zr::Process().defaultHandle);
    }
    if (!(std::strcmp(entry.name, "FreePtr") == 0 && result == ResultOk)) zr::Release(a.spare);
    zr::Process().defaultHandle = ResultBadHandle;

    if (zr::Process().liveHandleCount != handles) Breach(entry, "a handle was left behind");
    if (zr::LiveAllocations() != live) Breach(entry, "a block was left behind");
    return 0;
}

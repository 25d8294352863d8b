#include "entry_runner.h"

#include <cstring>

#include "base/memory.h"
#include "frame/handler_table.h"

namespace zrtest {

namespace {
constexpr std::int32_t kDelBlob = 46;
}  // namespace

EntryRunner::EntryRunner(StandInServer& server) : server_(server), connected_(server), defaulted_(server) {}

// Runs before the member handles are destroyed, so the process default no longer names one of them
// when they are freed.
EntryRunner::~EntryRunner() { zr::Process().defaultHandle = ResultBadHandle; }

void EntryRunner::Arrange(const EntryPoint& entry, CallArguments& a, bool ownHandle) {
    handlesBefore_ = zr::Process().liveHandleCount;
    a.address = server_.Address();
    a.handle = connected_.handle;
    ownHandle_ =
        ownHandle || entry.arrangement == Arrangement::Unconnected || entry.arrangement == Arrangement::Consumed;
    if (ownHandle_) {
        EXPECT_EQ(CreateDbHandler(&a.handle), 0) << entry.name;
        if (entry.arrangement != Arrangement::Unconnected) {
            EXPECT_EQ(Connect(a.handle, a.address.c_str()), 0) << entry.name;
        }
    } else if (entry.arrangement == Arrangement::Default) {
        a.handle = defaulted_.handle;
    }
    if (entry.arrangement == Arrangement::Default) zr::Process().defaultHandle = a.handle;
    if (entry.flags & kNeedsGroup) std::strcpy(zr::Process().table[a.handle].userParams.login4, "group");
    Prepare(a, entry);
    a.spare = zr::Allocate(8);
    // Scripted after Connect, so that the handshake cannot use up a reply meant for the call under
    // test.
    server_.ClearScripts();
    for (const Scripted& scripted : entry.replies) server_.Script(scripted.opcode, scripted.reply);
}

std::int32_t EntryRunner::Success(const EntryPoint& entry, const CallArguments& a) const {
    return entry.flags & kReturnsHandle ? a.handle : entry.success;
}

bool EntryRunner::LeavesHandle(const EntryPoint& entry) const {
    return entry.arrangement != Arrangement::None && entry.arrangement != Arrangement::Consumed;
}

void EntryRunner::Clean(const EntryPoint& entry, CallArguments& a, std::int32_t result) {
    for (void* block : a.blocks) {
        if (block != kUntouchedBlock && block) FreePtr(block);
    }
    if (entry.flags & kCreatesHandle && result == 0) FreeDbHandler(a.words[0]);
    if (entry.flags & kCreatesDefault && zr::Process().liveHandleCount > handlesBefore_) {
        FreeDbHandler(zr::Process().defaultHandle);
    }
    if (entry.flags & kNeedsGroup) {
        // The slot may be null by now, for instance if the call freed the handle.
        if (zr::DbHandler* slot = zr::CheckedSlot(a.handle, zr::Check::Slot)) std::memset(slot->userParams.login4, 0, 32);
    }
    // A successful FreePtr has already taken the spare block; releasing it again would free it
    // twice.
    if (!(std::strcmp(entry.name, "FreePtr") == 0 && result == 0)) zr::Release(a.spare);
    a.spare = nullptr;
    if (ownHandle_ && entry.arrangement != Arrangement::Consumed) FreeDbHandler(a.handle);
    server_.ClearScripts();
}

// Replies queue up per opcode, so leftovers are cleared first: otherwise an older reply for opcode
// 46 would be used before this one.
std::int32_t EntryRunner::Answer(std::int32_t handle) {
    ScriptedReply answer;
    answer.status = kAnswered;
    server_.ClearScripts();
    server_.Script(kDelBlob, answer);
    const std::int32_t result = DelBlobEx(handle, 1, 2);
    server_.ClearScripts();
    return result;
}

}  // namespace zrtest

// Runs the entry points of the table against the stand-in server: sets each
// call's handle up as the entry point needs it, scripts its replies, and
// gives back afterwards what the call handed out or made. For suites linked
// with the library's code.
#pragma once

#include <cstdint>
#include <memory>

#include "entry_points.h"
#include "fixtures.h"

namespace zrtest {

class EntryRunner {
public:
    explicit EntryRunner(StandInServer& server);
    ~EntryRunner();
    EntryRunner(const EntryRunner&) = delete;
    EntryRunner& operator=(const EntryRunner&) = delete;

    // The handle, the buffers, the replies. With ownHandle a call that wants a
    // connected handle gets a new one of its own, freed by Clean.
    void Arrange(const EntryPoint& entry, CallArguments& arguments, bool ownHandle = false);
    // The result a successful call gives.
    std::int32_t Success(const EntryPoint& entry, const CallArguments& arguments) const;
    // Whether the call leaves its handle live, to be tried with another call.
    bool LeavesHandle(const EntryPoint& entry) const;
    // Gives back the blocks the call handed out, the handles it or Arrange
    // made, and the spare block if FreePtr did not take it.
    void Clean(const EntryPoint& entry, CallArguments& arguments, std::int32_t result);

    // A status call on the handle, answered with kAnswered: a handle in step
    // gets it back.
    static constexpr std::int32_t kAnswered = 1234;
    std::int32_t Answer(std::int32_t handle);

private:
    StandInServer& server_;
    ConnectedHandle connected_;
    ConnectedHandle defaulted_;
    bool ownHandle_ = false;
    std::int32_t handlesBefore_ = 0;
};

}  // namespace zrtest

// Entry points: login, the status record, users and the server.
#include "exports/calls.h"
#include "trace/trace.h"
#include "transport/connect.h"
#include "users/login.h"
#include "users/status_record.h"
#include "users/user_admin.h"
#include "zurireziz.h"

using namespace zr;

extern "C" {

int32_t ZR_CALL RemoteParams(const char* mode, const char* serverAddress, int32_t unused1, int32_t unused2,
                             int32_t unused3) {
    return ZR_ENTRY(RemoteParams, mode, serverAddress, unused1, unused2, unused3) {
        // The arguments are checked first, so a refused call neither takes a slot nor changes the
        // default handle. Each of these tests treats any non-zero value as a failure to return,
        // which relies on ResultOk being zero.
        if (int32_t refused = users::CheckRemoteParams(mode, serverAddress)) return refused;
        ProcessState& process = Process();
        // CreateHandler writes the slot number straight into defaultHandle, which is how
        // SetOpenMode and InitUser later find the handle without being given one.
        if (int32_t created = CreateHandler(&process.defaultHandle)) return created;
        DbHandler& slot = process.table[process.defaultHandle];
        if (int32_t connected = ConnectIfNeeded(*slot.connection, serverAddress)) return connected;
        // Must come after CreateHandler, which clears userParams; it is reached only once
        // ConnectIfNeeded has succeeded.
        users::ApplyRemoteParams(slot.userParams, mode, serverAddress);
        return ResultOk;
    };
}

int32_t ZR_CALL SetOpenMode(const char* openMode, int32_t modeByte1, int32_t modeByte2, const char* modeText,
                            int32_t modeByte3) {
    return ZR_ENTRY(SetOpenMode, openMode, modeByte1, modeByte2, modeText, modeByte3) {
        // Works on the default handle and takes no lock. Until a handle has been stored there,
        // defaultHandle holds ResultBadHandle.
        return UnlockedFrame(Process().defaultHandle, Check::Full, [=](DbHandler& slot) {
            return users::SetOpenMode(*slot.connection, slot.userParams, openMode, modeByte1, modeByte2, modeText,
                                      modeByte3);
        });
    };
}

int32_t ZR_CALL InitUser(const char* login1, const char* login2, const char* login3, const char* login4) {
    return ZR_ENTRY(InitUser, login1, login2, login3, login4) {
        // Read once into a local, so the handle that is checked and the handle that is returned
        // are the same even if the default changes meanwhile.
        const int32_t handle = Process().defaultHandle;
        return UnlockedFrame(handle, Check::Full, [=](DbHandler& slot) {
            const int32_t result = users::InitUser(*slot.connection, slot.userParams, {login1, login2, login3, login4});
            // Success returns the handle, not ResultOk: slot 3 gives 3. Other results pass through
            // unchanged.
            return result == ResultOk ? handle : result;
        });
    };
}

int32_t ZR_CALL InitUserEx(int32_t handle, const UserParams* block) {
    return ZR_ENTRY(InitUserEx, handle, block) {
        return UnlockedFrame(handle, Check::Slot, [=](DbHandler& slot) {
            // Unlike InitUser, returns the operation's own result, since the caller already holds
            // the handle.
            return users::InitUserEx(*slot.connection, slot.userParams, block);
        });
    };
}

int32_t ZR_CALL SetUserInfo(int32_t handle, StatusRecord* record) {
    return ZR_ENTRY(SetUserInfo, handle, record) { return LockedOn(handle, Check::Full, users::SetUserInfo, record); };
}

int32_t ZR_CALL GetUserInfo(int32_t handle, void* buffer) {
    // No size is passed with buffer; the caller must know how much room users::GetUserInfo needs.
    return ZR_ENTRY(GetUserInfo, handle, buffer) { return LockedOn(handle, Check::Full, users::GetUserInfo, buffer); };
}

int32_t ZR_CALL GetMaxuser(int32_t handle) {
    return ZR_ENTRY(GetMaxuser, handle) {
        return LockedOn(handle, Check::Slot, StatusOfWords, Opcode::GetMaxuser, Words{});
    };
}

int32_t ZR_CALL GetServerTime(int32_t handle, int32_t* time) {
    return ZR_ENTRY(GetServerTime, handle, time) {
        return LockedOn(handle, Check::Slot, WordOfWords, Opcode::GetServerTime, Words{}, &MessageHeader::param3, time);
    };
}

int32_t ZR_CALL SetCode(int32_t handle, int32_t count, const void* data) {
    return ZR_ENTRY(SetCode, handle, count, data) {
        // count sits where LockRecords passes dataSize, so it is a number of bytes.
        return LockedOn(handle, Check::Slot, StatusOfBytes, Opcode::SetCode, Words{}, count, data);
    };
}

int32_t ZR_CALL GetServiceNames(int32_t handle, void** block, uint32_t* size, int32_t* count) {
    return ZR_ENTRY(GetServiceNames, handle, block, size, count) {
        // Goes through UnlockedOn, unlike its neighbours, so do not count on the process-wide lock
        // here.
        return UnlockedOn(handle, Check::Full, users::GetServiceNames, block, size, count);
    };
}

int32_t ZR_CALL GetStatuses(int32_t handle, void** block, uint32_t* size) {
    return ZR_ENTRY(GetStatuses, handle, block, size) {
        // The caller gives block before size, but BlockOfWords takes the size first, hence the
        // swap.
        return LockedOn(handle, Check::Full, BlockOfWords, Opcode::GetStatuses, Words{}, size, block);
    };
}

int32_t ZR_CALL KillUser(int32_t handle, const StatusRecord* record) {
    return ZR_ENTRY(KillUser, handle, record) { return LockedOn(handle, Check::Full, users::KillUser, record); };
}

}  // extern "C"

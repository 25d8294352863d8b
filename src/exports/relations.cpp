// Entry points: relation groups, transactions and locks.
#include "relations/relations.h"
#include "exports/calls.h"
#include "trace/trace.h"
#include "zurireziz.h"

using namespace zr;

extern "C" {

int32_t ZR_CALL NewRelationGroup(int32_t handle, int32_t p1, int32_t p2) {
    return ZR_ENTRY(NewRelationGroup, handle, p1, p2) {
        // Both words travel in the order p1, p2. AddRelationGroup sends the same shape, so the
        // opcode alone separates the two requests.
        return LockedOn(handle, Check::Full, StatusOfWords, Opcode::NewRelationGroup, Words{p1, p2});
    };
}

int32_t ZR_CALL AddRelationGroup(int32_t handle, int32_t p1, int32_t p2) {
    return ZR_ENTRY(AddRelationGroup, handle, p1, p2) {
        return LockedOn(handle, Check::Full, StatusOfWords, Opcode::AddRelationGroup, Words{p1, p2});
    };
}

int32_t ZR_CALL AddParent(int32_t handle, int32_t word1, int32_t word2, int32_t word3, int32_t word4, int32_t word5,
                          int32_t word6, int32_t word7) {
    return ZR_ENTRY(AddParent, handle, word1, word2, word3, word4, word5, word6, word7) {
        // The seven words are packed into one LinkRequest in parameter order, so word1 is the
        // first word of the request and word7 the last. All are int32_t, and a changed order would
        // compile without complaint.
        return LockedOn(handle, Check::Full, relations::Link, Opcode::AddParent,
                        wire::LinkRequest{{word1, word2, word3, word4, word5, word6, word7}});
    };
}

int32_t ZR_CALL AddChild(int32_t handle, int32_t word1, int32_t word2, int32_t word3, int32_t word4, int32_t word5,
                         int32_t word6, int32_t word7) {
    return ZR_ENTRY(AddChild, handle, word1, word2, word3, word4, word5, word6, word7) {
        // Same request layout as AddParent; only the opcode tells relations::Link which side of
        // the link is meant, so both must change together if LinkRequest does.
        return LockedOn(handle, Check::Full, relations::Link, Opcode::AddChild,
                        wire::LinkRequest{{word1, word2, word3, word4, word5, word6, word7}});
    };
}

int32_t ZR_CALL SetRelationGroup(int32_t handle, int32_t p1, int32_t p2, int32_t p3) {
    return ZR_ENTRY(SetRelationGroup, handle, p1, p2, p3) {
        return LockedOn(handle, Check::Full, StatusOfWords, Opcode::SetRelationGroup, Words{p1, p2, p3});
    };
}

int32_t ZR_CALL BeginTransaction(int32_t handle, const char* text, int32_t dataSize, const void* data) {
    // dataSize describes data only; text is passed without a length.
    return ZR_ENTRY(BeginTransaction, handle, text, dataSize, data) {
        return LockedOn(handle, Check::Full, relations::BeginTransaction, text, dataSize, data);
    };
}

int32_t ZR_CALL AddToTransaction(int32_t handle, int32_t dataSize, const void* data) {
    return ZR_ENTRY(AddToTransaction, handle, dataSize, data) {
        // Words{} is empty: the request has no parameter words, and everything the caller supplies
        // is in the dataSize bytes at data.
        return LockedOn(handle, Check::Full, StatusOfBytes, Opcode::AddToTransaction, Words{}, dataSize, data);
    };
}

int32_t ZR_CALL EndTransaction(int32_t handle, int32_t p1) {
    return ZR_ENTRY(EndTransaction, handle, p1) {
        // p1 is the only thing sent; neither the text nor the data given to BeginTransaction is
        // repeated here.
        return LockedOn(handle, Check::Full, StatusOfWords, Opcode::EndTransaction, Words{p1});
    };
}

int32_t ZR_CALL LockRecords(int32_t handle, int32_t dataSize, const void* data) {
    return ZR_ENTRY(LockRecords, handle, dataSize, data) {
        // Shares the form of AddToTransaction, so dataSize is a number of bytes and not a number
        // of records.
        return LockedOn(handle, Check::Full, StatusOfBytes, Opcode::LockRecords, Words{}, dataSize, data);
    };
}

int32_t ZR_CALL UnlockRecords(int32_t handle) {
    return ZR_ENTRY(UnlockRecords, handle) {
        // Takes no list, unlike LockRecords: the request names no records, so a caller cannot pick
        // out some of them here. UnlockRecord is the call that names one.
        return LockedOn(handle, Check::Full, StatusOfWords, Opcode::UnlockRecords, Words{});
    };
}

int32_t ZR_CALL isFalse(int32_t handle) {
    // The result is the status from StatusOfWords, not a truth value worked out here, so do not
    // test it as a boolean.
    return ZR_ENTRY(isFalse, handle) { return LockedOn(handle, Check::Full, StatusOfWords, Opcode::isFalse, Words{}); };
}

int32_t ZR_CALL LockRecord(int32_t handle, int32_t p1, int32_t p2, int32_t p3) {
    return ZR_ENTRY(LockRecord, handle, p1, p2, p3) {
        return LockedOn(handle, Check::Full, StatusOfWords, Opcode::LockRecord, Words{p1, p2, p3});
    };
}

int32_t ZR_CALL UnlockRecord(int32_t handle, int32_t p1, int32_t p2, int32_t p3) {
    return ZR_ENTRY(UnlockRecord, handle, p1, p2, p3) {
        // Takes the same three words in the same order as LockRecord, so the values used to lock a
        // record can be passed again to unlock it.
        return LockedOn(handle, Check::Full, StatusOfWords, Opcode::UnlockRecord, Words{p1, p2, p3});
    };
}

int32_t ZR_CALL WhoMadeLock(int32_t handle, int32_t p1, int32_t p2, int32_t p3, void* buffer) {
    return ZR_ENTRY(WhoMadeLock, handle, p1, p2, p3, buffer) {
        // buffer has no size parameter, so the caller must provide enough room for whatever
        // relations::WhoMadeLock writes.
        return LockedOn(handle, Check::Full, relations::WhoMadeLock, p1, p2, p3, buffer);
    };
}

int32_t ZR_CALL GetRecLocks(int32_t handle, uint32_t* byteCount, void** list) {
    return ZR_ENTRY(GetRecLocks, handle, byteCount, list) {
        // The empty Words{} means the caller cannot narrow the request to a database or record.
        return LockedOn(handle, Check::Full, BlockOfWords, Opcode::GetRecLocks, Words{}, byteCount, list);
    };
}

}  // extern "C"

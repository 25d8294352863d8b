// Entry points: databases, records, split reads, counts, key lists, data and
// counters.
#include "records/records.h"
#include "exports/calls.h"
#include "records/key_lists.h"
#include "records/split_reads.h"
#include "trace/trace.h"
#include "zurireziz.h"

using namespace zr;

namespace {

// New, Modify and Delete read the length once and call their target, whose
// frame is the only one taken.
using WriteCall = int32_t(ZR_CALL*)(int32_t, int32_t, int32_t, int32_t, void**);

// A null recordLength is answered with ResultNoMemory before the target runs, so in that case the
// handle is not looked at. Otherwise the length is read through the pointer and passed on by
// value: with *recordLength at 120 the target gets 120 as its fourth argument. Nothing is written
// back through recordLength.
std::int32_t Dereferenced(const int32_t* recordLength, WriteCall target, int32_t handle, int32_t p1, int32_t p2,
                          void** record) {
    return recordLength ? target(handle, p1, p2, *recordLength, record) : ResultNoMemory;
}

}  // namespace

extern "C" {

// Sends the number alone; a name and p3 can be given only through OpenDbEx and OpenDbExA.
int32_t ZR_CALL OpenDb(int32_t handle, int32_t dbNumber) {
    return ZR_ENTRY(OpenDb, handle, dbNumber) { return LockedOn(handle, Check::Full, records::OpenDb, dbNumber); };
}

int32_t ZR_CALL OpenDbEx(int32_t handle, int32_t dbNumber, const char* dbName) {
    // Supplies 1 as p3 and leaves the handle check to OpenDbExA, so OpenDbEx(h, 5, name) gives the
    // same result as OpenDbExA(h, 5, name, 1).
    return ZR_ENTRY(OpenDbEx, handle, dbNumber, dbName) { return OpenDbExA(handle, dbNumber, dbName, 1); };
}

int32_t ZR_CALL OpenDbExA(int32_t handle, int32_t dbNumber, const char* dbName, int32_t p3) {
    return ZR_ENTRY(OpenDbExA, handle, dbNumber, dbName, p3) {
        return LockedOn(handle, Check::Full, records::OpenDbExA, dbNumber, dbName, p3);
    };
}

int32_t ZR_CALL CloseDb(int32_t handle, int32_t dbNumber) {
    return ZR_ENTRY(CloseDb, handle, dbNumber) {
        // Closing needs no operation of its own in records: the opcode and its single word go to
        // the shared StatusOfWords.
        return LockedOn(handle, Check::Full, StatusOfWords, Opcode::CloseDb, Words{dbNumber});
    };
}

// --- Write and find: copy-back ----------------------------------------------------

// One entry point of a family: the shape the family shares, its opcode.
#define ZR_RECORD_CALL(name, operation)                                                                 \
    int32_t ZR_CALL name(int32_t handle, int32_t p1, int32_t p2, int32_t recordLength, void** record) { \
        return ZR_ENTRY(name, handle, p1, p2, recordLength, record) {                                   \
            return LockedOn(handle, Check::Full, operation, Opcode::name, p1, p2, recordLength, record); \
        };                                                                                              \
    }

// The name given to the macro becomes both the exported function and the Opcode enumerator, so the
// two must be spelled alike and renamed together. These six differ from each other only in that
// opcode. NewRec, ModRec and DelRec must also keep the exact signature of WriteCall, because New,
// Modify and Delete pass them as targets.
ZR_RECORD_CALL(NewRec, records::WriteFind)
ZR_RECORD_CALL(DelRec, records::WriteFind)
ZR_RECORD_CALL(ModRec, records::WriteFind)
ZR_RECORD_CALL(FindRec, records::WriteFind)
ZR_RECORD_CALL(FindRecNext, records::WriteFind)
ZR_RECORD_CALL(FindRecPrev, records::WriteFind)

int32_t ZR_CALL New(int32_t handle, int32_t p1, int32_t p2, const int32_t* recordLength, void** record, int32_t unused1,
                    int32_t unused2) {
    // unused1 and unused2 stay in this outer call; NewRec is given neither of them.
    return ZR_ENTRY(New, handle, p1, p2, recordLength, record, unused1, unused2) {
        return Dereferenced(recordLength, NewRec, handle, p1, p2, record);
    };
}

int32_t ZR_CALL Modify(int32_t handle, int32_t p1, int32_t p2, const int32_t* recordLength, void** record,
                       int32_t unused1, int32_t unused2) {
    // Apart from the null recordLength case, the outcome is that of ModRec called directly with
    // the value the pointer leads to.
    return ZR_ENTRY(Modify, handle, p1, p2, recordLength, record, unused1, unused2) {
        return Dereferenced(recordLength, ModRec, handle, p1, p2, record);
    };
}

int32_t ZR_CALL Delete(int32_t handle, int32_t p1, int32_t p2, const int32_t* recordLength, void** record,
                       int32_t unused1, int32_t unused2) {
    return ZR_ENTRY(Delete, handle, p1, p2, recordLength, record, unused1, unused2) {
        // DelRec, NewRec and ModRec share one signature, so the compiler accepts any of the three
        // here; naming the wrong one would send another opcode without any error at build time.
        return Dereferenced(recordLength, DelRec, handle, p1, p2, record);
    };
}

// --- Walking: a new block ---------------------------------------------------------

ZR_RECORD_CALL(FirstRec, records::Walk)
ZR_RECORD_CALL(LastRec, records::Walk)
ZR_RECORD_CALL(NextRec, records::Walk)
ZR_RECORD_CALL(PrevRec, records::Walk)
ZR_RECORD_CALL(ReadCurrentRec, records::Walk)

int32_t ZR_CALL StepToRelative(int32_t handle, int32_t p1, int32_t p2, int32_t p3) {
    // There is no output parameter, so the caller learns the outcome from the result alone and
    // receives no record from this call.
    return ZR_ENTRY(StepToRelative, handle, p1, p2, p3) {
        return LockedOn(handle, Check::Full, StatusOfWords, Opcode::StepToRelative, Words{p1, p2, p3});
    };
}

// --- Split reads, whole-payload reads, counts -------------------------------------

int32_t ZR_CALL FindRecEx(int32_t handle, int32_t p1, int32_t p2, int32_t keyLength, void* keyBuffer,
                          int32_t* restLength, void** rest) {
    // Stands outside the macro for the split walks because its key side differs: the length comes
    // by value and the key buffer is the caller's own, while the walks take a pointer to the
    // length and a pointer to a block pointer.
    return ZR_ENTRY(FindRecEx, handle, p1, p2, keyLength, keyBuffer, restLength, rest) {
        return LockedOn(handle, Check::Full, records::FindRecEx, p1, p2, keyLength, keyBuffer, restLength, rest);
    };
}

// As with ZR_RECORD_CALL, the name selects the opcode, so it must exist as an Opcode enumerator.
// keyLength is handed on as a pointer and is not read here, unlike the recordLength of New, Modify
// and Delete, so its null case is not decided in this layer.
#define ZR_SPLIT_WALK_CALL(name)                                                                                     \
    int32_t ZR_CALL name(int32_t handle, int32_t p1, int32_t p2, const int32_t* keyLength, void** keyBlock,          \
                         int32_t* restLength, void** rest) {                                                         \
        return ZR_ENTRY(name, handle, p1, p2, keyLength, keyBlock, restLength, rest) {                               \
            return LockedOn(handle, Check::Full, records::WalkEx, Opcode::name, p1, p2, keyLength, keyBlock,         \
                            restLength, rest);                                                                       \
        };                                                                                                           \
    }

// All four walks run through records::WalkEx, and the opcode is the only thing that tells it which
// step was asked for; a change to WalkEx therefore affects each of them.
ZR_SPLIT_WALK_CALL(FirstRecEx)
ZR_SPLIT_WALK_CALL(LastRecEx)
ZR_SPLIT_WALK_CALL(NextRecEx)
ZR_SPLIT_WALK_CALL(PrevRecEx)

int32_t ZR_CALL GetAllRec(int32_t handle, int32_t p1, int32_t p2, uint32_t* byteCount, void** records) {
    // byteCount is unsigned here, while the record calls above use signed lengths; keep the types
    // apart when passing values from one call to another.
    return ZR_ENTRY(GetAllRec, handle, p1, p2, byteCount, records) {
        return LockedOn(handle, Check::Full, records::GetAllRec, p1, p2, byteCount, records);
    };
}

int32_t ZR_CALL FindByKey(int32_t handle, int32_t p1, int32_t p2, int32_t keyLength, const void* keyBuffer, int32_t p3,
                          void** record) {
    // p3 follows the key here, and the order is kept all the way into records::FindByKey.
    return ZR_ENTRY(FindByKey, handle, p1, p2, keyLength, keyBuffer, p3, record) {
        return LockedOn(handle, Check::Full, records::FindByKey, p1, p2, keyLength, keyBuffer, p3, record);
    };
}

int32_t ZR_CALL GetCount(int32_t handle, int32_t p1, int32_t p2, int32_t* count) {
    return ZR_ENTRY(GetCount, handle, p1, p2, count) {
        // The pointer to member tells WordOfWords which header field holds the answer, here
        // param3, and count is where it is to be stored. The function's own result stays a status,
        // so the count must be read from *count.
        return LockedOn(handle, Check::Full, WordOfWords, Opcode::GetCount, Words{p1, p2}, &MessageHeader::param3,
                        count);
    };
}

int32_t ZR_CALL GetConditionedCount(int32_t handle, int32_t p1, int32_t p2, int32_t* count, int32_t keyLength,
                                    const void* key1, const void* key2, int32_t p3) {
    return ZR_ENTRY(GetConditionedCount, handle, p1, p2, count, keyLength, key1, key2, p3) {
        // One keyLength is passed for both keys, so key1 and key2 have to be of the same length;
        // there is no way to give a second one.
        return LockedOn(handle, Check::Full, records::GetConditionedCount, p1, p2, count, keyLength, key1, key2, p3);
    };
}

int32_t ZR_CALL GetRecSize(int32_t handle, int32_t p1, int32_t p2, int32_t* recordSize) {
    return ZR_ENTRY(GetRecSize, handle, p1, p2, recordSize) {
        // Takes its answer from the same header field as GetCount; only the opcode makes the
        // number a record size instead of a count.
        return LockedOn(handle, Check::Full, WordOfWords, Opcode::GetRecSize, Words{p1, p2}, &MessageHeader::param3,
                        recordSize);
    };
}

// --- Key lists, data, counters ----------------------------------------------------

#define ZR_KEY_LIST_CALL(name)                                                                                  \
    int32_t ZR_CALL name(int32_t handle, uint32_t* byteCount, const void* const* key, void** list, int32_t p1,  \
                         int32_t p2, int32_t p3) {                                                              \
        return ZR_ENTRY(name, handle, byteCount, key, list, p1, p2, p3) {                                      \
            return LockedOn(handle, Check::Full, records::KeyList, Opcode::name, byteCount, key, list, p1, p2,  \
                            p3);                                                                                \
        };                                                                                                      \
    }

// The three share records::KeyList and differ in the opcode alone. Their common signature also
// lets Find and FindListOr forward to FindList with the arguments unchanged.
ZR_KEY_LIST_CALL(FindList)
ZR_KEY_LIST_CALL(FindGreater)
ZR_KEY_LIST_CALL(FindLess)

// Find and FindListOr send FindList's request.
int32_t ZR_CALL Find(int32_t handle, uint32_t* byteCount, const void* const* key, void** list, int32_t p1, int32_t p2,
                     int32_t p3) {
    return ZR_ENTRY(Find, handle, byteCount, key, list, p1, p2, p3) {
        // Goes through the exported FindList, which does its own LockedOn; wrapping this call in
        // LockedOn too would only run a second frame around the first.
        return FindList(handle, byteCount, key, list, p1, p2, p3);
    };
}

int32_t ZR_CALL FindListOr(int32_t handle, uint32_t* byteCount, const void* const* key, void** list, int32_t p1,
                           int32_t p2, int32_t p3) {
    return ZR_ENTRY(FindListOr, handle, byteCount, key, list, p1, p2, p3) {
        // The arguments are passed on unchanged and no flag is added, so for equal arguments this
        // gives FindList's behaviour, whatever the name suggests.
        return FindList(handle, byteCount, key, list, p1, p2, p3);
    };
}

int32_t ZR_CALL FindBetween(int32_t handle, int32_t p1, int32_t p2, const void* key1, const void* key2, void** list,
                            int32_t p3, uint32_t* byteCount) {
    // byteCount comes last here, not second as in FindList, and no length is passed for either
    // key.
    return ZR_ENTRY(FindBetween, handle, p1, p2, key1, key2, list, p3, byteCount) {
        return LockedOn(handle, Check::Full, records::FindBetween, p1, p2, key1, key2, list, p3, byteCount);
    };
}

int32_t ZR_CALL GetList(int32_t handle, int32_t p1, int32_t p2, uint32_t* byteCount, void** list) {
    return ZR_ENTRY(GetList, handle, p1, p2, byteCount, list) {
        // No operation of its own is needed: the two words form the request, and BlockOfWords is
        // given byteCount and list as the places for the answer, in that order.
        return LockedOn(handle, Check::Full, BlockOfWords, Opcode::GetList, Words{p1, p2}, byteCount, list);
    };
}

int32_t ZR_CALL DefineKey(int32_t handle, int32_t p1, int32_t p2, int32_t p3) {
    return ZR_ENTRY(DefineKey, handle, p1, p2, p3) {
        return LockedOn(handle, Check::Full, StatusOfWords, Opcode::DefineKey, Words{p1, p2, p3});
    };
}

int32_t ZR_CALL FindData(int32_t handle, uint32_t* byteCount, void** data, int32_t dataSize, int32_t p3, int32_t p1,
                         int32_t p2) {
    // p3 stands before p1 and p2 in this signature. All of these are int32_t, so a swapped pair
    // would compile silently; keep the order the same here and in records::FindData.
    return ZR_ENTRY(FindData, handle, byteCount, data, dataSize, p3, p1, p2) {
        return LockedOn(handle, Check::Full, records::FindData, byteCount, data, dataSize, p3, p1, p2);
    };
}

int32_t ZR_CALL WriteData(int32_t handle, int32_t dataSize, const void* const* data, int32_t* p3Out, int32_t p1,
                          int32_t p2) {
    // p3 is an output here, passed as a pointer, whereas FindData takes it by value. The data
    // comes through a pointer to a pointer, so the caller passes the address of its data pointer.
    return ZR_ENTRY(WriteData, handle, dataSize, data, p3Out, p1, p2) {
        return LockedOn(handle, Check::Full, records::WriteData, dataSize, data, p3Out, p1, p2);
    };
}

int32_t ZR_CALL IncSysFld(int32_t handle, int32_t p1, int32_t p2, int32_t p3, int32_t* value) {
    return ZR_ENTRY(IncSysFld, handle, p1, p2, p3, value) {
        // The new value is taken from the header's dataLength, not from param3 as in GetCount and
        // GetRecSize. Copying the param3 form from those calls would fetch a different field.
        return LockedOn(handle, Check::Full, WordOfWords, Opcode::IncSysFld, Words{p1, p2, p3},
                        &MessageHeader::dataLength, value);
    };
}

int32_t ZR_CALL IncFld(int32_t handle, int32_t p1, int32_t p2, int32_t p3, int32_t recordLength, void** record) {
    // Unlike IncSysFld, this call carries a record and its length, so it has an operation of its
    // own and returns no separate value.
    return ZR_ENTRY(IncFld, handle, p1, p2, p3, recordLength, record) {
        return LockedOn(handle, Check::Full, records::IncFld, p1, p2, p3, recordLength, record);
    };
}

int32_t ZR_CALL GetNextId(int32_t handle, const char* idName, int32_t* nextId) {
    // The only call here that is keyed by a text instead of numbers; the identifier comes back
    // through nextId, and the result remains a status.
    return ZR_ENTRY(GetNextId, handle, idName, nextId) {
        return LockedOn(handle, Check::Full, records::GetNextId, idName, nextId);
    };
}

}  // extern "C"

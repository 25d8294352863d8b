// Entry points: blobs, blob streams and files.
#include "blobs/blobs.h"
#include "exports/calls.h"
#include "trace/trace.h"
#include "zurireziz.h"

using namespace zr;

extern "C" {

// The 0 fills the second word so that p3 lands in the third. byteCount and block already stand in
// the order BlockOfWords takes, so they are not swapped as in GetDbDescription.
int32_t ZR_CALL FindBlobEx(int32_t handle, int32_t p1, int32_t p3, uint32_t* byteCount, void** block) {
    return ZR_ENTRY(FindBlobEx, handle, p1, p3, byteCount, block) {
        return LockedOn(handle, Check::Full, BlockOfWords, Opcode::FindBlobEx, Words{p1, 0, p3}, byteCount, block);
    };
}

// Calls the long form's entry point, which does the handle check and the locking, so this one adds
// no frame of its own. For p3 = 7 the words sent are 13, 0, 7.
int32_t ZR_CALL FindBlob(int32_t handle, int32_t p3, uint32_t* byteCount, void** block) {
    return ZR_ENTRY(FindBlob, handle, p3, byteCount, block) {
        return FindBlobEx(handle, blobs::kDefaultKind, p3, byteCount, block);
    };
}

// The value stored in *p3Out is the reply's third word, the same position in which FindBlobEx and
// DelBlobEx send p3.
int32_t ZR_CALL NewBlobEx(int32_t handle, int32_t p1, int32_t* p3Out, int32_t dataSize, const void* data) {
    return ZR_ENTRY(NewBlobEx, handle, p1, p3Out, dataSize, data) {
        return LockedOn(handle, Check::Full, blobs::Create, p1, p3Out, dataSize, data);
    };
}

// Passes through NewBlobEx with 13 as the first word, so the null and size handling is that of
// blobs::Create.
int32_t ZR_CALL NewBlob(int32_t handle, int32_t* p3Out, int32_t dataSize, const void* data) {
    return ZR_ENTRY(NewBlob, handle, p3Out, dataSize, data) {
        return NewBlobEx(handle, blobs::kDefaultKind, p3Out, dataSize, data);
    };
}

// Needs the same 0 in the middle as FindBlobEx, or p3 would travel as the second word.
int32_t ZR_CALL DelBlobEx(int32_t handle, int32_t p1, int32_t p3) {
    return ZR_ENTRY(DelBlobEx, handle, p1, p3) {
        return LockedOn(handle, Check::Full, StatusOfWords, Opcode::DelBlobEx, Words{p1, 0, p3});
    };
}

int32_t ZR_CALL DelBlob(int32_t handle, int32_t p3) {
    return ZR_ENTRY(DelBlob, handle, p3) { return DelBlobEx(handle, blobs::kDefaultKind, p3); };
}

// The number is the first word and the text follows; only a status comes back, no block.
int32_t ZR_CALL OpenBlob(int32_t handle, int32_t p1, const char* text) {
    return ZR_ENTRY(OpenBlob, handle, p1, text) {
        return LockedOn(handle, Check::Full, StatusOfTexts, Opcode::OpenBlob, Words{p1}, Texts{text});
    };
}

int32_t ZR_CALL TruncateFile(int32_t handle, int32_t p1, int32_t p2) {
    return ZR_ENTRY(TruncateFile, handle, p1, p2) {
        return LockedOn(handle, Check::Slot, StatusOfWords, Opcode::TruncateFile, Words{p1, p2});
    };
}

// *p2InOut is read as well as written, so it must be set before the call.
int32_t ZR_CALL CreateBlobStream(int32_t handle, int32_t p1, int32_t* p2InOut) {
    return ZR_ENTRY(CreateBlobStream, handle, p1, p2InOut) {
        return LockedOn(handle, Check::Slot, blobs::CreateStream, p1, p2InOut);
    };
}

// dataSize covers this one piece of data, not the whole stream.
int32_t ZR_CALL WriteBlobStream(int32_t handle, int32_t p1, int32_t dataSize, const void* data) {
    return ZR_ENTRY(WriteBlobStream, handle, p1, dataSize, data) {
        return LockedOn(handle, Check::Slot, StatusOfBytes, Opcode::WriteBlobStream, Words{p1}, dataSize, data);
    };
}

// The caller names no wanted length; how much arrived is known only from *byteCount.
int32_t ZR_CALL ReadBlobStream(int32_t handle, int32_t p1, uint32_t* byteCount, void** block) {
    return ZR_ENTRY(ReadBlobStream, handle, p1, byteCount, block) {
        return LockedOn(handle, Check::Slot, BlockOfWords, Opcode::ReadBlobStream, Words{p1}, byteCount, block);
    };
}

// Takes two words, where DestroyBlobStream sends just the first.
int32_t ZR_CALL CloseBlobStream(int32_t handle, int32_t p1, int32_t p2) {
    return ZR_ENTRY(CloseBlobStream, handle, p1, p2) {
        return LockedOn(handle, Check::Slot, StatusOfWords, Opcode::CloseBlobStream, Words{p1, p2});
    };
}

int32_t ZR_CALL DestroyBlobStream(int32_t handle, int32_t p1) {
    return ZR_ENTRY(DestroyBlobStream, handle, p1) {
        return LockedOn(handle, Check::Slot, StatusOfWords, Opcode::DestroyBlobStream, Words{p1});
    };
}

}  // extern "C"

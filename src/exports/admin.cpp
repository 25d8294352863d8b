// Entry points: maintenance, server parameters, SQL, cursors and bookmarks,
// extension packages.
#include "admin/maintenance.h"
#include "admin/sql.h"
#include "exports/calls.h"
#include "trace/trace.h"
#include "zurireziz.h"

using namespace zr;

namespace {

// The drop's first step, through the entry points as any caller would use
// them; the lock that DropDatabase holds is taken again by each, at once. A
// handle that never logged in has no login to match: an empty one would match
// every other client without one, so it removes no one.
std::int32_t RemoveOtherClients(std::int32_t handle, const DbHandler& slot) {
    if (slot.userParams.login4[0] == '\0') return ResultOk;
    void* list = nullptr;
    uint32_t size = 0;
    // A failed listing ends the drop as well, since DropDatabase returns this result before it
    // sends its own request.
    if (int32_t listed = GetStatuses(handle, &list, &size)) return listed;
    const auto* records = static_cast<const StatusRecord*>(list);
    // The division counts whole records only: trailing bytes shorter than one record are not read,
    // and an empty list gives no pass.
    for (uint32_t i = 0; i < size / sizeof(StatusRecord); ++i) {
        // The caller's own connection id is passed along so that its own record is left out; it
        // still has to send the drop.
        if (admin::RemovedBeforeDrop(records[i], slot.userParams.login4, slot.connection->ConnectionId())) {
            KillUser(handle, &records[i]);  // the drop goes on whatever each removal answers
        }
    }
    // The records are read in place, and KillUser gets a pointer into the list, so the list can go
    // only after the loop.
    FreePtr(list);
    return ResultOk;
}

}  // namespace

extern "C" {

// Runs through UnlockedOn, unlike the other entry points here, which use the locked frame. The
// admin:: prefix is needed: the bare name would find this entry point itself. unused1 goes to
// ZR_ENTRY and no further.
int32_t ZR_CALL EngineStatistic(int32_t handle, int32_t a, int32_t unused1, void* buffer) {
    return ZR_ENTRY(EngineStatistic, handle, a, unused1, buffer) {
        return UnlockedOn(handle, Check::Full, admin::EngineStatistic, a, buffer);
    };
}

// Callers pass block before size, but BlockOfWords takes size before block; keep the swap when
// copying this pattern.
int32_t ZR_CALL GetDbDescription(int32_t handle, int32_t a, void** block, uint32_t* size) {
    return ZR_ENTRY(GetDbDescription, handle, a, block, size) {
        return LockedOn(handle, Check::Slot, BlockOfWords, Opcode::GetDbDescription, Words{a}, size, block);
    };
}

// Size and block change places here too, and the request carries no words.
int32_t ZR_CALL GetCompanyDataFile(int32_t handle, void** block, uint32_t* size) {
    return ZR_ENTRY(GetCompanyDataFile, handle, block, size) {
        return LockedOn(handle, Check::Slot, BlockOfWords, Opcode::GetCompanyDataFile, Words{}, size, block);
    };
}

int32_t ZR_CALL ArchiveDb(int32_t handle) {
    return ZR_ENTRY(ArchiveDb, handle) {
        return LockedOn(handle, Check::Full, StatusOfWords, Opcode::ArchiveDb, Words{});
    };
}

// The empty Words{} keeps the place of the words in the StatusOfTexts argument list; the text
// follows it.
int32_t ZR_CALL RestoreArchive(int32_t handle, const char* text) {
    return ZR_ENTRY(RestoreArchive, handle, text) {
        return LockedOn(handle, Check::Full, StatusOfTexts, Opcode::RestoreArchive, Words{}, Texts{text});
    };
}

// The three texts go into the request in parameter order.
int32_t ZR_CALL CreateDatabase(int32_t handle, const char* text1, const char* text2, const char* text3) {
    return ZR_ENTRY(CreateDatabase, handle, text1, text2, text3) {
        return LockedOn(handle, Check::Slot, StatusOfTexts, Opcode::CreateDatabase, Words{},
                        Texts{text1, text2, text3});
    };
}

// Uses LockedFrame directly because the lambda needs the whole slot, both its login and its
// connection. One lock covers the listing, the removals and the drop, so another call that takes
// this lock cannot come between them. The calls made inside take the same lock again, so it has to
// stay one that its holder can re-enter.
int32_t ZR_CALL DropDatabase(int32_t handle, const char* name) {
    return ZR_ENTRY(DropDatabase, handle, name) {
        return LockedFrame(handle, Check::Slot, [=](DbHandler& slot) -> int32_t {
            // A drop that could not be sent removes nobody.
            if (!name) return slot.connection->Connected() ? ResultNoMemory : ResultNotConnected;
            // Only a failed listing gets out through here; the answers of single removals are
            // ignored, so the drop may be sent while some clients remain.
            if (int32_t removed = RemoveOtherClients(handle, slot)) return removed;
            return StatusOfTexts(*slot.connection, Opcode::DropDatabase, Words{}, Texts{name});
        });
    };
}

int32_t ZR_CALL CreateTablespace(int32_t handle, const char* name) {
    return ZR_ENTRY(CreateTablespace, handle, name) {
        return LockedOn(handle, Check::Slot, StatusOfTexts, Opcode::CreateTablespace, Words{}, Texts{name});
    };
}

int32_t ZR_CALL Reindex(int32_t handle, int32_t a) {
    return ZR_ENTRY(Reindex, handle, a) {
        return LockedOn(handle, Check::Full, StatusOfWords, Opcode::Reindex, Words{a});
    };
}

// Like CreateDatabase, three texts in parameter order and no words.
int32_t ZR_CALL RestoreTimestamps(int32_t handle, const char* text1, const char* text2, const char* text3) {
    return ZR_ENTRY(RestoreTimestamps, handle, text1, text2, text3) {
        return LockedOn(handle, Check::Slot, StatusOfTexts, Opcode::RestoreTimestamps, Words{},
                        Texts{text1, text2, text3});
    };
}

// Two texts in and three words out; the words are stored only when the server answers ResultOk.
int32_t ZR_CALL GetV3FileInfo(int32_t handle, const char* text1, const char* text2, int32_t* out1, int32_t* out2,
                              int32_t* out3) {
    return ZR_ENTRY(GetV3FileInfo, handle, text1, text2, out1, out2, out3) {
        return LockedOn(handle, Check::Slot, admin::GetV3FileInfo, text1, text2, out1, out2, out3);
    };
}

// Block and size keep their order here, as admin::GetAllBinaryDescriptor makes the swap itself
// when it calls NewBlock.
int32_t ZR_CALL GetAllBinaryDescriptor(int32_t handle, const char* name, void** block, uint32_t* size) {
    return ZR_ENTRY(GetAllBinaryDescriptor, handle, name, block, size) {
        return LockedOn(handle, Check::Slot, admin::GetAllBinaryDescriptor, name, block, size);
    };
}

// A null or empty name is a valid request and not an error: it selects the unnamed form, marked by
// -1 in the first word.
int32_t ZR_CALL Restructure(int32_t handle, const char* name, const void* data, int32_t size) {
    return ZR_ENTRY(Restructure, handle, name, data, size) {
        return LockedOn(handle, Check::Slot, admin::Restructure, name, data, size);
    };
}

// The two numbers travel as the first and second words, the two texts after them in order.
int32_t ZR_CALL WriteDbLog(int32_t handle, int32_t a, int32_t b, const char* text1, const char* text2) {
    return ZR_ENTRY(WriteDbLog, handle, a, b, text1, text2) {
        return LockedOn(handle, Check::Slot, StatusOfTexts, Opcode::WriteDbLog, Words{a, b}, Texts{text1, text2});
    };
}

// There is no size output, so the caller gets the block alone and learns no length from this call.
int32_t ZR_CALL GetServerParam(int32_t handle, const char* name, void** value) {
    return ZR_ENTRY(GetServerParam, handle, name, value) {
        return LockedOn(handle, Check::Slot, admin::GetServerParam, name, value);
    };
}

// Name first, then value: both are plain texts, so nothing here would notice if they were
// exchanged.
int32_t ZR_CALL SetServerParam(int32_t handle, const char* name, const char* value) {
    return ZR_ENTRY(SetServerParam, handle, name, value) {
        return LockedOn(handle, Check::Slot, StatusOfTexts, Opcode::SetServerParam, Words{}, Texts{name, value});
    };
}

// The statement comes first in the parameters, but the number goes into the words and the
// statement into the texts.
int32_t ZR_CALL SqlOperation(int32_t handle, const char* sql, int32_t a) {
    return ZR_ENTRY(SqlOperation, handle, sql, a) {
        return LockedOn(handle, Check::Full, StatusOfTexts, Opcode::SqlOperation, Words{a}, Texts{sql});
    };
}

// On ResultOk the caller owns two separate blocks, *data and *text, and must give each to FreePtr.
// Data of length 0 still comes with a block. The two unused numbers are not sent.
int32_t ZR_CALL SqlGetResult(int32_t handle, int32_t unused1, int32_t unused2, void** data, int32_t* dataLength,
                             char** text) {
    return ZR_ENTRY(SqlGetResult, handle, unused1, unused2, data, dataLength, text) {
        return LockedOn(handle, Check::Full, admin::SqlGetResult, data, dataLength, text);
    };
}

// As with GetServerParam, only the block comes back and no length is reported.
int32_t ZR_CALL SqlGetResultText(int32_t handle, void** block) {
    return ZR_ENTRY(SqlGetResultText, handle, block) {
        return LockedOn(handle, Check::Full, UnsizedBlockOfWords, Opcode::SqlGetResultText, Words{}, block);
    };
}

// The member pointer picks the reply word to store: the new cursor comes back in the header's
// dataLength, not in one of the parameter words.
int32_t ZR_CALL CursorCreate(int32_t handle, int32_t a, int32_t b, int32_t c, int32_t* cursor) {
    return ZR_ENTRY(CursorCreate, handle, a, b, c, cursor) {
        return LockedOn(handle, Check::Slot, WordOfWords, Opcode::CursorCreate, Words{a, b, c},
                        &MessageHeader::dataLength, cursor);
    };
}

int32_t ZR_CALL CursorDrop(int32_t handle, int32_t cursor) {
    return ZR_ENTRY(CursorDrop, handle, cursor) {
        return LockedOn(handle, Check::Slot, StatusOfWords, Opcode::CursorDrop, Words{cursor});
    };
}

// Only a and b become parameter words; c takes the header's dataLength, so it must not be read as
// a count of attached bytes.
int32_t ZR_CALL CursorOperation(int32_t handle, int32_t a, int32_t b, int32_t c, void** block) {
    return ZR_ENTRY(CursorOperation, handle, a, b, c, block) {
        return LockedOn(handle, Check::Slot, admin::CursorOperation, a, b, c, block);
    };
}

// As with CursorCreate, the result is read from the reply's dataLength word.
int32_t ZR_CALL BookmarkCreate(int32_t handle, int32_t a, int32_t b, int32_t* bookmark) {
    return ZR_ENTRY(BookmarkCreate, handle, a, b, bookmark) {
        return LockedOn(handle, Check::Slot, WordOfWords, Opcode::BookmarkCreate, Words{a, b},
                        &MessageHeader::dataLength, bookmark);
    };
}

int32_t ZR_CALL BookmarkDrop(int32_t handle, int32_t bookmark) {
    return ZR_ENTRY(BookmarkDrop, handle, bookmark) {
        return LockedOn(handle, Check::Slot, StatusOfWords, Opcode::BookmarkDrop, Words{bookmark});
    };
}

int32_t ZR_CALL BookmarkOperation(int32_t handle, int32_t a, int32_t b) {
    return ZR_ENTRY(BookmarkOperation, handle, a, b) {
        return LockedOn(handle, Check::Slot, StatusOfWords, Opcode::BookmarkOperation, Words{a, b});
    };
}

// This and the other two package calls ask for Check::Full, where the cursor and bookmark calls
// use Check::Slot.
int32_t ZR_CALL OpenExtPackage(int32_t handle, const char* package) {
    return ZR_ENTRY(OpenExtPackage, handle, package) {
        return LockedOn(handle, Check::Full, StatusOfTexts, Opcode::OpenExtPackage, Words{}, Texts{package});
    };
}

int32_t ZR_CALL CloseExtPackage(int32_t handle, const char* package) {
    return ZR_ENTRY(CloseExtPackage, handle, package) {
        return LockedOn(handle, Check::Full, StatusOfTexts, Opcode::CloseExtPackage, Words{}, Texts{package});
    };
}

// *size must hold the input length before each call. The answer overwrites it, so a caller that
// repeats the call with the same variable has to set it again. Unless *output comes back null, the
// caller releases it with FreePtr.
int32_t ZR_CALL CallExtFnc(int32_t handle, const char* package, const char* function, const void* input, void** output,
                           uint32_t* size) {
    return ZR_ENTRY(CallExtFnc, handle, package, function, input, output, size) {
        return LockedOn(handle, Check::Full, admin::CallExtFnc, package, function, input, output, size);
    };
}

}  // extern "C"

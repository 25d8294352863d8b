// The wire protocol between the library and the server, in one place for the
// library, the development server and the tests: the message header, the
// operation codes and the packed records that travel as payloads.
//
// Every message is a 56-byte header followed by length - 56 payload bytes.
// Integers are little-endian and records travel as their packed memory image,
// so only a little-endian target can use these types as they are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zurireziz.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "messages are sent as their memory image: a little-endian target is required"
#endif

namespace zr::wire {

// 56 bytes on the wire, no gaps.
struct MessageHeader {
    std::uint32_t length;  // whole message, header included
    std::int32_t opcode;
    std::int32_t status;   // 0 in requests; the server's result in replies
    std::uint8_t clientAddress[16];
    std::uint8_t reserved[4];
    std::int32_t connectionId;
    std::int32_t clientId;
    std::int32_t param1;
    std::int32_t param2;
    std::int32_t param3;
    std::int32_t dataLength;  // payload size, or a parameter or result word
};
static_assert(sizeof(MessageHeader) == 56, "the header is 56 bytes on the wire");
static_assert(offsetof(MessageHeader, connectionId) == 32 && offsetof(MessageHeader, dataLength) == 52,
              "header words at their wire offsets");

inline constexpr std::uint32_t kHeaderSize = sizeof(MessageHeader);

// The operation codes, each under the name of the entry point that sends it
// (the longest form where several share one), beside the connection's own
// requests: handshake, version query, goodbye and the two logins.
#define ZR_WIRE_OPCODES(X)                                                                          \
    X(NewRec, 1) X(DelRec, 2) X(ModRec, 3) X(FindRec, 4) X(FirstRec, 5) X(LastRec, 6) X(NextRec, 7) \
    X(PrevRec, 8) X(FindList, 9) X(FindGreater, 10) X(FindLess, 11) X(DefineKey, 12)                 \
    X(OpenDbExA, 15) X(CloseDb, 16) X(StringLogin, 17) X(Goodbye, 18) X(NewRelationGroup, 19)        \
    X(AddRelationGroup, 20) X(AddParent, 21) X(AddChild, 22) X(SetRelationGroup, 23)                 \
    X(BeginTransaction, 24) X(EndTransaction, 25) X(IncFld, 26) X(LockRecord, 27)                    \
    X(UnlockRecord, 28) X(WhoMadeLock, 29) X(GetList, 31) X(isFalse, 32) X(FindRecEx, 33)            \
    X(FirstRecEx, 34) X(LastRecEx, 35) X(NextRecEx, 36) X(PrevRecEx, 37) X(GetAllRec, 38)            \
    X(FindRecNext, 40) X(FindRecPrev, 41) X(GetCount, 42) X(FindByKey, 43) X(FindBlobEx, 44)         \
    X(NewBlobEx, 45) X(DelBlobEx, 46) X(GetConditionedCount, 47) X(StepToRelative, 48)               \
    X(ReadCurrentRec, 49) X(IncSysFld, 50) X(GetRecSize, 51) X(AddToTransaction, 52)                 \
    X(SetOpenMode, 53) X(GetUserInfo, 54) X(GetMaxuser, 56) X(FindData, 58) X(WriteData, 59)         \
    X(BlockLogin, 60) X(EngineStatistic, 61) X(LockRecords, 62) X(UnlockRecords, 63)                 \
    X(GetDbDescription, 65) X(GetCompanyDataFile, 67) X(SetCode, 68) X(ArchiveDb, 69)                \
    X(RestoreArchive, 70) X(SqlOperation, 71) X(SqlGetResult, 74) X(CreateDatabase, 75)              \
    X(DropDatabase, 76) X(CreateTablespace, 77) X(SqlGetResultText, 78) X(GetNextId, 79)             \
    X(Reindex, 80) X(GetServerParam, 81) X(OpenBlob, 82) X(Version, 83) X(GetServiceNames, 86)       \
    X(OpenExtPackage, 87) X(CloseExtPackage, 88) X(CallExtFnc, 89) X(CursorCreate, 90)               \
    X(CursorDrop, 91) X(CursorOperation, 92) X(BookmarkCreate, 93) X(BookmarkDrop, 94)               \
    X(BookmarkOperation, 95) X(GetRecLocks, 99) X(RestoreTimestamps, 101) X(GetV3FileInfo, 102)      \
    X(GetAllBinaryDescriptor, 103) X(Restructure, 104) X(Handshake, 105) X(GetStatuses, 106)         \
    X(KillUser, 107) X(SetUserInfo, 108) X(SetServerParam, 109) X(GetServerTime, 110)                \
    X(FindBetween, 111) X(TruncateFile, 112) X(CreateBlobStream, 113) X(WriteBlobStream, 114)        \
    X(ReadBlobStream, 115) X(CloseBlobStream, 116) X(DestroyBlobStream, 117) X(WriteDbLog, 118)

enum class Opcode : std::int32_t {
#define ZR_WIRE_OPCODE_ENUM(name, value) name = value,
    ZR_WIRE_OPCODES(ZR_WIRE_OPCODE_ENUM)
#undef ZR_WIRE_OPCODE_ENUM
};

// The name of an opcode, or null for one the protocol does not have.
constexpr const char* OpcodeName(std::int32_t opcode) {
    switch (opcode) {
#define ZR_WIRE_OPCODE_NAME(name, value) \
    case value:                          \
        return #name;
        ZR_WIRE_OPCODES(ZR_WIRE_OPCODE_NAME)
#undef ZR_WIRE_OPCODE_NAME
    }
    return nullptr;
}

// --- Payloads ---------------------------------------------------------------------

#pragma pack(push, 1)

// The version query's reply.
struct VersionReply {
    std::int32_t word;  // not read by the library
    VersionRecord version;
};

// The open-mode request (SetOpenMode outside the block login).
struct OpenModeRequest {
    char openMode[32];
    std::uint8_t modeByte1;
    std::uint8_t modeByte2;
    char modeText[32];
    std::uint8_t modeByte3;
};

// The link of AddParent and AddChild.
struct LinkRequest {
    std::int32_t words[7];
};

#pragma pack(pop)

static_assert(sizeof(VersionReply) == 20, "version reply is 20 bytes");
static_assert(sizeof(OpenModeRequest) == 67, "open-mode request is 67 bytes");
static_assert(sizeof(LinkRequest) == 28, "link request is 28 bytes");
static_assert(sizeof(UserParams) == 251 && offsetof(UserParams, login4) == 104 &&
                  offsetof(UserParams, modeByte2) == 200 && offsetof(UserParams, v2Word) == 207 &&
                  offsetof(UserParams, v3Word2) == 247,
              "UserParams at its wire offsets");
static_assert(sizeof(StatusRecord) == 377 && offsetof(StatusRecord, loginStatus) == 96 &&
                  offsetof(StatusRecord, connectionId) == 104 && offsetof(StatusRecord, statusFlag) == 116 &&
                  offsetof(StatusRecord, programName) == 117,
              "StatusRecord at its wire offsets");

// A text field of a packed record: NUL-terminated within its width.
inline constexpr std::size_t kTextFieldSize = 32;

}  // namespace zr::wire

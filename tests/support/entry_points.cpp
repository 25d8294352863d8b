/*
 * Builds the table that pairs each library call with the state it needs, the opcode it sends first
 * and the scripted replies, and fills the arguments for such a call. A caller picks a row from
 * EntryPoints, sets the plain values of a CallArguments, runs Prepare with both and then invokes
 * the row's call, which spreads the arguments over the real signature. Rows are put together from
 * small helpers: Entry makes the plain connected case, On, Answering and Sink adjust one field of
 * it, and CopyBack, Walk, SplitWalk, SizedBlock and Word add the reply that suits a family of
 * calls. Byte patterns differ between arguments, buffers and replies, so a test can tell which of
 * them a byte came from.
 */
#include "entry_points.h"

#include <cstring>

#include "zurireziz.h"

namespace zrtest {

// Its address is what counts, not its value: kUntouchedBlock points here, so an out-pointer that a
// call left alone differs both from null and from any heap block.
std::uint8_t gUntouched = 0;

// The contents count up from first, and the cast wraps them at 256: size 4 with first 0x40 gives
// 40 41 42 43 in hex. A size of 0 still yields a non-null pointer, to which nothing may be
// written.
Buffer::Buffer(std::size_t size, std::uint8_t first) : bytes_(new std::uint8_t[size]), size_(size) {
    for (std::size_t i = 0; i < size; ++i) bytes_[i] = static_cast<std::uint8_t>(first + i);
}

// The terminating NUL is part of the block and of size(), so "beta" takes 5 bytes and the empty
// text 1. A read past the NUL therefore leaves the allocation.
Buffer::Buffer(const std::string& text) : bytes_(new std::uint8_t[text.size() + 1]), size_(text.size() + 1) {
    std::memcpy(bytes_.get(), text.c_str(), text.size() + 1);
}

// Works from size and texts, so those must be set first; handle, address, p1 to p3 and spare are
// left as the caller set them. Running it again replaces the buffers and resets the out-arguments,
// so it belongs before each call whose outputs are to be checked.
void Prepare(CallArguments& a, const EntryPoint& entry) {
    // A negative size makes empty buffers, while a.size itself keeps its value and still reaches
    // the call: with -1 the blocks hold 0 bytes and the library is passed -1.
    const auto size = static_cast<std::size_t>(a.size < 0 ? 0 : a.size);
    a.bytes = Buffer(size, 0x40);
    a.bytes2 = Buffer(size, 0x60);
    for (int i = 0; i < 3; ++i) a.text[i] = Buffer(a.texts[i]);
    // An entry without a sink has sinkSize 0 and gets an empty block here. The 0xE0 start keeps
    // the untouched sink distinct from the reply bytes, which start at 0x80 and, at 40 bytes, end
    // at 0xA7.
    a.sink = Buffer(entry.sinkSize, 0xE0);
    a.record = Buffer(sizeof(StatusRecord), 0x11);
    // Both pointers must be taken after the assignments above, since giving bytes a new Buffer
    // frees the old block. They have the same target but different types, because copy-back calls
    // want a void** to write through and the key calls a pointer to const data.
    a.bytesPointer = a.bytes.data();
    a.inPointer = a.bytes.data();
    for (void*& block : a.blocks) block = kUntouchedBlock;
    // This size is an element of sizes and hides the clamped size above for the length of the
    // loop.
    for (std::uint32_t& size : a.sizes) size = kUntouchedSize;
    for (std::int32_t& word : a.words) word = kUntouchedWord;
    // Has to follow the loop that fills sizes, or the count would be overwritten. For these
    // entries the library reads sizes[0] as an input; without this line it would take 0xA5A5A5A5
    // as the byte count of a 4-byte key.
    if (entry.flags & kCountIn0) a.sizes[0] = static_cast<std::uint32_t>(a.size);
}

namespace {

using Call = std::int32_t (*)(CallArguments&);

// The lambda captures nothing, so it converts to the plain function pointer that EntryPoint::call
// holds. The expression can use only the parameter, and must call it a. Commas are fine inside the
// parentheses of a call, but a bare one would split the macro argument.
#define ZR_CALL_OF(expression) [](CallArguments& a) -> std::int32_t { return expression; }

// The argument forms the entry points share.
std::int32_t* Signed(std::uint32_t& size) { return reinterpret_cast<std::int32_t*>(&size); }
// Prepare makes the record buffer exactly sizeof(StatusRecord) long, so the cast covers the whole
// block and nothing beyond it. Its bytes count up from 0x11, so the fields are not zero.
StatusRecord* Record(CallArguments& a) { return reinterpret_cast<StatusRecord*>(a.record.data()); }
const char* T(CallArguments& a, int i) { return a.text[i].text(); }

// Sets the payload and the three parameters and leaves every other field at the default of
// ScriptedReply. A reply that needs dataLength is therefore built by hand, as in Table.
ScriptedReply Reply(Bytes payload = {}, std::int32_t param1 = 0, std::int32_t param2 = 0, std::int32_t param3 = 0) {
    ScriptedReply reply;
    reply.payload = std::move(payload);
    reply.param1 = param1;
    reply.param2 = param2;
    reply.param3 = param3;
    return reply;
}

// The same counting pattern as Buffer, but for replies. The rows start it at 0x80, away from the
// 0x40 and 0x60 of the argument buffers, so data from the server cannot be mistaken for data the
// caller already had.
Bytes Counting(std::size_t count, std::uint8_t first) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

// Two clients of the same (empty) login4 as the caller's, neither the
// caller's own connection: a drop removes both.
Bytes StatusList() {
    Bytes list;
    for (std::int32_t id : {0x7FFF0001, 0x7FFF0002}) {
        // Zeroing the whole record is what leaves login4 empty, and it also gives the unset fields
        // a fixed value before the raw bytes are copied out. The two records lie end to end, so
        // the payload is twice sizeof(StatusRecord).
        StatusRecord record = {};
        record.connectionId = id;
        std::strcpy(record.programName, "other");
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
        list.insert(list.end(), bytes, bytes + sizeof record);
    }
    return list;
}

// Must not exceed CallArguments::size, which is 4 by default: Prepare allocates just that many
// bytes for the record that a copy-back reply is written into. A test that lowers size needs
// shorter replies than the ones in the table.
constexpr std::int32_t kRecordBytes = 4;  // CallArguments' size: what copy-back replies may hold

// The calls of the families that share one signature.
using RecordCall = std::int32_t(ZR_CALL*)(std::int32_t, std::int32_t, std::int32_t, std::int32_t, void**);
using AliasCall = std::int32_t(ZR_CALL*)(std::int32_t, std::int32_t, std::int32_t, const std::int32_t*, void**,
                                         std::int32_t, std::int32_t);
using SplitCall = std::int32_t(ZR_CALL*)(std::int32_t, std::int32_t, std::int32_t, const std::int32_t*, void**,
                                         std::int32_t*, void**);
using ListCall = std::int32_t(ZR_CALL*)(std::int32_t, std::uint32_t*, const void* const*, void**, std::int32_t,
                                        std::int32_t, std::int32_t);

// The library function is a template argument, not a captured value, so each instance, such as
// CopyBackCall<NewRec>, is a plain function that fits EntryPoint::call. The void** leads to the
// caller's own bytes, which serve both as the record sent and as the place for the reply.
template <RecordCall F>
std::int32_t CopyBackCall(CallArguments& a) {
    return F(a.handle, a.p1, a.p2, a.size, &a.bytesPointer);
}
// The same copy-back as CopyBackCall, for the functions that take the size by pointer and have two
// further arguments, passed as 0. Such a call is given the address of a.size itself, so a test
// that reuses the arguments shares that value with it.
template <AliasCall F>
std::int32_t AliasOf(CallArguments& a) {
    return F(a.handle, a.p1, a.p2, &a.size, &a.bytesPointer, 0, 0);
}
// Has the signature of CopyBackCall but another use of the last argument: blocks[0] holds the
// untouched marker, not a buffer of the caller's, and is there for the library to store a block
// in. A function put under the wrong one of the two would still compile.
template <RecordCall F>
std::int32_t WalkCall(CallArguments& a) {
    return F(a.handle, a.p1, a.p2, a.size, &a.blocks[0]);
}
// The order of the outputs is easy to swap: blocks[1] goes with a.size and comes first, while
// blocks[0] goes with sizes[0] and comes last. SplitWalk sets kSized0 and kKeyBlock1 to match
// this.
template <SplitCall F>
std::int32_t SplitCallOf(CallArguments& a) {
    return F(a.handle, a.p1, a.p2, &a.size, &a.blocks[1], Signed(a.sizes[0]), &a.blocks[0]);
}
// sizes[0] is passed by address and read as well as written: it holds the key's byte count going
// in and the length of blocks[0] coming out. Rows that use this adapter need kCountIn0, so that
// Prepare puts the count there.
template <ListCall F>
std::int32_t ListCallOf(CallArguments& a) {
    return F(a.handle, &a.sizes[0], &a.inPointer, &a.blocks[0], a.p1, a.p2, a.p3);
}

std::vector<Scripted> One(std::int32_t opcode, ScriptedReply reply) { return {Scripted{opcode, std::move(reply)}}; }

// The starting point of every row: a connected handle, a result of 0 and no sink. The braces fill
// EntryPoint by position, so a field added or moved in the struct has to be matched here.
EntryPoint Entry(const char* name, std::int32_t opcode, Call call, std::vector<Scripted> replies = {},
                 unsigned flags = 0) {
    return EntryPoint{name, Arrangement::Connected, opcode, call, std::move(replies), flags, 0, 0};
}

// This helper and the next two take the entry by value, change one field and return it, so they
// can be nested in any order around Entry or one of the shape helpers.
EntryPoint On(Arrangement arrangement, EntryPoint entry) {
    entry.arrangement = arrangement;
    return entry;
}

EntryPoint Answering(std::int32_t success, EntryPoint entry) {
    entry.success = success;
    return entry;
}

EntryPoint Sink(std::uint32_t size, EntryPoint entry) {
    entry.sinkSize = size;
    return entry;
}

// Entry points of one shape with an opcode each.
EntryPoint CopyBack(const char* name, std::int32_t opcode, Call call) {
    // The reply is 80 81 82 83 in hex, four bytes for the caller's four-byte record. As that
    // record held 40 to 43 before the call, a copy-back that did not happen shows.
    return Entry(name, opcode, call, One(opcode, Reply(Counting(kRecordBytes, 0x80))));
}
EntryPoint Walk(const char* name, std::int32_t opcode, Call call) {
    // Twelve bytes, and no kSized0: these calls have no out-argument for a length, so a test has
    // nothing in sizes[0] to compare.
    return Entry(name, opcode, call, One(opcode, Reply(Counting(12, 0x80))));
}
EntryPoint SplitWalk(const char* name, std::int32_t opcode, Call call) {
    // The 12 bytes are the 4 that go to blocks[1], as many as a.size, and 8 more for blocks[0].
    // With only kRecordBytes in the reply nothing would be left for the second part.
    return Entry(name, opcode, call, One(opcode, Reply(Counting(kRecordBytes + 8, 0x80))), kSized0 | kKeyBlock1);
}
EntryPoint SizedBlock(const char* name, std::int32_t opcode, Call call, unsigned flags = 0) {
    // The caller's flags are added to kSized0 and do not replace it; the key searches pass
    // kCountIn0 this way.
    return Entry(name, opcode, call, One(opcode, Reply(Counting(16, 0x80))), kSized0 | flags);
}
EntryPoint Word(const char* name, std::int32_t opcode, Call call) {
    // The three parameters differ from one another, so a result taken from the wrong one is
    // noticed. There is no payload, since these calls return their values in words.
    return Entry(name, opcode, call, One(opcode, Reply({}, 11, 12, 13)));
}
EntryPoint Unsupported(const char* name, Arrangement arrangement, Call call) {
    // Opcode 0 says that no request goes out, and the expected result is ResultNotSupported, so
    // for these rows that code counts as the call's success.
    return Answering(ResultNotSupported, On(arrangement, Entry(name, 0, call)));
}

std::vector<EntryPoint> Table() {
    // One payload for the two outputs of SqlGetResult: the text "abc" with its NUL, 4 bytes, and 4
    // more bytes of data. The NUL is needed because the row's kText1 promises a terminated text in
    // blocks[1].
    ScriptedReply sqlResult = Reply(Bytes{'a', 'b', 'c', 0, 1, 2, 3, 4});
    // Shared by CursorCreate and BookmarkCreate, whose replies carry their number in dataLength,
    // with an empty payload and no parameters set.
    ScriptedReply cursor;
    cursor.dataLength = 21;
    // In each row the number after the name is the opcode of the first request, which need not be
    // the call's only one: DropDatabase is listed under 106, the same as GetStatuses, and so gets
    // a status list as its scripted reply. Several calls may share an opcode, as FindList,
    // FindListOr and Find do with 9, so a row is identified by its name.
    return {
        // Handles, memory, version and the unsupported ones.
        Unsupported("ServerLog", Arrangement::Default, ZR_CALL_OF(ServerLog(1, 2))),
        Unsupported("UserLogon", Arrangement::Default, ZR_CALL_OF(UserLogon(1, 2))),
        On(Arrangement::Consumed, Entry("LogoffUser", 18, ZR_CALL_OF(LogoffUser(a.handle)))),
        Unsupported("GetUserStatus", Arrangement::None, ZR_CALL_OF(GetUserStatus(1, 2))),
        Unsupported("GetUserCount", Arrangement::None, ZR_CALL_OF(GetUserCount())),
        On(Arrangement::None, Entry("FreePtr", 0, ZR_CALL_OF(FreePtr(a.spare)))),
        Unsupported("RefreshUser", Arrangement::None, ZR_CALL_OF(RefreshUser(3))),
        On(Arrangement::None,
           Entry("CreateDbHandler", 0, ZR_CALL_OF(CreateDbHandler(&a.words[0])), {}, kCreatesHandle)),
        On(Arrangement::Consumed, Entry("FreeDbHandler", 18, ZR_CALL_OF(FreeDbHandler(a.handle)))),
        Sink(sizeof(VersionRecord),
             On(Arrangement::None,
                Entry("GetVelaVersion", 0,
                      ZR_CALL_OF(GetVelaVersion(&a.words[0], 16, reinterpret_cast<VersionRecord*>(a.sink.data())))))),
        // Connecting and the login.
        On(Arrangement::Unconnected, Entry("Connect", 105, ZR_CALL_OF(Connect(a.handle, a.address.c_str())))),
        On(Arrangement::None,
           Entry("RemoteParams", 105, ZR_CALL_OF(RemoteParams("", a.address.c_str(), 0, 0, 0)), {}, kCreatesDefault)),
        On(Arrangement::Default, Entry("SetOpenMode", 53, ZR_CALL_OF(SetOpenMode(T(a, 0), 1, 2, T(a, 1), 3)))),
        On(Arrangement::Default,
           Entry("InitUser", 108, ZR_CALL_OF(InitUser(T(a, 0), T(a, 1), T(a, 2), T(a, 0))), {}, kReturnsHandle)),
        On(Arrangement::Unconnected, Entry("InitUserEx", 105,
                                           [](CallArguments& a) -> std::int32_t {
                                               // Written out as a lambda because the parameter
                                               // block must be filled before the call, which a
                                               // single expression cannot do. Zeroing it first
                                               // gives the fields not set below a known value.
                                               UserParams block = {};
                                               block.size = sizeof block;
                                               block.version = 4;
                                               // strncpy adds no NUL when the text fills the space
                                               // it is given. Copying at most one byte less than
                                               // the field leaves the last, zeroed byte as the
                                               // terminator; the address below is handled alike.
                                               std::strncpy(block.login1, T(a, 0), sizeof block.login1 - 1);
                                               std::strncpy(block.serverAddress, a.address.c_str(),
                                                            sizeof block.serverAddress - 1);
                                               return InitUserEx(a.handle, &block);
                                           })),
        // Users and the server.
        Sink(UserInfoBufferSize, Entry("GetUserInfo", 54, ZR_CALL_OF(GetUserInfo(a.handle, a.sink.data())),
                                       One(54, Reply(Counting(40, 0x80))))),
        Entry("GetMaxuser", 56, ZR_CALL_OF(GetMaxuser(a.handle))),
        Word("GetServerTime", 110, ZR_CALL_OF(GetServerTime(a.handle, &a.words[0]))),
        Entry("SetCode", 68, ZR_CALL_OF(SetCode(a.handle, a.size, a.bytes.data()))),
        Entry("GetServiceNames", 86, ZR_CALL_OF(GetServiceNames(a.handle, &a.blocks[0], &a.sizes[0], &a.words[0])),
              One(86, Reply(Counting(10, 0x80), 3)), kSized0),
        Entry("GetStatuses", 106, ZR_CALL_OF(GetStatuses(a.handle, &a.blocks[0], &a.sizes[0])),
              One(106, Reply(StatusList())), kSized0),
        Entry("KillUser", 107, ZR_CALL_OF(KillUser(a.handle, Record(a)))),
        Entry("SetUserInfo", 108, ZR_CALL_OF(SetUserInfo(a.handle, Record(a))), {}, kStampsRecord),
        // Databases and records.
        Entry("OpenDb", 15, ZR_CALL_OF(OpenDb(a.handle, a.p1))),
        Entry("CloseDb", 16, ZR_CALL_OF(CloseDb(a.handle, a.p1))),
        Entry("OpenDbEx", 15, ZR_CALL_OF(OpenDbEx(a.handle, a.p1, T(a, 0)))),
        Entry("OpenDbExA", 15, ZR_CALL_OF(OpenDbExA(a.handle, a.p1, T(a, 0), a.p3))),
        CopyBack("NewRec", 1, CopyBackCall<NewRec>),
        CopyBack("ModRec", 3, CopyBackCall<ModRec>),
        CopyBack("DelRec", 2, CopyBackCall<DelRec>),
        CopyBack("FindRec", 4, CopyBackCall<FindRec>),
        Walk("FirstRec", 5, WalkCall<FirstRec>),
        Walk("NextRec", 7, WalkCall<NextRec>),
        Walk("PrevRec", 8, WalkCall<PrevRec>),
        Walk("LastRec", 6, WalkCall<LastRec>),
        CopyBack("New", 1, AliasOf<New>),
        CopyBack("Modify", 3, AliasOf<Modify>),
        CopyBack("Delete", 2, AliasOf<Delete>),
        CopyBack("FindRecNext", 40, CopyBackCall<FindRecNext>),
        CopyBack("FindRecPrev", 41, CopyBackCall<FindRecPrev>),
        Entry("StepToRelative", 48, ZR_CALL_OF(StepToRelative(a.handle, a.p1, a.p2, a.p3))),
        Walk("ReadCurrentRec", 49, WalkCall<ReadCurrentRec>),
        // Split reads and counts.
        Entry("FindRecEx", 33,
              ZR_CALL_OF(FindRecEx(a.handle, a.p1, a.p2, a.size, a.bytes.data(), Signed(a.sizes[0]), &a.blocks[0])),
              One(33, Reply(Counting(kRecordBytes + 8, 0x80))), kSized0),
        SplitWalk("FirstRecEx", 34, SplitCallOf<FirstRecEx>),
        SplitWalk("NextRecEx", 36, SplitCallOf<NextRecEx>),
        SplitWalk("PrevRecEx", 37, SplitCallOf<PrevRecEx>),
        SplitWalk("LastRecEx", 35, SplitCallOf<LastRecEx>),
        SizedBlock("GetAllRec", 38, ZR_CALL_OF(GetAllRec(a.handle, a.p1, a.p2, &a.sizes[0], &a.blocks[0]))),
        Walk("FindByKey", 43, ZR_CALL_OF(FindByKey(a.handle, a.p1, a.p2, a.size, a.bytes.data(), a.p3, &a.blocks[0]))),
        Word("GetCount", 42, ZR_CALL_OF(GetCount(a.handle, a.p1, a.p2, &a.words[0]))),
        Word("GetConditionedCount", 47,
             ZR_CALL_OF(GetConditionedCount(a.handle, a.p1, a.p2, &a.words[0], a.size, a.bytes.data(), a.bytes2.data(),
                                            a.p3))),
        Word("GetRecSize", 51, ZR_CALL_OF(GetRecSize(a.handle, a.p1, a.p2, &a.words[0]))),
        // Key lists, data and counters.
        SizedBlock("FindData", 58, ZR_CALL_OF(FindData(a.handle, &a.sizes[0], &a.blocks[0], a.size, a.p3, a.p1, a.p2))),
        Word("WriteData", 59, ZR_CALL_OF(WriteData(a.handle, a.size, &a.inPointer, &a.words[0], a.p1, a.p2))),
        SizedBlock("FindList", 9, ListCallOf<FindList>, kCountIn0),
        SizedBlock("FindListOr", 9, ListCallOf<FindListOr>, kCountIn0),
        SizedBlock("FindGreater", 10, ListCallOf<FindGreater>, kCountIn0),
        SizedBlock("FindLess", 11, ListCallOf<FindLess>, kCountIn0),
        SizedBlock("FindBetween", 111,
                   ZR_CALL_OF(FindBetween(a.handle, a.p1, a.p2, a.bytes.data(), a.bytes2.data(), &a.blocks[0], a.p3,
                                          &a.sizes[0])),
                   kCountIn0),
        Entry("DefineKey", 12, ZR_CALL_OF(DefineKey(a.handle, a.p1, a.p2, a.p3))),
        SizedBlock("Find", 9, ListCallOf<Find>, kCountIn0),
        SizedBlock("GetList", 31, ZR_CALL_OF(GetList(a.handle, a.p1, a.p2, &a.sizes[0], &a.blocks[0]))),
        Entry("IncSysFld", 50, ZR_CALL_OF(IncSysFld(a.handle, a.p1, a.p2, a.p3, &a.words[0])),
              One(50,
                  [] {
                      // Built and called on the spot, since Reply has no argument for dataLength.
                      // Its 31 differs from the 21 of the cursor replies.
                      ScriptedReply value;
                      value.dataLength = 31;
                      return value;
                  }())),
        CopyBack("IncFld", 26, ZR_CALL_OF(IncFld(a.handle, a.p1, a.p2, a.p3, a.size, &a.bytesPointer))),
        Word("GetNextId", 79, ZR_CALL_OF(GetNextId(a.handle, T(a, 0), &a.words[0]))),
        // Relation groups, transactions and locks.
        Entry("NewRelationGroup", 19, ZR_CALL_OF(NewRelationGroup(a.handle, a.p1, a.p2))),
        Entry("AddRelationGroup", 20, ZR_CALL_OF(AddRelationGroup(a.handle, a.p1, a.p2))),
        Entry("AddParent", 21, ZR_CALL_OF(AddParent(a.handle, a.p1, a.p2, a.p3, a.p1, a.p2, a.p3, a.size))),
        Entry("AddChild", 22, ZR_CALL_OF(AddChild(a.handle, a.p1, a.p2, a.p3, a.p1, a.p2, a.p3, a.size))),
        Entry("SetRelationGroup", 23, ZR_CALL_OF(SetRelationGroup(a.handle, a.p1, a.p2, a.p3))),
        Entry("BeginTransaction", 24, ZR_CALL_OF(BeginTransaction(a.handle, T(a, 0), a.size, a.bytes.data()))),
        Entry("AddToTransaction", 52, ZR_CALL_OF(AddToTransaction(a.handle, a.size, a.bytes.data()))),
        Entry("EndTransaction", 25, ZR_CALL_OF(EndTransaction(a.handle, a.p1))),
        Entry("LockRecords", 62, ZR_CALL_OF(LockRecords(a.handle, a.size, a.bytes.data()))),
        Entry("UnlockRecords", 63, ZR_CALL_OF(UnlockRecords(a.handle))),
        Entry("isFalse", 32, ZR_CALL_OF(isFalse(a.handle))),
        Entry("LockRecord", 27, ZR_CALL_OF(LockRecord(a.handle, a.p1, a.p2, a.p3))),
        Entry("UnlockRecord", 28, ZR_CALL_OF(UnlockRecord(a.handle, a.p1, a.p2, a.p3))),
        Sink(LockOwnerBufferSize,
             Entry("WhoMadeLock", 29, ZR_CALL_OF(WhoMadeLock(a.handle, a.p1, a.p2, a.p3, a.sink.data())),
                   One(29, Reply(Counting(40, 0x80))))),
        SizedBlock("GetRecLocks", 99, ZR_CALL_OF(GetRecLocks(a.handle, &a.sizes[0], &a.blocks[0]))),
        // Blobs and blob streams.
        SizedBlock("FindBlob", 44, ZR_CALL_OF(FindBlob(a.handle, a.p3, &a.sizes[0], &a.blocks[0]))),
        Word("NewBlob", 45, ZR_CALL_OF(NewBlob(a.handle, &a.words[0], a.size, a.bytes.data()))),
        Entry("DelBlob", 46, ZR_CALL_OF(DelBlob(a.handle, a.p3))),
        Entry("OpenBlob", 82, ZR_CALL_OF(OpenBlob(a.handle, a.p1, T(a, 0)))),
        SizedBlock("FindBlobEx", 44, ZR_CALL_OF(FindBlobEx(a.handle, a.p1, a.p3, &a.sizes[0], &a.blocks[0]))),
        Word("NewBlobEx", 45, ZR_CALL_OF(NewBlobEx(a.handle, a.p1, &a.words[0], a.size, a.bytes.data()))),
        Entry("DelBlobEx", 46, ZR_CALL_OF(DelBlobEx(a.handle, a.p1, a.p3))),
        Entry("TruncateFile", 112, ZR_CALL_OF(TruncateFile(a.handle, a.p1, a.p2))),
        Word("CreateBlobStream", 113, ZR_CALL_OF(CreateBlobStream(a.handle, a.p1, &a.words[0]))),
        Entry("WriteBlobStream", 114, ZR_CALL_OF(WriteBlobStream(a.handle, a.p1, a.size, a.bytes.data()))),
        SizedBlock("ReadBlobStream", 115, ZR_CALL_OF(ReadBlobStream(a.handle, a.p1, &a.sizes[0], &a.blocks[0]))),
        Entry("CloseBlobStream", 116, ZR_CALL_OF(CloseBlobStream(a.handle, a.p1, a.p2))),
        Entry("DestroyBlobStream", 117, ZR_CALL_OF(DestroyBlobStream(a.handle, a.p1))),
        // Maintenance and server parameters.
        Sink(EngineStatisticBufferSize,
             Entry("EngineStatistic", 61, ZR_CALL_OF(EngineStatistic(a.handle, a.p1, 0, a.sink.data())),
                   One(61, Reply(Counting(40, 0x80))))),
        SizedBlock("GetDbDescription", 65, ZR_CALL_OF(GetDbDescription(a.handle, a.p1, &a.blocks[0], &a.sizes[0]))),
        SizedBlock("GetCompanyDataFile", 67, ZR_CALL_OF(GetCompanyDataFile(a.handle, &a.blocks[0], &a.sizes[0]))),
        Entry("ArchiveDb", 69, ZR_CALL_OF(ArchiveDb(a.handle))),
        Entry("RestoreArchive", 70, ZR_CALL_OF(RestoreArchive(a.handle, T(a, 0)))),
        Entry("CreateDatabase", 75, ZR_CALL_OF(CreateDatabase(a.handle, T(a, 0), T(a, 1), T(a, 2)))),
        Entry("DropDatabase", 106, ZR_CALL_OF(DropDatabase(a.handle, T(a, 0))), One(106, Reply(StatusList())),
              kNeedsGroup),
        Entry("CreateTablespace", 77, ZR_CALL_OF(CreateTablespace(a.handle, T(a, 0)))),
        Entry("Reindex", 80, ZR_CALL_OF(Reindex(a.handle, a.p1))),
        Entry("RestoreTimestamps", 101, ZR_CALL_OF(RestoreTimestamps(a.handle, T(a, 0), T(a, 1), T(a, 2)))),
        Word("GetV3FileInfo", 102,
             ZR_CALL_OF(GetV3FileInfo(a.handle, T(a, 0), T(a, 1), &a.words[0], &a.words[1], &a.words[2]))),
        SizedBlock("GetAllBinaryDescriptor", 103,
                   ZR_CALL_OF(GetAllBinaryDescriptor(a.handle, T(a, 0), &a.blocks[0], &a.sizes[0]))),
        Entry("Restructure", 104, ZR_CALL_OF(Restructure(a.handle, T(a, 0), a.bytes.data(), a.size))),
        Entry("WriteDbLog", 118, ZR_CALL_OF(WriteDbLog(a.handle, a.p1, a.p2, T(a, 0), T(a, 1)))),
        Walk("GetServerParam", 81, ZR_CALL_OF(GetServerParam(a.handle, T(a, 0), &a.blocks[0]))),
        Entry("SetServerParam", 109, ZR_CALL_OF(SetServerParam(a.handle, T(a, 0), T(a, 1)))),
        // SQL, cursors and bookmarks.
        Entry("SqlOperation", 71, ZR_CALL_OF(SqlOperation(a.handle, T(a, 0), a.p1))),
        Entry("SqlGetResult", 74,
              ZR_CALL_OF(SqlGetResult(a.handle, a.p1, a.p2, &a.blocks[0], Signed(a.sizes[0]),
                                      reinterpret_cast<char**>(&a.blocks[1]))),
              One(74, sqlResult), kSized0 | kText1),
        Walk("SqlGetResultText", 78, ZR_CALL_OF(SqlGetResultText(a.handle, &a.blocks[0]))),
        Entry("CursorCreate", 90, ZR_CALL_OF(CursorCreate(a.handle, a.p1, a.p2, a.p3, &a.words[0])), One(90, cursor)),
        Entry("CursorDrop", 91, ZR_CALL_OF(CursorDrop(a.handle, a.p1))),
        Walk("CursorOperation", 92, ZR_CALL_OF(CursorOperation(a.handle, a.p1, a.p2, a.p3, &a.blocks[0]))),
        Entry("BookmarkCreate", 93, ZR_CALL_OF(BookmarkCreate(a.handle, a.p1, a.p2, &a.words[0])), One(93, cursor)),
        Entry("BookmarkDrop", 94, ZR_CALL_OF(BookmarkDrop(a.handle, a.p1))),
        Entry("BookmarkOperation", 95, ZR_CALL_OF(BookmarkOperation(a.handle, a.p1, a.p2))),
        // Extension packages.
        Entry("OpenExtPackage", 87, ZR_CALL_OF(OpenExtPackage(a.handle, T(a, 0)))),
        Entry("CloseExtPackage", 88, ZR_CALL_OF(CloseExtPackage(a.handle, T(a, 0)))),
        SizedBlock("CallExtFnc", 89,
                   ZR_CALL_OF(CallExtFnc(a.handle, T(a, 0), T(a, 1), a.bytes.data(), &a.blocks[0], &a.sizes[0])),
                   kCountIn0 | kClearsOuts),
        // Events.
        Entry("SetEventPtr", 0, ZR_CALL_OF(SetEventPtr(a.handle, nullptr))),
        Entry("SetEventCookie", 0, ZR_CALL_OF(SetEventCookie(a.handle, 1))),
        Entry("GetEvents", 0, ZR_CALL_OF(GetEvents(a.handle, &a.blocks[0], Signed(a.sizes[0]))), {}, kClearsOuts),
    };
}

}  // namespace

const std::vector<EntryPoint>& EntryPoints() {
    // The table is built on the first call and lives until the program ends, so references to its
    // rows stay valid. The language makes this initialization run once even when several threads
    // arrive together, and the const table can then be read by all of them without a lock.
    static const std::vector<EntryPoint> table = Table();
    return table;
}

}  // namespace zrtest

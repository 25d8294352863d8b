/*
 * zurireziz: client library of the remote database server.
 *
 * Every call is one request/reply exchange with the server over TCP. A caller
 * creates a handle with CreateDbHandler, connects it with Connect, works on it
 * and frees it with FreeDbHandler. Results are signed 32-bit codes: 0 for
 * success, the library's own codes below, -(e + 10000) for a failed socket call
 * with Windows Sockets error e, or the server's status passed through as it is.
 *
 * Blocks the library hands out (reply data) belong to the caller from then on
 * and go back with FreePtr. A block whose length a call does not report ends
 * with a zero byte after the reply's data, so that a text in it ends within
 * the block whatever the server sent. Out-arguments are written only on success, except
 * where an entry point says otherwise. A null pointer where the library must
 * read or write gives ResultNoMemory, on a connected handle before anything
 * is sent (an unconnected one gives ResultNotConnected first). Three calls
 * send their request all the same: WhoMadeLock with a null buffer and the
 * copy-back calls with a null *record and recordLength 0 give ResultNoMemory
 * once a successful reply is in; EngineStatistic with a null buffer returns
 * the server's status and copies nothing.
 *
 * Framing: a reply is read by its length word. A reply whose header says less
 * than 56 bytes, or whose payload is shorter than the dataLength word a result
 * needs, gives ResultBadLength and nothing is written to the caller; the rest
 * of such a reply is still read, so the next call starts in step. The server
 * sends exactly one reply per request and nothing unasked, so bytes received
 * together with a reply but beyond its length are stray: they are discarded,
 * never taken into the reply's payload nor kept for the next exchange.
 *
 * Threads: most entry points serialise on one process-wide lock (waited for at
 * most 5000 ms, then ResultBusy). CreateDbHandler, FreeDbHandler, Connect and
 * the event registration calls take no lock: do not run them on a handle that
 * another thread is using. Threads may create and free handles of their own
 * at the same time: the handle table's changes take turns.
 */
#ifndef ZURIREZIZ_H
#define ZURIREZIZ_H

/* The header compiles as C89 too, for the old compilers of legacy code:
 * Microsoft's before Visual C++ 2010 have no <stdint.h>. */
#if defined(_MSC_VER) && _MSC_VER < 1600
typedef signed __int32 int32_t;
typedef unsigned __int32 uint32_t;
typedef unsigned __int8 uint8_t;
#else
#include <stdint.h>
#endif

/* inline where the language has it; GCC and Microsoft's compilers know
 * their own spelling in C89. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define ZR_INLINE inline
#elif defined(__GNUC__)
#define ZR_INLINE __inline__
#elif defined(_MSC_VER)
#define ZR_INLINE __inline
#else
#define ZR_INLINE
#endif

/* 32-bit Windows: stdcall, the callee removes the arguments. 64-bit Windows
 * has one calling convention, and other systems the C one: nothing to say. */
#if defined(_WIN32) && !defined(_WIN64)
#define ZR_CALL __stdcall
#else
#define ZR_CALL
#endif

#if defined(__GNUC__) && !defined(_WIN32)
#define ZR_API __attribute__((visibility("default")))
#else
#define ZR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the library itself. Server statuses may take any value,
 * these included. */
enum {
    ResultOk = 0,
    ResultNoFreeHandle = 10008,    /* all 256 handles are taken */
    ResultBadHandle = 10014,       /* not a live handle */
    ResultNotConnected = 10015,    /* no connection, or the server closed it */
    ResultNoMemory = 10016,        /* no memory, no lock, a null pointer or a negative count */
    ResultBadArgument = 10022,     /* an argument outside its range (OpenDb's database number) */
    ResultBadLength = 10036,       /* malformed or oversized reply, text too long for its field, bad record size */
    ResultNotSupported = 10038,    /* entry point kept but not supported */
    ResultVersionMismatch = 10043, /* server version differs from the library's */
    ResultBadAddress = 10048,      /* address text names no host, or cannot be split into host and port */
    ResultNameTooLong = 10049,     /* GetNextId: a counter name of more than 30 characters */
    ResultNameMissing = 10050,     /* GetNextId: no counter name */
    ResultBusy = 10054,            /* process-wide lock not obtained */
    ResultPeerClosed = -20053      /* server closed while a reply payload was arriving */
};

/* Statuses the development server (zurireziz-server) answers with besides 0;
 * docs/server.md tells which operation gives which. Other servers have
 * statuses of their own, which the library passes through just the same. */
enum {
    ServerUnknownOpcode = 30001, /* the server has no such operation */
    ServerMalformed = 30002,     /* words or payload of the request do not make sense */
    ServerTooLarge = 30003,      /* a message or value over the server's limit */
    ServerLoginFailed = 30004,   /* no such account, or the wrong password */
    ServerNotLoggedIn = 30005,   /* the operation needs a login first */
    ServerNotFound = 30006,      /* no such database, record, blob, stream, cursor, ... */
    ServerExists = 30007,        /* already there */
    ServerLocked = 30008,        /* held by another connection */
    ServerDenied = 30009,        /* not allowed: the SQL authorizer, the path rule */
    ServerSqlError = 30010,      /* the SQL statement failed */
    ServerNoTransaction = 30011, /* no transaction open on this connection */
    ServerNoPackage = 30012,     /* no such extension package or function */
    ServerStoreError = 30013,    /* the store failed (disk full, I/O error); nothing changed */
    ServerEndOfData = 30014,     /* no record there: past the first or last, or none open */
    ServerNotOpen = 30015,       /* the database, stream or package is not open on this connection */
    ServerReplayMismatch = 30016 /* a replaying server: the request is not the one the capture holds */
};

/* The buffer sizes a caller must supply where an entry point takes no size.
 * A reply longer than that is refused with ResultBadLength and the buffer is
 * left as it was. */
enum {
    UserInfoBufferSize = 377,        /* GetUserInfo: a StatusRecord */
    LockOwnerBufferSize = 377,       /* WhoMadeLock: the owner's StatusRecord */
    EngineStatisticBufferSize = 1024 /* EngineStatistic */
};

#pragma pack(push, 1)

/* The library's file version, and the server's. */
typedef struct VersionRecord {
    int32_t major;
    int32_t minor;
    int32_t build;
    int32_t revision;
} VersionRecord;

/* The per-handle user parameter block. Text fields hold NUL-terminated
 * strings of at most 31 characters. */
typedef struct UserParams {
    int32_t size;    /* 251 in the current layout */
    int32_t version; /* layout version */
    char login1[32];
    char login2[32];
    char serverAddress[32];
    char login4[32];
    char login3[32];
    char openMode[32];
    uint8_t modeByte2;
    uint8_t modeByte1;
    uint8_t modeByte3;
    uint8_t unused[4];
    int32_t v2Word;
    char v3Text[32];
    int32_t v3Word1;
    int32_t v3Word2;
} UserParams;

/* One client connection as the server lists it. */
typedef struct StatusRecord {
    char login1[32];
    char login2[32];
    char login4[32];
    int32_t loginStatus;
    int32_t clientId;
    int32_t connectionId;
    int32_t statusWord1;
    int32_t statusWord2;
    uint8_t statusFlag;
    char programName[260];
} StatusRecord;

#pragma pack(pop)

typedef char zr_size_check_VersionRecord[sizeof(VersionRecord) == 16 ? 1 : -1];
typedef char zr_size_check_UserParams[sizeof(UserParams) == 251 ? 1 : -1];
typedef char zr_size_check_StatusRecord[sizeof(StatusRecord) == 377 ? 1 : -1];

/* ---- Handles, memory and version ---------------------------------------- */

/* Takes the lowest free handle into *handle. */
ZR_API int32_t ZR_CALL CreateDbHandler(int32_t* handle);
/* Says goodbye to the server and frees the handle, whatever the goodbye
 * answers; returns the goodbye's result (ResultNotConnected if never
 * connected). */
ZR_API int32_t ZR_CALL FreeDbHandler(int32_t handle);
ZR_API int32_t ZR_CALL LogoffUser(int32_t handle);
/* Releases a block the library handed out. The last released block of 1 MiB
 * to 64 MiB is kept for the next reply of about its size (a larger one goes
 * straight back to the system); it is given back when the last handle is
 * freed and when the library is unloaded. */
ZR_API int32_t ZR_CALL FreePtr(void* block);
/* The library's own file version; versionSize must be 16. Readable from the
 * first CreateDbHandler of the process on. */
ZR_API int32_t ZR_CALL GetVelaVersion(int32_t* available, int32_t versionSize, VersionRecord* version);

/* Kept for old callers; they answer ResultNotSupported. */
ZR_API int32_t ZR_CALL ServerLog(int32_t unused1, int32_t unused2);
ZR_API int32_t ZR_CALL UserLogon(int32_t unused1, int32_t unused2);
ZR_API int32_t ZR_CALL GetUserStatus(int32_t unused1, int32_t unused2);
ZR_API int32_t ZR_CALL GetUserCount(void);
ZR_API int32_t ZR_CALL RefreshUser(int32_t unused);

/* ---- Connecting ---------------------------------------------------------- */

/* Connects the handle to "host", "host:port", "a.b.c.d[:port]", a bare IPv6
 * address or "[v6]:port" (default port 39421) and checks the server's
 * version. A handle that is connected already is left as it is and gets 0. */
ZR_API int32_t ZR_CALL Connect(int32_t handle, const char* address);

/* ---- Login --------------------------------------------------------------- *
 *
 * Two styles. The default handle: RemoteParams creates a handle, connects it
 * and makes it the default handle; InitUser logs in on it and returns its
 * number. With the mode "init_ex" InitUser sends the whole UserParams block
 * (block login) and SetOpenMode only stores its options there; with any other
 * mode InitUser sends its four texts (string login) and SetOpenMode sends its
 * options at once. The explicit handle: fill a UserParams block and call
 * InitUserEx on a handle from CreateDbHandler.
 *
 * A server status of 0 to 256 counts as a successful string login, 0 to 255 as
 * a successful block login; any other status is returned.
 *
 * Text fields hold 31 characters and a terminator. Where the block login
 * carries a text to the server (the four login texts of InitUser, and the
 * server address of RemoteParams, in init_ex mode), a longer one is refused
 * with ResultBadLength before anything is stored or sent: cut, it would log
 * in as someone else. The string login sends InitUser's texts whole; the
 * block keeps them cut to 31 characters, for the status records, which are
 * information only; so are the open mode and its text, which are cut too. A
 * caller's block for InitUserEx whose text field has no terminator within its
 * 32 bytes is refused with ResultBadLength before anything is stored or sent.
 *
 * A freed handle's block is cleared, a new handle's block is all zero. */

/* Creates a handle, connects it to serverAddress and makes it the default
 * handle; mode "init_ex" selects the block login. The last three arguments
 * are not used. */
ZR_API int32_t ZR_CALL RemoteParams(const char* mode, const char* serverAddress, int32_t unused1, int32_t unused2,
                                    int32_t unused3);
/* The open mode of the default handle: sent at once (opcode 53), or in
 * init_ex mode stored in its block for the next login. Only the low 8 bits of
 * the integers count. */
ZR_API int32_t ZR_CALL SetOpenMode(const char* openMode, int32_t modeByte1, int32_t modeByte2, const char* modeText,
                                   int32_t modeByte3);
/* Logs in on the default handle; returns the default handle's number. */
ZR_API int32_t ZR_CALL InitUser(const char* login1, const char* login2, const char* login3, const char* login4);
/* Logs in on the handle with the caller's block; a block of an older layout
 * (size other than 251 and version other than 4) is brought up to date. A
 * size below 8 or above 251 is refused with ResultBadLength. Connects to the
 * block's serverAddress if the handle is not connected yet. Returns 0. */
ZR_API int32_t ZR_CALL InitUserEx(int32_t handle, const UserParams* block);

/* ---- Users and the server ------------------------------------------------ */

/* Stamps the record with the connection's login status, client id and
 * connection id (and 1, 1, 0 in the words after them) and publishes it. */
ZR_API int32_t ZR_CALL SetUserInfo(int32_t handle, StatusRecord* record);
/* The server's information on this user, into a buffer of
 * UserInfoBufferSize bytes. */
ZR_API int32_t ZR_CALL GetUserInfo(int32_t handle, void* buffer);
/* The server's user limit, as the result itself. */
ZR_API int32_t ZR_CALL GetMaxuser(int32_t handle);
ZR_API int32_t ZR_CALL GetServerTime(int32_t handle, int32_t* time);
ZR_API int32_t ZR_CALL SetCode(int32_t handle, int32_t count, const void* data);
/* The service names in a new block; *count from the server. Takes no lock:
 * do not run it beside other calls on the same handle. */
ZR_API int32_t ZR_CALL GetServiceNames(int32_t handle, void** block, uint32_t* size, int32_t* count);
/* The status list: the StatusRecords of all connected clients, one after the
 * other (size / 377 of them). */
ZR_API int32_t ZR_CALL GetStatuses(int32_t handle, void** block, uint32_t* size);
/* Removes the client whose connectionId the record holds. */
ZR_API int32_t ZR_CALL KillUser(int32_t handle, const StatusRecord* record);

/* ---- Databases and records ----------------------------------------------- *
 *
 * p1, p2 and p3 travel unchanged in the request's parameter words and mean
 * what the server makes of them. A count that sizes what is sent must not be
 * negative (ResultNoMemory, nothing sent). */

/* OpenDb opens database dbNumber (0 to 24) under its name "db00" to "db24";
 * another number gives ResultBadArgument with nothing sent. */
ZR_API int32_t ZR_CALL OpenDb(int32_t handle, int32_t dbNumber);
ZR_API int32_t ZR_CALL OpenDbEx(int32_t handle, int32_t dbNumber, const char* dbName);
ZR_API int32_t ZR_CALL OpenDbExA(int32_t handle, int32_t dbNumber, const char* dbName, int32_t p3);
ZR_API int32_t ZR_CALL CloseDb(int32_t handle, int32_t dbNumber);

/* Write and find: the first recordLength bytes of the buffer at *record are
 * sent and the reply's record is copied back over them. A reply longer than
 * recordLength gives ResultBadLength and the buffer is left as it was. */
ZR_API int32_t ZR_CALL NewRec(int32_t handle, int32_t p1, int32_t p2, int32_t recordLength, void** record);
ZR_API int32_t ZR_CALL DelRec(int32_t handle, int32_t p1, int32_t p2, int32_t recordLength, void** record);
ZR_API int32_t ZR_CALL ModRec(int32_t handle, int32_t p1, int32_t p2, int32_t recordLength, void** record);
ZR_API int32_t ZR_CALL FindRec(int32_t handle, int32_t p1, int32_t p2, int32_t recordLength, void** record);
ZR_API int32_t ZR_CALL FindRecNext(int32_t handle, int32_t p1, int32_t p2, int32_t recordLength, void** record);
ZR_API int32_t ZR_CALL FindRecPrev(int32_t handle, int32_t p1, int32_t p2, int32_t recordLength, void** record);
/* NewRec, ModRec and DelRec with the length read from *recordLength; the
 * last two arguments are not used. */
ZR_API int32_t ZR_CALL New(int32_t handle, int32_t p1, int32_t p2, const int32_t* recordLength, void** record,
                           int32_t unused1, int32_t unused2);
ZR_API int32_t ZR_CALL Modify(int32_t handle, int32_t p1, int32_t p2, const int32_t* recordLength, void** record,
                              int32_t unused1, int32_t unused2);
ZR_API int32_t ZR_CALL Delete(int32_t handle, int32_t p1, int32_t p2, const int32_t* recordLength, void** record,
                              int32_t unused1, int32_t unused2);

/* Walking: recordLength travels as a word; the record comes in a new block
 * at *record (null there when the block cannot be had). */
ZR_API int32_t ZR_CALL FirstRec(int32_t handle, int32_t p1, int32_t p2, int32_t recordLength, void** record);
ZR_API int32_t ZR_CALL LastRec(int32_t handle, int32_t p1, int32_t p2, int32_t recordLength, void** record);
ZR_API int32_t ZR_CALL NextRec(int32_t handle, int32_t p1, int32_t p2, int32_t recordLength, void** record);
ZR_API int32_t ZR_CALL PrevRec(int32_t handle, int32_t p1, int32_t p2, int32_t recordLength, void** record);
ZR_API int32_t ZR_CALL ReadCurrentRec(int32_t handle, int32_t p1, int32_t p2, int32_t recordLength, void** record);
ZR_API int32_t ZR_CALL StepToRelative(int32_t handle, int32_t p1, int32_t p2, int32_t p3);

/* Reads split into a key part of the caller's key length and the rest. A
 * reply shorter than the key part gives ResultBadLength. On a failure no
 * block is handed over. When the reply came but a block could not be had
 * (ResultNoMemory), every block pointer is null and *restLength holds the
 * rest's length; on every other failure (a refusal, a failed exchange, a
 * short reply, a refused argument) nothing is written: the block pointers
 * keep what they held, so set them to null before the call. */
ZR_API int32_t ZR_CALL FindRecEx(int32_t handle, int32_t p1, int32_t p2, int32_t keyLength, void* keyBuffer,
                                 int32_t* restLength, void** rest);
ZR_API int32_t ZR_CALL FirstRecEx(int32_t handle, int32_t p1, int32_t p2, const int32_t* keyLength, void** keyBlock,
                                  int32_t* restLength, void** rest);
ZR_API int32_t ZR_CALL LastRecEx(int32_t handle, int32_t p1, int32_t p2, const int32_t* keyLength, void** keyBlock,
                                 int32_t* restLength, void** rest);
ZR_API int32_t ZR_CALL NextRecEx(int32_t handle, int32_t p1, int32_t p2, const int32_t* keyLength, void** keyBlock,
                                 int32_t* restLength, void** rest);
ZR_API int32_t ZR_CALL PrevRecEx(int32_t handle, int32_t p1, int32_t p2, const int32_t* keyLength, void** keyBlock,
                                 int32_t* restLength, void** rest);
ZR_API int32_t ZR_CALL GetAllRec(int32_t handle, int32_t p1, int32_t p2, uint32_t* byteCount, void** records);
ZR_API int32_t ZR_CALL FindByKey(int32_t handle, int32_t p1, int32_t p2, int32_t keyLength, const void* keyBuffer,
                                 int32_t p3, void** record);
ZR_API int32_t ZR_CALL GetCount(int32_t handle, int32_t p1, int32_t p2, int32_t* count);
/* A refusal by the server sets *count to 0. */
ZR_API int32_t ZR_CALL GetConditionedCount(int32_t handle, int32_t p1, int32_t p2, int32_t* count, int32_t keyLength,
                                           const void* key1, const void* key2, int32_t p3);
ZR_API int32_t ZR_CALL GetRecSize(int32_t handle, int32_t p1, int32_t p2, int32_t* recordSize);

/* Key lists: *byteCount key bytes from *key are sent; the list comes in a new
 * block at *list with its length in *byteCount. */
ZR_API int32_t ZR_CALL FindList(int32_t handle, uint32_t* byteCount, const void* const* key, void** list, int32_t p1,
                                int32_t p2, int32_t p3);
ZR_API int32_t ZR_CALL Find(int32_t handle, uint32_t* byteCount, const void* const* key, void** list, int32_t p1,
                            int32_t p2, int32_t p3);
ZR_API int32_t ZR_CALL FindListOr(int32_t handle, uint32_t* byteCount, const void* const* key, void** list,
                                  int32_t p1, int32_t p2, int32_t p3);
ZR_API int32_t ZR_CALL FindGreater(int32_t handle, uint32_t* byteCount, const void* const* key, void** list,
                                   int32_t p1, int32_t p2, int32_t p3);
ZR_API int32_t ZR_CALL FindLess(int32_t handle, uint32_t* byteCount, const void* const* key, void** list, int32_t p1,
                                int32_t p2, int32_t p3);
/* Two keys of *byteCount bytes each. */
ZR_API int32_t ZR_CALL FindBetween(int32_t handle, int32_t p1, int32_t p2, const void* key1, const void* key2,
                                   void** list, int32_t p3, uint32_t* byteCount);
ZR_API int32_t ZR_CALL GetList(int32_t handle, int32_t p1, int32_t p2, uint32_t* byteCount, void** list);
ZR_API int32_t ZR_CALL DefineKey(int32_t handle, int32_t p1, int32_t p2, int32_t p3);
/* Data blocks: only the low 8 bits of p2 count, as a signed character. */
ZR_API int32_t ZR_CALL FindData(int32_t handle, uint32_t* byteCount, void** data, int32_t dataSize, int32_t p3,
                                int32_t p1, int32_t p2);
ZR_API int32_t ZR_CALL WriteData(int32_t handle, int32_t dataSize, const void* const* data, int32_t* p3Out, int32_t p1,
                                 int32_t p2);
ZR_API int32_t ZR_CALL IncSysFld(int32_t handle, int32_t p1, int32_t p2, int32_t p3, int32_t* value);
/* As the write and find calls: the record is copied back. */
ZR_API int32_t ZR_CALL IncFld(int32_t handle, int32_t p1, int32_t p2, int32_t p3, int32_t recordLength,
                              void** record);
/* The next identifier of a counter named by 1 to 30 characters. */
ZR_API int32_t ZR_CALL GetNextId(int32_t handle, const char* idName, int32_t* nextId);

/* ---- Relation groups ----------------------------------------------------- */

ZR_API int32_t ZR_CALL NewRelationGroup(int32_t handle, int32_t p1, int32_t p2);
ZR_API int32_t ZR_CALL AddRelationGroup(int32_t handle, int32_t p1, int32_t p2);
ZR_API int32_t ZR_CALL AddParent(int32_t handle, int32_t word1, int32_t word2, int32_t word3, int32_t word4,
                                 int32_t word5, int32_t word6, int32_t word7);
ZR_API int32_t ZR_CALL AddChild(int32_t handle, int32_t word1, int32_t word2, int32_t word3, int32_t word4,
                                int32_t word5, int32_t word6, int32_t word7);
ZR_API int32_t ZR_CALL SetRelationGroup(int32_t handle, int32_t p1, int32_t p2, int32_t p3);

/* ---- Transactions and locks ---------------------------------------------- */

/* The text with its terminator, then dataSize bytes of data. */
ZR_API int32_t ZR_CALL BeginTransaction(int32_t handle, const char* text, int32_t dataSize, const void* data);
ZR_API int32_t ZR_CALL AddToTransaction(int32_t handle, int32_t dataSize, const void* data);
ZR_API int32_t ZR_CALL EndTransaction(int32_t handle, int32_t p1);
ZR_API int32_t ZR_CALL LockRecords(int32_t handle, int32_t dataSize, const void* data);
ZR_API int32_t ZR_CALL UnlockRecords(int32_t handle);
ZR_API int32_t ZR_CALL isFalse(int32_t handle);
ZR_API int32_t ZR_CALL LockRecord(int32_t handle, int32_t p1, int32_t p2, int32_t p3);
ZR_API int32_t ZR_CALL UnlockRecord(int32_t handle, int32_t p1, int32_t p2, int32_t p3);
/* Who holds the lock, into a buffer of LockOwnerBufferSize bytes. */
ZR_API int32_t ZR_CALL WhoMadeLock(int32_t handle, int32_t p1, int32_t p2, int32_t p3, void* buffer);
ZR_API int32_t ZR_CALL GetRecLocks(int32_t handle, uint32_t* byteCount, void** list);

/* ---- Blobs --------------------------------------------------------------- *
 * The short forms send 13 as the first parameter word. */

ZR_API int32_t ZR_CALL FindBlobEx(int32_t handle, int32_t p1, int32_t p3, uint32_t* byteCount, void** block);
ZR_API int32_t ZR_CALL FindBlob(int32_t handle, int32_t p3, uint32_t* byteCount, void** block);
ZR_API int32_t ZR_CALL NewBlobEx(int32_t handle, int32_t p1, int32_t* p3Out, int32_t dataSize, const void* data);
ZR_API int32_t ZR_CALL NewBlob(int32_t handle, int32_t* p3Out, int32_t dataSize, const void* data);
ZR_API int32_t ZR_CALL DelBlobEx(int32_t handle, int32_t p1, int32_t p3);
ZR_API int32_t ZR_CALL DelBlob(int32_t handle, int32_t p3);
ZR_API int32_t ZR_CALL OpenBlob(int32_t handle, int32_t p1, const char* text);

/* Blob streams and files. CreateBlobStream sends *p2InOut and stores the
 * reply's second word there whatever the server's status. */
ZR_API int32_t ZR_CALL TruncateFile(int32_t handle, int32_t p1, int32_t p2);
ZR_API int32_t ZR_CALL CreateBlobStream(int32_t handle, int32_t p1, int32_t* p2InOut);
ZR_API int32_t ZR_CALL WriteBlobStream(int32_t handle, int32_t p1, int32_t dataSize, const void* data);
ZR_API int32_t ZR_CALL ReadBlobStream(int32_t handle, int32_t p1, uint32_t* byteCount, void** block);
ZR_API int32_t ZR_CALL CloseBlobStream(int32_t handle, int32_t p1, int32_t p2);
ZR_API int32_t ZR_CALL DestroyBlobStream(int32_t handle, int32_t p1);

/* ---- Database maintenance ------------------------------------------------ *
 * Texts travel whole, each with its terminator. */

/* Into a buffer of EngineStatisticBufferSize bytes; the third argument is not
 * used. Takes no lock: do not run it beside other calls on the same handle. */
ZR_API int32_t ZR_CALL EngineStatistic(int32_t handle, int32_t a, int32_t unused, void* buffer);
ZR_API int32_t ZR_CALL GetDbDescription(int32_t handle, int32_t a, void** block, uint32_t* size);
ZR_API int32_t ZR_CALL GetCompanyDataFile(int32_t handle, void** block, uint32_t* size);
ZR_API int32_t ZR_CALL ArchiveDb(int32_t handle);
ZR_API int32_t ZR_CALL RestoreArchive(int32_t handle, const char* text);
ZR_API int32_t ZR_CALL CreateDatabase(int32_t handle, const char* text1, const char* text2, const char* text3);
/* First removes every other client that logged in with this handle's login4
 * text (letter case aside), but for those whose status flag is set; when
 * this handle's login4 is empty, no one is removed. Then the drop. */
ZR_API int32_t ZR_CALL DropDatabase(int32_t handle, const char* name);
ZR_API int32_t ZR_CALL CreateTablespace(int32_t handle, const char* name);
ZR_API int32_t ZR_CALL Reindex(int32_t handle, int32_t a);
ZR_API int32_t ZR_CALL RestoreTimestamps(int32_t handle, const char* text1, const char* text2, const char* text3);
ZR_API int32_t ZR_CALL GetV3FileInfo(int32_t handle, const char* text1, const char* text2, int32_t* out1, int32_t* out2,
                                     int32_t* out3);
ZR_API int32_t ZR_CALL GetAllBinaryDescriptor(int32_t handle, const char* name, void** block, uint32_t* size);
/* A null or empty name sends the data alone, with -1 as the first word. */
ZR_API int32_t ZR_CALL Restructure(int32_t handle, const char* name, const void* data, int32_t size);
ZR_API int32_t ZR_CALL WriteDbLog(int32_t handle, int32_t a, int32_t b, const char* text1, const char* text2);

/* ---- Server parameters --------------------------------------------------- */

/* The value in a new block, without its length. */
ZR_API int32_t ZR_CALL GetServerParam(int32_t handle, const char* name, void** value);
ZR_API int32_t ZR_CALL SetServerParam(int32_t handle, const char* name, const char* value);

/* ---- SQL, cursors and bookmarks ------------------------------------------ */

ZR_API int32_t ZR_CALL SqlOperation(int32_t handle, const char* sql, int32_t a);
/* The result's text and data in two new blocks, the data's length in
 * *dataLength. A reply without a terminated text gives ResultBadLength. The
 * second and third arguments are not used. */
ZR_API int32_t ZR_CALL SqlGetResult(int32_t handle, int32_t unused1, int32_t unused2, void** data,
                                    int32_t* dataLength, char** text);
ZR_API int32_t ZR_CALL SqlGetResultText(int32_t handle, void** block);
ZR_API int32_t ZR_CALL CursorCreate(int32_t handle, int32_t a, int32_t b, int32_t c, int32_t* cursor);
ZR_API int32_t ZR_CALL CursorDrop(int32_t handle, int32_t cursor);
/* c travels in the dataLength word; the reply comes in a new block. */
ZR_API int32_t ZR_CALL CursorOperation(int32_t handle, int32_t a, int32_t b, int32_t c, void** block);
ZR_API int32_t ZR_CALL BookmarkCreate(int32_t handle, int32_t a, int32_t b, int32_t* bookmark);
ZR_API int32_t ZR_CALL BookmarkDrop(int32_t handle, int32_t bookmark);
ZR_API int32_t ZR_CALL BookmarkOperation(int32_t handle, int32_t a, int32_t b);

/* ---- Extension packages -------------------------------------------------- */

ZR_API int32_t ZR_CALL OpenExtPackage(int32_t handle, const char* package);
ZR_API int32_t ZR_CALL CloseExtPackage(int32_t handle, const char* package);
/* Sends *size input bytes; the output comes in a new block at *output with
 * its length in *size (null and 0 when the server sends none). Both are set
 * to null and 0 before the exchange, so they hold that on every failure after
 * the handle check, but one: when the output's block cannot be allocated
 * (ResultNoMemory), *size holds the output's length, as with every new
 * block. */
ZR_API int32_t ZR_CALL CallExtFnc(int32_t handle, const char* package, const char* function, const void* input,
                                  void** output, uint32_t* size);

/* ---- Events -------------------------------------------------------------- *
 * No request carries events, so GetEvents reports none. */

/* The caller's value of SetEventCookie is as wide as a pointer, so that a
 * 64-bit caller may pass one; it is not used. */
ZR_API int32_t ZR_CALL SetEventPtr(int32_t handle, void* unused);
ZR_API int32_t ZR_CALL SetEventCookie(int32_t handle, intptr_t unused);
ZR_API int32_t ZR_CALL GetEvents(int32_t handle, void** eventBlock, int32_t* byteCount);

/* ---- Result names -------------------------------------------------------- */

/* The name of a result code: the library's own, the development server's,
 * or for a failed socket call the Windows Sockets error; null for any other
 * value (a status of another server). Not an entry point: it is compiled
 * into the caller. */
static ZR_INLINE const char* ZrResultName(int32_t code) {
    switch (code) {
        case ResultOk: return "ResultOk";
        case ResultNoFreeHandle: return "ResultNoFreeHandle";
        case ResultBadHandle: return "ResultBadHandle";
        case ResultNotConnected: return "ResultNotConnected";
        case ResultNoMemory: return "ResultNoMemory";
        case ResultBadArgument: return "ResultBadArgument";
        case ResultBadLength: return "ResultBadLength";
        case ResultNotSupported: return "ResultNotSupported";
        case ResultVersionMismatch: return "ResultVersionMismatch";
        case ResultBadAddress: return "ResultBadAddress";
        case ResultNameTooLong: return "ResultNameTooLong";
        case ResultNameMissing: return "ResultNameMissing";
        case ResultBusy: return "ResultBusy";
        case ResultPeerClosed: return "ResultPeerClosed";
        case ServerUnknownOpcode: return "ServerUnknownOpcode";
        case ServerMalformed: return "ServerMalformed";
        case ServerTooLarge: return "ServerTooLarge";
        case ServerLoginFailed: return "ServerLoginFailed";
        case ServerNotLoggedIn: return "ServerNotLoggedIn";
        case ServerNotFound: return "ServerNotFound";
        case ServerExists: return "ServerExists";
        case ServerLocked: return "ServerLocked";
        case ServerDenied: return "ServerDenied";
        case ServerSqlError: return "ServerSqlError";
        case ServerNoTransaction: return "ServerNoTransaction";
        case ServerNoPackage: return "ServerNoPackage";
        case ServerStoreError: return "ServerStoreError";
        case ServerEndOfData: return "ServerEndOfData";
        case ServerNotOpen: return "ServerNotOpen";
        case ServerReplayMismatch: return "ServerReplayMismatch";
        /* Socket failures: -(Windows Sockets error + 10000). */
        case -20004: return "WSAEINTR";
        case -20013: return "WSAEACCES";
        case -20022: return "WSAEINVAL";
        case -20024: return "WSAEMFILE";
        case -20047: return "WSAEAFNOSUPPORT";
        case -20049: return "WSAEADDRNOTAVAIL";
        case -20050: return "WSAENETDOWN";
        case -20051: return "WSAENETUNREACH";
        case -20054: return "WSAECONNRESET";
        case -20055: return "WSAENOBUFS";
        case -20057: return "WSAENOTCONN";
        case -20058: return "WSAESHUTDOWN";
        case -20060: return "WSAETIMEDOUT";
        case -20061: return "WSAECONNREFUSED";
        case -20065: return "WSAEHOSTUNREACH";
        case -21001: return "WSAHOST_NOT_FOUND";
        case -21002: return "WSATRY_AGAIN";
        case -21003: return "WSANO_RECOVERY";
        case -21004: return "WSANO_DATA";
        default: return 0;
    }
}

#ifdef __cplusplus
}
#endif

#endif

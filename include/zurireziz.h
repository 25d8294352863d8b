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
 * and go back with FreePtr. Out-arguments are written only on success, except
 * where an entry point says otherwise. A null pointer where the library must
 * read or write gives ResultNoMemory before anything is sent.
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
 * another thread is using.
 */
#ifndef ZURIREZIZ_H
#define ZURIREZIZ_H

#include <stdint.h>

#if defined(_WIN32)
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
    ResultNoMemory = 10016,        /* no memory, no lock, or a null pointer */
    ResultBadLength = 10036,       /* malformed reply, or bad record size */
    ResultNotSupported = 10038,    /* entry point kept but not supported */
    ResultVersionMismatch = 10043, /* server version differs from the library's */
    ResultBadAddress = 10048,      /* address text cannot be split into host and port */
    ResultNameTooLong = 10049,
    ResultNameMissing = 10050,
    ResultBusy = 10054,            /* process-wide lock not obtained */
    ResultPeerClosed = -20053      /* server closed while a reply payload was arriving */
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

/* Handles, memory and version */

/* Takes the lowest free handle into *handle. */
ZR_API int32_t ZR_CALL CreateDbHandler(int32_t* handle);
/* Says goodbye to the server and frees the handle, whatever the goodbye
 * answers; returns the goodbye's result (ResultNotConnected if never
 * connected). */
ZR_API int32_t ZR_CALL FreeDbHandler(int32_t handle);
ZR_API int32_t ZR_CALL LogoffUser(int32_t handle);
/* Releases a block the library handed out. */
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

/* Connecting */

/* Connects the handle to "host", "host:port", "a.b.c.d[:port]" or a bare IPv6
 * address (default port 39421) and checks the server's version. A handle that
 * is connected already is left as it is and gets 0. */
ZR_API int32_t ZR_CALL Connect(int32_t handle, const char* address);

/* Blobs. The short forms send 13 as the first parameter word. */

ZR_API int32_t ZR_CALL FindBlobEx(int32_t handle, int32_t p1, int32_t p3, uint32_t* byteCount, void** block);
ZR_API int32_t ZR_CALL FindBlob(int32_t handle, int32_t p3, uint32_t* byteCount, void** block);
ZR_API int32_t ZR_CALL NewBlobEx(int32_t handle, int32_t p1, int32_t* p3Out, int32_t dataSize, const void* data);
ZR_API int32_t ZR_CALL NewBlob(int32_t handle, int32_t* p3Out, int32_t dataSize, const void* data);
ZR_API int32_t ZR_CALL DelBlobEx(int32_t handle, int32_t p1, int32_t p3);
ZR_API int32_t ZR_CALL DelBlob(int32_t handle, int32_t p3);
ZR_API int32_t ZR_CALL OpenBlob(int32_t handle, int32_t p1, const char* text);

/* Events. No request carries events, so GetEvents reports none. */

ZR_API int32_t ZR_CALL SetEventPtr(int32_t handle, void* unused);
ZR_API int32_t ZR_CALL SetEventCookie(int32_t handle, int32_t unused);
ZR_API int32_t ZR_CALL GetEvents(int32_t handle, void** eventBlock, int32_t* byteCount);

#ifdef __cplusplus
}
#endif

#endif

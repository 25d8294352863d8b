// Sockets and name resolution on POSIX systems. Failures are reported with the
// Windows Sockets error numbers, mapped from errno and the resolver's codes.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/socket_forms.h"

namespace zr::platform {

namespace {

// Kept per thread, so a failure on one thread cannot replace the reason another is about to read.
// A successful call does not clear it, so the value means something only right after a call that
// failed.
thread_local std::int32_t lastSocketError = 0;

struct ErrorPair {
    int native;
    std::int32_t windows;
};

// The library never shuts its own sending side, so on its sockets EPIPE only
// ever means that the connection broke: the "reset by peer" Windows reports.
constexpr ErrorPair kErrnoTable[] = {
    {EINTR, 10004},        {EBADF, 10009},        {EACCES, 10013},       {EFAULT, 10014},
    {EINVAL, 10022},       {EMFILE, 10024},       {ENFILE, 10024},       {EWOULDBLOCK, 10035},
    {EINPROGRESS, 10036},  {EALREADY, 10037},     {ENOTSOCK, 10038},     {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},     {EPROTOTYPE, 10041},   {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045}, {EPFNOSUPPORT, 10046}, {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},    {ENETUNREACH, 10051},
    {ENETRESET, 10052},    {ECONNABORTED, 10053}, {ECONNRESET, 10054},   {ENOBUFS, 10055},
    {ENOMEM, 10055},       {EISCONN, 10056},      {ENOTCONN, 10057},     {EPIPE, 10054},
    {ESHUTDOWN, 10058},    {ETOOMANYREFS, 10059}, {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},
    {ELOOP, 10062},        {ENAMETOOLONG, 10063}, {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},
};

// A failure the table does not name: the generic "system call failure".
constexpr std::int32_t kErrorSystemCallFailure = 10107;

// The table is scanned in order and the first match wins, so several errno values may share one
// result: EMFILE and ENFILE both give 10024. A value without an entry, 0 included, gives 10107.
std::int32_t FromErrno(int error) {
    for (const ErrorPair& pair : kErrnoTable) {
        if (pair.native == error) return pair.windows;
    }
    return kErrorSystemCallFailure;
}

std::int32_t FromResolver(int error) {
    switch (error) {
        case EAI_NONAME:
#ifdef EAI_NODATA
        // Not every system defines this name or the next one, hence the guards. Where they exist
        // they join EAI_NONAME: to the caller, a name without a usable address is a name not
        // found.
        case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
            return 11001;  // host not found
        case EAI_AGAIN:
            return 11002;  // try again
        case EAI_FAIL:
            return 11003;  // no recovery
        case EAI_FAMILY:
            return 10047;
        case EAI_SOCKTYPE:
            return 10044;
        case EAI_SERVICE:
            return 10109;  // type not found
        case EAI_MEMORY:
            return 8;  // not enough memory
        case EAI_BADFLAGS:
            return 10022;
        case EAI_SYSTEM:
            // Here the resolver leaves the real reason in errno, so this must run before another
            // system call can overwrite it.
            return FromErrno(errno);
        default:
            return kErrorSystemCallFailure;
    }
}

// Call this straight after the failing system call, while errno still belongs to it. The constant
// false lets callers write "call == 0 || Fail()", which records the reason only when the call
// failed.
bool Fail() {
    lastSocketError = FromErrno(errno);
    return false;
}

using forms::NativeFamily;
using forms::NativeOption;

SocketHandle Open(Family family) {
    // SOCK_CLOEXEC sets the flag in the same step that creates the descriptor, so a program
    // started by another thread at that moment cannot inherit the socket.
    const int native = ::socket(NativeFamily(family), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (native < 0) {
        Fail();
        return kInvalidSocket;
    }
    return static_cast<SocketHandle>(native);
}

bool SetOption(SocketHandle socket, SocketOption option, std::int32_t value) {
    int level = 0;
    int name = 0;
    if (!NativeOption(option, &level, &name)) {
        lastSocketError = kErrorInvalidArgument;
        return false;
    }
    const int native = value;
    return ::setsockopt(static_cast<int>(socket), level, name, &native, sizeof native) == 0 || Fail();
}

bool GetOption(SocketHandle socket, SocketOption option, std::int32_t* value) {
    int level = 0;
    int name = 0;
    if (!NativeOption(option, &level, &name)) {
        lastSocketError = kErrorInvalidArgument;
        return false;
    }
    int native = 0;
    socklen_t size = sizeof native;
    if (::getsockopt(static_cast<int>(socket), level, name, &native, &size) != 0) return Fail();
    // The answer must have filled the whole int. Any other width is refused as an invalid
    // argument, and *value keeps what it held.
    if (size != 4) {
        lastSocketError = kErrorInvalidArgument;
        return false;
    }
    *value = native;
    return true;
}

bool Connect(SocketHandle socket, const Endpoint& endpoint) {
    sockaddr_storage storage;
    const auto size = static_cast<socklen_t>(forms::SocketAddress(endpoint, &storage));
    int result;
    do {
        result = ::connect(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&storage), size);
    } while (result != 0 && errno == EINTR);
    return result == 0 || Fail();
}

long Send(SocketHandle socket, const Piece* pieces, int count) {
    iovec vectors[16];
    // The array holds 16 pieces, and those beyond it are not sent in this call. The result counts
    // only bytes really taken, so a caller compares it with its total and sends the rest again, as
    // after any short send.
    if (count > 16) count = 16;
    for (int i = 0; i < count; ++i) {
        vectors[i].iov_base = const_cast<void*>(pieces[i].data);
        vectors[i].iov_len = pieces[i].size;
    }
    msghdr message = {};
    message.msg_iov = vectors;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    ssize_t sent;
    do {
        // No SIGPIPE: a peer that has gone is a result code, not a signal.
        sent = ::sendmsg(static_cast<int>(socket), &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // On failure sent is -1, which is also what the caller gets; the reason waits in
    // lastSocketError.
    if (sent < 0) Fail();
    return static_cast<long>(sent);
}

long Receive(SocketHandle socket, void* buffer, std::size_t size) {
    ssize_t got;
    do {
        got = ::recv(static_cast<int>(socket), buffer, size, 0);
    } while (got < 0 && errno == EINTR);
    // Zero is not a failure: it means the peer has closed its side in order, or that size was 0.
    // No error is recorded for it.
    if (got < 0) Fail();
    return static_cast<long>(got);
}

// The shutdown comes first because it ends the connection itself and wakes a thread blocked in
// recv, while close only gives up this descriptor. Neither result is looked at, so lastSocketError
// keeps the reason of an earlier failure.
void Close(SocketHandle socket) {
    ::shutdown(static_cast<int>(socket), SHUT_RDWR);
    ::close(static_cast<int>(socket));
}

// *family is read as the wish and written as the answer, and only on success. An IPv4 result fills
// the first 4 of the 16 address bytes and leaves the other 12 as they were.
bool Resolve(const char* name, Family* family, std::uint8_t (*address)[16], bool numericOnly) {
    addrinfo hints = {};
    hints.ai_flags = numericOnly ? AI_NUMERICHOST : 0;
    hints.ai_family = NativeFamily(*family);
    // Without a socket type and protocol the resolver may list the same address several times,
    // once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    // getaddrinfo returns its own code instead of setting errno, so the mapping goes through
    // FromResolver and not through Fail.
    if (const int error = ::getaddrinfo(name, nullptr, &hints, &results)) {
        lastSocketError = FromResolver(error);
        return false;
    }
    // The address is copied out of the list here, so the list can be freed below whether or not a
    // result was found.
    const bool found = forms::TakeResolved(results, family, address);
    if (!found) lastSocketError = kErrorFamilyNotSupported;
    ::freeaddrinfo(results);
    return found;
}

// Filled by position: the functions must stand in the order of the members of SocketCalls.
constexpr SocketCalls kSystemSockets = {Open, SetOption, GetOption, Connect, Send, Receive, Close, Resolve};
SocketCalls liveSockets = kSystemSockets;

}  // namespace

// The reference is not const, so a caller can replace single calls for the whole process. The
// constant table next to it still holds the system's own calls, to forward to or to put back.
SocketCalls& Sockets() { return liveSockets; }
const SocketCalls& SystemSockets() { return kSystemSockets; }

std::int32_t LastSocketError() { return lastSocketError; }
void SetLastSocketError(std::int32_t error) { lastSocketError = error; }

}  // namespace zr::platform

// Sockets and name resolution on Windows Sockets 2.2.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/socket_forms.h"

namespace zr::platform {

namespace {

// Windows Sockets is started when the library is loaded, before any entry
// point can run, and cleaned up when it is unloaded. Without version 2 or
// later the library cannot work, and the process ends.
struct SocketStartup {
    SocketStartup() {
        WSADATA data;
        // The version is looked at only when WSAStartup succeeded, since otherwise data may not be
        // filled in.
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0 || LOBYTE(data.wVersion) < 2) EndProcess(-1);
    }
    ~SocketStartup() { WSACleanup(); }
    // A copy would call WSACleanup a second time for a single WSAStartup, so copying is ruled out.
    SocketStartup(const SocketStartup&) = delete;
    SocketStartup& operator=(const SocketStartup&) = delete;
};
const SocketStartup socketStartup;

bool Fail() { return false; }  // Windows Sockets keeps the reason itself

using forms::NativeFamily;
using forms::NativeOption;

SocketHandle Open(Family family) {
    const SOCKET native = ::socket(NativeFamily(family), SOCK_STREAM, IPPROTO_TCP);
    // SOCKET is unsigned, so a test for a negative value would never be true; the comparison with
    // INVALID_SOCKET is needed.
    return native == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(native);
}

bool SetOption(SocketHandle socket, SocketOption option, std::int32_t value) {
    int level = 0;
    int name = 0;
    if (!NativeOption(option, &level, &name)) {
        // No Windows Sockets call has been made on this path, so the reason has to be set by hand
        // for LastSocketError to find it.
        WSASetLastError(kErrorInvalidArgument);
        return false;
    }
    const int native = value;
    return ::setsockopt(static_cast<SOCKET>(socket), level, name, reinterpret_cast<const char*>(&native),
                        sizeof native) == 0 ||
           Fail();
}

bool GetOption(SocketHandle socket, SocketOption option, std::int32_t* value) {
    int level = 0;
    int name = 0;
    if (!NativeOption(option, &level, &name)) {
        WSASetLastError(kErrorInvalidArgument);
        return false;
    }
    int native = 0;
    int size = sizeof native;
    if (::getsockopt(static_cast<SOCKET>(socket), level, name, reinterpret_cast<char*>(&native), &size) != 0) {
        return Fail();
    }
    // An answer of another width is refused, and *value is left alone.
    if (size != 4) {
        WSASetLastError(kErrorInvalidArgument);
        return false;
    }
    *value = native;
    return true;
}

bool Connect(SocketHandle socket, const Endpoint& endpoint) {
    sockaddr_storage storage;
    const int size = forms::SocketAddress(endpoint, &storage);
    return ::connect(static_cast<SOCKET>(socket), reinterpret_cast<const sockaddr*>(&storage), size) == 0 || Fail();
}

long Send(SocketHandle socket, const Piece* pieces, int count) {
    WSABUF buffers[16];
    // Only the first 16 pieces fit. With 20 pieces the last four stay unsent, which the caller
    // sees from a result smaller than its total.
    if (count > 16) count = 16;
    for (int i = 0; i < count; ++i) {
        buffers[i].buf = static_cast<char*>(const_cast<void*>(pieces[i].data));
        buffers[i].len = static_cast<ULONG>(pieces[i].size);
    }
    DWORD sent = 0;
    // Without an overlapped structure or a completion routine the call finishes before it returns,
    // so sent is valid at once. The return value is only a status; the byte count comes through
    // sent.
    if (::WSASend(static_cast<SOCKET>(socket), buffers, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) != 0) {
        return -1;
    }
    return static_cast<long>(sent);
}

long Receive(SocketHandle socket, void* buffer, std::size_t size) {
    // recv takes an int, and a larger size would turn negative in the cast. A request of
    // 0x80000000 bytes is therefore cut to 0x7FFFFFFF; the caller gets fewer bytes, as it may from
    // any receive.
    const int request = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    const int got = ::recv(static_cast<SOCKET>(socket), static_cast<char*>(buffer), request, 0);
    return got == SOCKET_ERROR ? -1 : got;
}

// Shutting down both directions before closing ends the connection for calls still waiting on it.
// Failures of either step are not reported to the caller.
void Close(SocketHandle socket) {
    ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
    ::closesocket(static_cast<SOCKET>(socket));
}

bool Resolve(const char* name, Family* family, std::uint8_t (*address)[16], bool numericOnly) {
    ADDRINFOA hints = {};
    hints.ai_flags = numericOnly ? AI_NUMERICHOST : 0;
    hints.ai_family = NativeFamily(*family);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOA* results = nullptr;
    if (const int error = ::getaddrinfo(name, "", &hints, &results)) {
        // On Windows the resolver already returns Windows Sockets error numbers, so no mapping is
        // needed.
        WSASetLastError(error);
        return false;
    }
    // TakeResolved copies the address, so nothing points into the list once it is freed. It writes
    // *family and *address only when it finds a result.
    const bool found = forms::TakeResolved(results, family, address);
    if (!found) WSASetLastError(kErrorFamilyNotSupported);
    ::freeaddrinfo(results);
    return found;
}

// The entries are matched to the members of SocketCalls by position, so their order matters.
constexpr SocketCalls kSystemSockets = {Open, SetOption, GetOption, Connect, Send, Receive, Close, Resolve};
SocketCalls liveSockets = kSystemSockets;

}  // namespace

// Changes made through this reference affect every later user of the live table; kSystemSockets
// stays as it was.
SocketCalls& Sockets() { return liveSockets; }
const SocketCalls& SystemSockets() { return kSystemSockets; }

// Windows Sockets keeps this value per thread, so it must be read on the thread that failed,
// before its next socket call.
std::int32_t LastSocketError() { return WSAGetLastError(); }
void SetLastSocketError(std::int32_t error) { WSASetLastError(error); }

}  // namespace zr::platform

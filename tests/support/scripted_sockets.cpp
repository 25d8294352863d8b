/*
 * Puts its own functions into the library's table of socket calls. Each one records the call in
 * the live ScriptedSockets, applies the limits or errors set there, and hands the rest to the
 * system's call. The functions carry no object of their own, so they find it through one global
 * pointer, which the constructor sets and the destructor clears.
 */
#include "scripted_sockets.h"

#include <algorithm>

namespace zrtest {

namespace {

using namespace zr::platform;

// Just one object can be live at a time: a second would take over the recording, and its end would
// leave this null.
ScriptedSockets* current = nullptr;

SocketHandle Open(Family family) {
    ++current->opens;
    if (current->failOpen) {
        SetLastSocketError(10024);
        return kInvalidSocket;
    }
    return SystemSockets().open(family);
}

bool GetOption(SocketHandle socket, SocketOption option, std::int32_t* value) {
    if (!SystemSockets().getOption(socket, option, value)) return false;
    if (option == SocketOption::SendBuffer && current->sendBufferSize) *value = current->sendBufferSize;
    if (option == SocketOption::ReceiveBuffer && current->receiveBufferSize) *value = current->receiveBufferSize;
    return true;
}

bool Connect(SocketHandle socket, const Endpoint& endpoint) {
    current->connects.push_back(endpoint);
    return SystemSockets().connect(socket, endpoint);
}

long Send(SocketHandle socket, const Piece* pieces, int count) {
    std::size_t offered = 0;
    for (int i = 0; i < count; ++i) offered += pieces[i].size;
    current->sends.push_back(offered);
    // Tested before the general error case, because -1 is nonzero as well. Either way the offer is
    // already in sends, but nothing is added to sent.
    if (current->sendError == -1) return 0;
    if (current->sendError) {
        SetLastSocketError(current->sendError);
        return -1;
    }
    // Trims the pieces to the cap: with a cap of 10, pieces of 6 and 8 bytes go out as 6 and 4,
    // while sends records 14.
    std::vector<Piece> capped;
    std::size_t left = current->sendCap ? current->sendCap : offered;
    for (int i = 0; i < count && left > 0; ++i) {
        const std::size_t take = std::min(left, pieces[i].size);
        capped.push_back({pieces[i].data, take});
        left -= take;
    }
    const long taken = SystemSockets().send(socket, capped.data(), static_cast<int>(capped.size()));
    if (taken >= 0) current->sent.push_back(static_cast<std::size_t>(taken));
    return taken;
}

long Receive(SocketHandle socket, void* buffer, std::size_t size) {
    // Failed calls are not added to receives, so a receivesBeforeError of 2 lets two calls succeed
    // and fails each one after them.
    if (current->receiveError && current->receives.size() >= current->receivesBeforeError) {
        SetLastSocketError(current->receiveError);
        return -1;
    }
    if (current->receiveCap) size = std::min(size, current->receiveCap);
    const long got = SystemSockets().receive(socket, buffer, size);
    if (got >= 0) current->receives.push_back(static_cast<std::size_t>(got));
    return got;
}

void Close(SocketHandle socket) {
    ++current->closes;
    SystemSockets().close(socket);
}

}  // namespace

ScriptedSockets::ScriptedSockets() {
    current = this;
    SocketCalls& calls = Sockets();
    calls.open = Open;
    calls.getOption = GetOption;
    calls.connect = Connect;
    calls.send = Send;
    calls.receive = Receive;
    calls.close = Close;
}

ScriptedSockets::~ScriptedSockets() {
    // The table goes back first, so that no new call reaches the functions above once the pointer
    // is null.
    Sockets() = SystemSockets();
    current = nullptr;
}

}  // namespace zrtest

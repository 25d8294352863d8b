// Fuzz target: server address texts. The input, up to its first NUL, is the
// text a caller gives Connect. Splitting it must read nothing past its end
// and either refuse it or give a host within it and a port of at most
// 65535; connecting by it must reach the port the text names, or the default
// one. Names are resolved without any lookup: numeric addresses as the
// system reads them, other names to one fixed address.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/memory.h"
#include "fake_server.h"
#include "transport/address.h"
#include "transport/connection.h"
#include "zurireziz.h"

namespace {

[[noreturn]] void Breach(const std::string& text, const char* what) {
    std::fprintf(stderr, "address \"%s\": %s\n", text.c_str(), what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zrfuzz::Install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The text in a block of its own size, so that reading past its NUL shows.
    char* text = static_cast<char*>(std::malloc(size + 1));
    std::memcpy(text, data, size);
    text[size] = '\0';
    const std::string shown(text);
    const long live = zr::LiveAllocations();

    std::uint16_t port = 0;
    bool hasPort = false;
    {
        zr::Address address;
        const std::int32_t split = zr::SplitAddress(text, &address);
        if (split != ResultOk && split != ResultBadAddress) Breach(shown, "neither split nor refused");
        if (split == ResultOk) {
            if (!address.host || std::strlen(address.host) > shown.size()) Breach(shown, "a host longer than the text");
            if (!std::strstr(text, address.host)) Breach(shown, "a host that is not part of the text");
            if (!address.hasPort && address.port != 0) Breach(shown, "a port without a port text");
            if (!address.hasPort && std::strchr(text, ':') == nullptr && shown != address.host) {
                Breach(shown, "a text without a colon is not taken whole");
            }
            port = address.port;
            hasPort = address.hasPort;
        }
    }

    // Connecting by the text: to the port it names, or to the default one.
    zr::Connection* connection = zr::Connection::Create();
    if (!connection) std::abort();
    zrfuzz::Server().Start(nullptr, 0);
    zrfuzz::Server().prelude = {zrfuzz::GoodHandshake()};
    const std::int32_t opened = connection->Open(text);
    if (opened == ResultOk) {
        if (zrfuzz::Server().connects.size() != 1) Breach(shown, "connected without one connect");
        const std::uint16_t reached = zrfuzz::Server().connects[0].port;
        if (reached != (hasPort ? port : zr::kDefaultPort)) Breach(shown, "connected to another port");
    }
    zr::Connection::Destroy(connection);

    std::free(text);
    if (zr::LiveAllocations() != live) Breach(shown, "a block was left behind");
    return 0;
}

// A session that uses every family of entry points, one line per call with
// its result and what it handed back, so that two runs can be compared:
//
//   proxy_session ADDRESS [altered]
//
// "altered" sends one request word otherwise (FindRec's p2), for the capture
// comparison to find. The password comes from ZURIREZIZ_PASSWORD.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zurireziz.h"

namespace {

void Put(char (&field)[32], const char* text) { std::snprintf(field, sizeof field, "%s", text); }

void Show(const char* call, std::int32_t result, const std::string& out = "") {
    const char* name = ZrResultName(result);
    std::printf("%s %d %s%s%s\n", call, result, name ? name : "?", out.empty() ? "" : " ", out.c_str());
}

std::string Bytes(const void* data, std::size_t size) {
    std::string out = "\"";
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size && p; ++i) out += p[i] >= 0x20 && p[i] < 0x7f ? static_cast<char>(p[i]) : '.';
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: proxy_session ADDRESS [altered]\n");
        return 2;
    }
    const bool altered = argc > 2 && std::strcmp(argv[2], "altered") == 0;
    const char* password = std::getenv("ZURIREZIZ_PASSWORD");
    std::int32_t h = -1;
    Show("CreateDbHandler", CreateDbHandler(&h));
    UserParams block = {};
    block.size = sizeof block;
    block.version = 4;
    Put(block.login1, "e2e");
    Put(block.login2, "proxy_session");
    Put(block.login3, password ? password : "");
    Put(block.login4, "proxy");
    Put(block.serverAddress, argv[1]);
    Show("InitUserEx", InitUserEx(h, &block));
    Show("GetMaxuser", GetMaxuser(h) > 0 ? 0 : -1);
    std::int32_t now = 0;
    Show("GetServerTime", GetServerTime(h, &now));

    // Records: a database, a record stored, found, counted, a split read.
    Show("OpenDbExA", OpenDbExA(h, 1, "proxydb", 1));
    char record[16] = "key00001value-1";
    void* buffer = record;
    Show("NewRec", NewRec(h, 1, 0, 15, &buffer));
    char found[16] = "key00001";
    buffer = found;
    Show("FindRec", FindRec(h, 1, altered ? 1 : 0, 15, &buffer), Bytes(found, 15));
    std::int32_t count = -1;
    Show("GetCount", GetCount(h, 1, 0, &count), std::to_string(count));
    char key[8];
    std::memcpy(key, "key00001", 8);
    std::int32_t restLength = 0;
    void* rest = nullptr;
    const std::int32_t split = FindRecEx(h, 1, 0, 8, key, &restLength, &rest);
    Show("FindRecEx", split, Bytes(rest, split == 0 ? static_cast<std::size_t>(restLength) : 0));
    if (rest) FreePtr(rest);
    std::int32_t id = 0;
    Show("GetNextId", GetNextId(h, "proxyid", &id), std::to_string(id));

    // Relations, transactions, locks.
    Show("BeginTransaction", BeginTransaction(h, "t", 0, nullptr));
    Show("EndTransaction", EndTransaction(h, 0));
    Show("LockRecord", LockRecord(h, 1, 0, 1));
    Show("UnlockRecord", UnlockRecord(h, 1, 0, 1));
    Show("NewRelationGroup", NewRelationGroup(h, 1, 0));

    // Blobs.
    // Large enough that a proxy without a capture moves its middle in the kernel.
    std::string blob(3000000, '\0');
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 131 + i / 7919);
    std::int32_t number = 0;
    Show("NewBlobEx", NewBlobEx(h, 13, &number, static_cast<std::int32_t>(blob.size()), blob.data()),
         std::to_string(number));
    std::uint32_t size = 0;
    void* back = nullptr;
    const std::int32_t got = FindBlobEx(h, 13, number, &size, &back);
    Show("FindBlobEx", got, std::to_string(size) + (back && std::memcmp(back, blob.data(), blob.size()) == 0 ? " same" : " changed"));
    if (back) FreePtr(back);

    // Administration: parameters, SQL, services, a package that is not there.
    Show("SetServerParam", SetServerParam(h, "app.proxy", "on"));
    void* value = nullptr;
    const std::int32_t param = GetServerParam(h, "app.proxy", &value);
    Show("GetServerParam", param, param == 0 ? Bytes(value, std::strlen(static_cast<char*>(value))) : "");
    if (value) FreePtr(value);
    Show("SqlOperation", SqlOperation(h, "CREATE TABLE proxy_t(a)", 0));
    Show("SqlOperation", SqlOperation(h, "SELECT nothing FROM nowhere", 0));
    void* names = nullptr;
    std::uint32_t namesSize = 0;
    std::int32_t namesCount = 0;
    Show("GetServiceNames", GetServiceNames(h, &names, &namesSize, &namesCount), std::to_string(namesCount));
    if (names) FreePtr(names);
    Show("OpenExtPackage", OpenExtPackage(h, "nosuchpackage"));

    // Events.
    void* events = nullptr;
    std::int32_t eventBytes = -1;
    Show("GetEvents", GetEvents(h, &events, &eventBytes), std::to_string(eventBytes));
    if (events) FreePtr(events);

    Show("FreeDbHandler", FreeDbHandler(h));
    return 0;
}

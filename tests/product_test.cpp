// The built library as a program loads it: its export table, its version
// stamp, and a full round trip through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "fixtures.h"
#include "zurireziz.h"

// Checks the built library from outside, by its binary form and by its public calls. The rows of
// export_table.inc drive the name checks on both platforms; on Windows the tests also walk the
// headers of the mapped DLL and load copies of it, whose entry points they fetch by exported name.
// The network tests script StandInServer by opcode before the call that consumes the reply, then
// compare what came back or what was sent. Tests that need untouched library state run inside
// ZR_IN_FRESH_PROCESS.
extern "C" int ZrCHeaderSizes(void);
extern "C" int32_t(ZR_CALL* const zrCFreePtr)(void*);

namespace {

using namespace zrtest;

TEST(Product, TheHeaderServesCallersInC) {
    EXPECT_EQ(ZrCHeaderSizes(), 16 + 251 + 377);
    // A null block needs neither server nor handle, yet shows that a call through the C pointer
    // arrives and brings its result back.
    EXPECT_EQ(zrCFreePtr(nullptr), ResultNoMemory);
}

// One row of the expected export table. Only the Windows tests use the ordinal and the argument
// bytes; elsewhere the name alone counts.
struct ExportEntry {
    const char* name;
    int ordinal;
    // The total size of the arguments on 32-bit Windows, where FindBlobEx with five 4-byte
    // arguments needs 20 and is exported as _FindBlobEx@20.
    int argumentBytes;
};

// The included rows must follow the field order of ExportEntry. A new entry point needs a row
// there, or the Windows comparison of the two name sets fails.
const ExportEntry kExports[] = {
#include "export_table.inc"
};

#ifdef _WIN32

// The name an entry point is exported under: decorated as stdcall on 32-bit
// Windows (_FreePtr@4), plain on 64-bit Windows, which has no decoration.
std::string ExportedName(const ExportEntry& entry) {
#ifdef _WIN64
    return entry.name;
#else
    return "_" + std::string(entry.name) + "@" + std::to_string(entry.argumentBytes);
#endif
}

std::string ExportedName(const char* name) {
    for (const ExportEntry& entry : kExports) {
        if (std::string(entry.name) == name) return ExportedName(entry);
    }
    // A name without a row comes back undecorated; if the DLL does not export it so,
    // GetProcAddress gives null and the caller's ASSERT_TRUE stops the test.
    return name;
}

// The handle adds no reference, so it must not be passed to FreeLibrary. The lookup goes by base
// name, which the copies in ReadsItsVersionUnderAnyPath share, so that test asks for the linked
// file before it loads them.
HMODULE Library() { return ::GetModuleHandleA("zurireziz.dll"); }

// Turns an address relative to the module's base into a pointer. This holds only for an image
// mapped by the loader; in the file on disk the sections lie at other offsets.
template <class T>
const T* At(HMODULE module, DWORD rva) {
    return reinterpret_cast<const T*>(reinterpret_cast<const std::uint8_t*>(module) + rva);
}

// The DOS header at the base holds the offset of the NT headers. IMAGE_NT_HEADERS takes the layout
// of this program's pointer size, which a DLL loaded into it shares.
const IMAGE_NT_HEADERS* Headers(HMODULE module) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    return At<IMAGE_NT_HEADERS>(module, static_cast<DWORD>(dos->e_lfanew));
}

// The DLL is built for the pointer size of the program that loads it.
TEST(Product, IsBuiltForTheCallersMachine) {
    const WORD machine = sizeof(void*) == 8 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;
    EXPECT_EQ(Headers(Library())->FileHeader.Machine, machine);
}

TEST(Product, ExportsEachEntryPointByItsNameAtItsOrdinalAndNothingElse) {
    HMODULE module = Library();
    ASSERT_NE(module, nullptr);
    const IMAGE_DATA_DIRECTORY& directory = Headers(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const auto* exports = At<IMAGE_EXPORT_DIRECTORY>(module, directory.VirtualAddress);
    EXPECT_STREQ(At<char>(module, exports->Name), "zurireziz.dll");

    std::set<std::string> expected;
    for (const ExportEntry& entry : kExports) {
        const std::string decorated = ExportedName(entry);
        expected.insert(decorated);
        FARPROC byName = ::GetProcAddress(module, decorated.c_str());
        // MAKEINTRESOURCEA packs the number into the low word of the pointer, which makes
        // GetProcAddress search by ordinal instead of by text.
        FARPROC byOrdinal = ::GetProcAddress(module, MAKEINTRESOURCEA(entry.ordinal));
        // Checked apart from the comparison below, which two null results would also pass.
        EXPECT_NE(byName, nullptr) << decorated;
        EXPECT_EQ(byName, byOrdinal) << decorated << " at " << entry.ordinal;
    }
    std::set<std::string> actual;
    const auto* names = At<DWORD>(module, exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) actual.insert(At<char>(module, names[i]));
    EXPECT_EQ(actual, expected);
    // Every exported address has a name: no entry by ordinal alone.
    const auto* functions = At<DWORD>(module, exports->AddressOfFunctions);
    DWORD live = 0;
    // Gaps between ordinals leave zero slots in this array: ordinals 1, 2 and 5 would take five
    // slots with three live ones, so only nonzero slots are counted.
    for (DWORD i = 0; i < exports->NumberOfFunctions; ++i) live += functions[i] != 0;
    EXPECT_EQ(live, exports->NumberOfNames);
}

TEST(Product, NeedsOnlySystemLibraries) {
    HMODULE module = Library();
    const IMAGE_DATA_DIRECTORY& directory = Headers(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    std::set<std::string> imported;
    // The descriptor array carries no count; an entry with a zero Name ends it.
    for (const auto* entry = At<IMAGE_IMPORT_DESCRIPTOR>(module, directory.VirtualAddress); entry->Name; ++entry) {
        std::string name = At<char>(module, entry->Name);
        // DLL names ignore case on Windows and may be stored either way, so they are lowered
        // before the lookup. The unsigned char keeps negative values away from tolower.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        imported.insert(name);
    }
    const std::set<std::string> system = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll", "version.dll"};
    for (const std::string& name : imported) EXPECT_TRUE(system.count(name)) << name;
}

// The statically linked runtime gives the DLL a TLS directory, for which the
// loader refuses to turn thread notifications off; the DLL's entry point
// asks all the same and does nothing with them.
TEST(Product, CarriesStaticThreadStorageSoThreadNotificationsStayOn) {
    HMODULE module = Library();
    EXPECT_NE(Headers(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS].VirtualAddress, 0u);
    EXPECT_FALSE(::DisableThreadLibraryCalls(module));
}

// A copy of the DLL, loaded beside the one the program links, keeps the large
// block released after its last handle, and FreeLibrary gives it back to the
// system: its pages are no longer committed.
TEST(Product, UnloadingGivesBackTheKeptBlock) {
    char linked[MAX_PATH];
    ASSERT_GT(::GetModuleFileNameA(Library(), linked, sizeof linked), 0u);
    char folder[MAX_PATH];
    ASSERT_GT(::GetTempPathA(sizeof folder, folder), 0u);
    // The process id keeps runs at the same time apart. GetTempPathA already ends its result with
    // a backslash.
    const std::string copyFolder = std::string(folder) + "zr-unload-" + std::to_string(::GetCurrentProcessId());
    const std::string copyFile = copyFolder + "\\zurireziz-copy.dll";
    ::CreateDirectoryA(copyFolder.c_str(), nullptr);
    ASSERT_TRUE(::CopyFileA(linked, copyFile.c_str(), FALSE));
    HMODULE copy = ::LoadLibraryA(copyFile.c_str());
    ASSERT_NE(copy, nullptr);
    // If this were the linked module again, FreeLibrary would only drop a reference and the
    // library would stay loaded.
    ASSERT_NE(copy, Library());
    const auto entry = [copy](const char* name) {
        return reinterpret_cast<void*>(::GetProcAddress(copy, ExportedName(name).c_str()));
    };
    const auto create = reinterpret_cast<decltype(&CreateDbHandler)>(entry("CreateDbHandler"));
    const auto connect = reinterpret_cast<decltype(&Connect)>(entry("Connect"));
    const auto findBlob = reinterpret_cast<decltype(&FindBlob)>(entry("FindBlob"));
    const auto freeHandle = reinterpret_cast<decltype(&FreeDbHandler)>(entry("FreeDbHandler"));
    const auto freePtr = reinterpret_cast<decltype(&FreePtr)>(entry("FreePtr"));
    ASSERT_TRUE(create && connect && findBlob && freeHandle && freePtr);

    StandInServer server;
    ScriptedReply blob;
    blob.payload = Bytes(48u << 20, 0x5A);
    server.Script(44, blob);
    std::int32_t handle = -1;
    ASSERT_EQ(create(&handle), 0);
    ASSERT_EQ(connect(handle, server.Address().c_str()), 0);
    std::uint32_t size = 0;
    void* block = nullptr;
    ASSERT_EQ(findBlob(handle, 7, &size, &block), 0);
    ASSERT_EQ(size, 48u << 20);
    // The handle goes before the block on purpose: releasing them the other way round would not
    // reach the case under test.
    EXPECT_EQ(freeHandle(handle), 0);
    EXPECT_EQ(freePtr(block), 0);  // kept: no handle is left to give it back
    // Asks the system about the page without touching it, so it can still be called on the block's
    // address after the unload.
    const auto committed = [](const void* address) {
        MEMORY_BASIC_INFORMATION region;
        return ::VirtualQuery(address, &region, sizeof region) != 0 && region.State == MEM_COMMIT;
    };
    // Shows that FreePtr left the memory in place, so that the change seen below comes from the
    // unload.
    EXPECT_TRUE(committed(block));
    ASSERT_TRUE(::FreeLibrary(copy));
    EXPECT_FALSE(committed(block));
    ::DeleteFileA(copyFile.c_str());
    ::RemoveDirectoryA(copyFolder.c_str());
}

// A copy of the DLL in a folder whose name lies outside the ANSI code page,
// and one whose path is longer than MAX_PATH: each reads its own version and
// connects.
TEST(Product, ReadsItsVersionUnderAnyPath) {
    wchar_t linked[MAX_PATH];
    ASSERT_GT(::GetModuleFileNameW(Library(), linked, MAX_PATH), 0u);
    wchar_t temp[MAX_PATH];
    ASSERT_GT(::GetTempPathW(MAX_PATH, temp), 0u);
    const std::wstring base = std::wstring(L"\\\\?\\") + temp + L"zr-path-" + std::to_wstring(::GetCurrentProcessId());
    const std::wstring segment(100, L'n');
    // CreateDirectoryW makes one level at a time, so each list runs from parent to child. Three
    // segments of 100 with their separators add 303 characters to the base, past the 260 of
    // MAX_PATH.
    const std::vector<std::wstring> folders[] = {
        {base, base + L"\\\u263A\u4E2D\u0436"},
        {base, base + L"\\" + segment, base + L"\\" + segment + L"\\" + segment,
         base + L"\\" + segment + L"\\" + segment + L"\\" + segment},
    };
    StandInServer server;
    for (const std::vector<std::wstring>& levels : folders) {
        for (const std::wstring& level : levels) ::CreateDirectoryW(level.c_str(), nullptr);
        const std::wstring file = levels.back() + L"\\zurireziz.dll";
        ASSERT_TRUE(::CopyFileW(linked, file.c_str(), FALSE));
        HMODULE copy = ::LoadLibraryW(file.c_str());
        ASSERT_NE(copy, nullptr) << file.size();
        const auto entry = [copy](const char* name) {
            return reinterpret_cast<void*>(::GetProcAddress(copy, ExportedName(name).c_str()));
        };
        const auto create = reinterpret_cast<decltype(&CreateDbHandler)>(entry("CreateDbHandler"));
        const auto version = reinterpret_cast<decltype(&GetVelaVersion)>(entry("GetVelaVersion"));
        const auto connect = reinterpret_cast<decltype(&Connect)>(entry("Connect"));
        const auto freeHandle = reinterpret_cast<decltype(&FreeDbHandler)>(entry("FreeDbHandler"));
        ASSERT_TRUE(create && version && connect && freeHandle);
        // The handle comes first because the version cannot be read before one has been created.
        std::int32_t handle = -1;
        ASSERT_EQ(create(&handle), 0);
        std::int32_t available = 0;
        VersionRecord record = {};
        EXPECT_EQ(version(&available, 16, &record), 0) << file.size();
        EXPECT_EQ(record.build, 6);
        EXPECT_EQ(record.revision, 430);
        EXPECT_EQ(connect(handle, server.Address().c_str()), 0) << file.size();
        EXPECT_EQ(freeHandle(handle), 0);
        // Windows does not delete the file of a loaded DLL, so the copy is unloaded before the
        // clean-up.
        ASSERT_TRUE(::FreeLibrary(copy));
        ::DeleteFileW(file.c_str());
        // Goes from child to parent, since RemoveDirectoryW takes only empty folders. The base
        // goes too, and the next list creates it again.
        for (auto level = levels.rbegin(); level != levels.rend(); ++level) ::RemoveDirectoryW(level->c_str());
    }
}

#else

TEST(Product, ExportsEachEntryPointByItsPlainName) {
    Dl_info info;
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&FreePtr), &info), 0);
    // RTLD_NOLOAD yields a handle only if the file is already loaded, so the names are looked up
    // in the library this program links. It still adds a reference, which dlclose drops.
    void* library = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    for (const ExportEntry& entry : kExports) EXPECT_NE(::dlsym(library, entry.name), nullptr) << entry.name;
    ::dlclose(library);
}

#endif

// The first read must come before any CreateDbHandler in its process and fails with
// ResultBadLength although the length is right; after a handle exists the same library gives its
// version.
TEST(Product, CarriesItsFileVersionReadableFromTheFirstHandleOn) {
    ZR_IN_FRESH_PROCESS({
        std::int32_t available = 0;
        VersionRecord version = {};
        EXPECT_EQ(GetVelaVersion(&available, 16, &version), ResultBadLength);
        std::int32_t handle = -1;
        ASSERT_EQ(CreateDbHandler(&handle), 0);
        ExpectLibraryVersion();
        EXPECT_EQ(FreeDbHandler(handle), ResultNotConnected);
    });
}

TEST(Product, AnEmptyHostNamesNoServer) {
    // Some resolvers take an empty name for this machine: the library must
    // not connect to whatever listens here, and send it a login.
    StandInServer server;
    const std::string port = std::to_string(server.Port());
    std::int32_t handle = -1;
    ASSERT_EQ(CreateDbHandler(&handle), 0);
    for (const std::string& text : {std::string(), ":" + port, "[]:" + port}) {
        EXPECT_EQ(Connect(handle, text.c_str()), ResultBadAddress) << text;
        UserParams block = {};
        block.size = sizeof block;
        block.version = 4;
        // The extra byte copies the terminating null.
        std::memcpy(block.serverAddress, text.c_str(), text.size() + 1);
        std::memcpy(block.login3, "secret", 7);
        // The login block carries an address of its own, so it must be refused here as well as in
        // Connect.
        EXPECT_EQ(InitUserEx(handle, &block), ResultBadAddress) << text;
    }
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_EQ(FreeDbHandler(handle), ResultNotConnected);
}

TEST(Product, A64MiBBlobRoundTrip) {
    StandInServer server;
    ConnectedHandle connected(server);
    const Bytes blob = Pattern(64u << 20, 3);
    std::int32_t p3 = 0;
    ScriptedReply created;
    created.param3 = 31;
    server.Script(45, created);
    // The id scripted as param3 of the reply, 31, must come back through p3.
    ASSERT_EQ(NewBlob(connected.handle, &p3, static_cast<std::int32_t>(blob.size()), blob.data()), 0);
    EXPECT_EQ(p3, 31);
    const std::vector<Bytes> requests = server.RequestsWithOpcode(45);
    // The whole blob travels in a single request, with its 67108864 bytes announced in the last
    // header field.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], connected.session.Request({45, 13, 0, 0, static_cast<std::int32_t>(blob.size())}, blob));

    ScriptedReply found;
    found.payload = blob;
    server.Script(44, found);
    std::uint32_t count = 0;
    void* block = nullptr;
    ASSERT_EQ(FindBlob(connected.handle, 31, &count, &block), 0);
    ASSERT_EQ(count, blob.size());
    EXPECT_EQ(std::memcmp(block, blob.data(), blob.size()), 0);
    EXPECT_EQ(FreePtr(block), 0);
    EXPECT_EQ(FreeDbHandler(connected.handle), 0);
    // The number no longer names a live handle, so the fixture must not keep it.
    connected.handle = -1;
}

// Takes the path without an explicit handle: RemoteParams supplies the address, InitUser logs in,
// and the later calls use handle 0. The login block is read back 56 bytes into the recorded
// request, and FindRec overwrites the caller's record with the scripted reply.
TEST(Product, ALoginAndARecordThroughTheBuiltLibrary) {
    ZR_IN_FRESH_PROCESS({
        StandInServer server;
        ASSERT_EQ(RemoteParams("init_ex", server.Address().c_str(), 0, 0, 0), 0);
        ASSERT_EQ(InitUser("user", "pw", "app", "group"), 0);
        const std::vector<Bytes> logins = server.RequestsWithOpcode(60);
        ASSERT_EQ(logins.size(), 1u);
        UserParams sent;
        std::memcpy(&sent, logins[0].data() + 56, sizeof sent);
        EXPECT_STREQ(sent.login1, "user");
        EXPECT_STREQ(sent.serverAddress, server.Address().c_str());

        ScriptedReply found;
        found.payload = Pattern(6, 40);
        server.Script(4, found);
        Bytes record = Pattern(6);
        void* buffer = record.data();
        ASSERT_EQ(FindRec(0, 1, 2, 6, &buffer), 0);
        EXPECT_EQ(record, Pattern(6, 40));
        EXPECT_EQ(OpenDb(0, 25), ResultBadArgument);
        EXPECT_EQ(FreeDbHandler(0), 0);
    });
}

}  // namespace

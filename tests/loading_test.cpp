// The shared library as programs load it on Linux: by any name, from any
// folder, next to a program that defines functions of the library's names,
// and unloaded again. Each test loads a copy of the built library of its own,
// so each starts from a freshly loaded library.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "stand_in_server.h"
#include "zurireziz.h"

namespace fs = std::filesystem;
using namespace zrtest;

// This program carries a version stamp of its own, 1.2.3.4 (see
// tests/CMakeLists.txt), so that a library reading the program's file in
// place of its own would show it.

// A program may define functions of the library's names; the library's own
// calls between its entry points must not come here.
namespace {
int hostCalls = 0;
}  // namespace

extern "C" {
ZR_API int32_t FindBlobEx(int32_t, int32_t, int32_t, uint32_t*, void**) { return ++hostCalls, 1001; }
ZR_API int32_t NewBlobEx(int32_t, int32_t, int32_t*, int32_t, const void*) { return ++hostCalls, 1002; }
ZR_API int32_t DelBlobEx(int32_t, int32_t, int32_t) { return ++hostCalls, 1003; }
ZR_API int32_t FreeDbHandler(int32_t) { return ++hostCalls, 1004; }
}

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// The shared fixtures call the library's entry points, which this program
// reaches only through the copies it loads, so it keeps its one helper here.
ScriptedReply WithPayload(Bytes payload) {
    ScriptedReply reply;
    reply.payload = std::move(payload);
    return reply;
}

// A folder of the test's own, removed at the end.
class Folder {
public:
    Folder() {
        char pattern[] = "/tmp/zr-loading-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// A copy of the built library, loaded from path as the loader is given it.
class Library {
public:
    Library(const fs::path& file, const char* loadName) {
        fs::create_directories(file.parent_path());
        fs::copy_file(ZR_LIBRARY_FILE, file, fs::copy_options::overwrite_existing);
        module_ = ::dlopen(loadName, RTLD_NOW | RTLD_LOCAL);
    }
    ~Library() {
        if (!module_) return;
        for (std::int32_t handle : handles_) Entry<decltype(FreeDbHandler)>("FreeDbHandler")(handle);
        ::dlclose(module_);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool Loaded() const { return module_ != nullptr; }

    template <class Function>
    Function* Entry(const char* name) const {
        return reinterpret_cast<Function*>(::dlsym(module_, name));
    }

    // The version the library reads from its own file, or the failed result.
    std::string Version() const {
        std::int32_t available = 0;
        VersionRecord version = {};
        const std::int32_t result =
            Entry<decltype(GetVelaVersion)>("GetVelaVersion")(&available, sizeof version, &version);
        if (result != 0) return "error " + std::to_string(result);
        return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
               std::to_string(version.build) + "." + std::to_string(version.revision);
    }

    std::int32_t NewHandle() {
        std::int32_t handle = -1;
        EXPECT_EQ(Entry<decltype(CreateDbHandler)>("CreateDbHandler")(&handle), 0);
        handles_.push_back(handle);  // freed, if still there, before the library goes
        return handle;
    }

    std::int32_t Connect(std::int32_t handle, const StandInServer& server) const {
        return Entry<decltype(::Connect)>("Connect")(handle, server.Address().c_str());
    }

    void Unload() {
        ASSERT_EQ(::dlclose(module_), 0);
        module_ = nullptr;
    }

private:
    void* module_ = nullptr;
    std::vector<std::int32_t> handles_;
};

// A copy of the library loaded by its full path, in a folder of the test's own.
class Loading : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(library.Loaded()) << ::dlerror(); }

    Folder folder;
    StandInServer server;
    const fs::path file = folder.Path() / "libzurireziz.so";
    Library library{file, file.c_str()};
};

// Loaded by a relative name, the library still finds its own file once the
// program has moved to another folder, as daemons do before their first
// handle; and it finds it in folders whose names are long or odd.
TEST_F(Loading, FindsItsOwnFileWhateverTheNameAndTheCurrentFolder) {
    const fs::path before = fs::current_path();
    {
        fs::create_directories(folder.Path() / "relative");
        fs::current_path(folder.Path() / "relative");
        Library relative(folder.Path() / "relative" / "libzurireziz.so", "./libzurireziz.so");
        ASSERT_TRUE(relative.Loaded()) << ::dlerror();
        fs::current_path("/");
        const std::int32_t handle = relative.NewHandle();
        EXPECT_EQ(relative.Version(), "6.6.6.430");
        EXPECT_EQ(relative.Connect(handle, server), 0);
        fs::current_path(before);
    }
    const std::string longName(100, 'n');
    const fs::path odd[] = {
        folder.Path() / longName / longName / longName / "libzurireziz.so",  // over 300 characters
        folder.Path() / "a name with spaces\nand a line break" / "libzurireziz.so",
    };
    for (const fs::path& path : odd) {
        Library copy(path, path.c_str());
        ASSERT_TRUE(copy.Loaded()) << ::dlerror();
        const std::int32_t handle = copy.NewHandle();
        EXPECT_EQ(copy.Version(), "6.6.6.430") << path;
        EXPECT_EQ(copy.Connect(handle, server), 0) << path;
    }
}

// The version comes from the loaded code itself: a library whose file has
// gone, or been replaced the way a package upgrade does it (the new file
// written beside it and renamed over it, here at the same version), keeps
// its version and connects; no other file (this program's, 1.2.3.4) is read
// in its place.
TEST_F(Loading, ALibraryWhoseFileIsGoneOrReplacedKeepsItsVersion) {
    fs::remove(file);
    const std::int32_t handle = library.NewHandle();
    EXPECT_EQ(library.Version(), "6.6.6.430");
    EXPECT_EQ(library.Connect(handle, server), 0);

    const fs::path upgraded = folder.Path() / "upgraded" / "libzurireziz.so.6";
    Library running(upgraded, upgraded.c_str());
    ASSERT_TRUE(running.Loaded()) << ::dlerror();
    fs::copy_file(ZR_LIBRARY_FILE, upgraded.string() + ".dpkg-new");
    fs::rename(upgraded.string() + ".dpkg-new", upgraded);
    const std::int32_t first = running.NewHandle();
    EXPECT_EQ(running.Connect(first, server), 0);
    EXPECT_EQ(running.Version(), "6.6.6.430");
}

// The short forms call their long forms inside the library, never the
// program's functions of the same names.
TEST_F(Loading, TheLibrarysOwnCallsStayInsideIt) {
    hostCalls = 0;

    std::int32_t handle = library.NewHandle();
    ASSERT_EQ(library.Connect(handle, server), 0);
    server.Script(44, WithPayload(Bytes{1, 2, 3, 4, 5}));
    std::uint32_t size = 0;
    void* block = nullptr;
    EXPECT_EQ(library.Entry<decltype(FindBlob)>("FindBlob")(handle, 7, &size, &block), 0);
    ASSERT_EQ(size, 5u);
    EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(block), static_cast<std::uint8_t*>(block) + size), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(library.Entry<decltype(FreePtr)>("FreePtr")(block), 0);
    std::int32_t id = 0;
    const Bytes data = {7, 8, 9};
    EXPECT_EQ(library.Entry<decltype(NewBlob)>("NewBlob")(handle, &id, 3, data.data()), 0);
    EXPECT_EQ(library.Entry<decltype(DelBlob)>("DelBlob")(handle, 7), 0);
    EXPECT_EQ(server.RequestsWithOpcode(44).size(), 1u);
    EXPECT_EQ(server.RequestsWithOpcode(45).size(), 1u);
    EXPECT_EQ(server.RequestsWithOpcode(46).size(), 1u);

    EXPECT_EQ(library.Entry<decltype(LogoffUser)>("LogoffUser")(handle), 0);
    EXPECT_EQ(library.Entry<decltype(LogoffUser)>("LogoffUser")(handle), ResultBadHandle);  // freed, not redirected
    EXPECT_EQ(hostCalls, 0);
}

// A large block released after the last handle is kept for reuse, and
// unloading the library gives it back.
TEST_F(Loading, UnloadingGivesBackTheKeptBlock) {
    const std::int32_t handle = library.NewHandle();
    ASSERT_EQ(library.Connect(handle, server), 0);
    server.Script(44, WithPayload(Bytes(48 * MiB, 0x5A)));
    std::uint32_t size = 0;
    void* block = nullptr;
    ASSERT_EQ(library.Entry<decltype(FindBlob)>("FindBlob")(handle, 7, &size, &block), 0);
    ASSERT_EQ(size, 48 * MiB);
    EXPECT_EQ(library.Entry<decltype(FreeDbHandler)>("FreeDbHandler")(handle), 0);
    EXPECT_EQ(library.Entry<decltype(FreePtr)>("FreePtr")(block), 0);  // kept: no handle to give it back now

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators keep their own books; LeakSanitizer tells
    // at exit if the block was left behind.
    library.Unload();
#else
    const std::size_t mapped = mallinfo2().hblkhd;
    library.Unload();
    EXPECT_GE(mapped - mallinfo2().hblkhd, 48 * MiB);
#endif
}

}  // namespace

// The named kernel mutex, process and module services, and the version
// resource on Windows.
#include <windows.h>

#include <atomic>
#include <cstring>

#include "base/memory.h"
#include "platform/platform.h"

namespace zr::platform {

namespace {
// Any object of the library: the module that holds it is the library's own.
const char moduleMarker = 0;
}  // namespace

MutexHandle CreateNamedMutex(const char* name) { return ::CreateMutexA(nullptr, FALSE, name); }

WaitResult WaitMutex(MutexHandle mutex, std::uint32_t milliseconds) {
    switch (::WaitForSingleObject(mutex, milliseconds)) {
        case WAIT_OBJECT_0:
            return WaitResult::Acquired;
        case WAIT_ABANDONED:
            return WaitResult::Abandoned;
        case WAIT_TIMEOUT:
            return WaitResult::TimedOut;
        default:
            return WaitResult::Failed;
    }
}

void ReleaseMutex(MutexHandle mutex) { ::ReleaseMutex(mutex); }

void CloseMutex(MutexHandle mutex) { ::CloseHandle(mutex); }

namespace {
std::atomic<HANDLE> closedAtUnload{nullptr};
}  // namespace

void CloseMutexAtUnload(MutexHandle mutex) { closedAtUnload.store(static_cast<HANDLE>(mutex)); }

void CloseMutexesOfUnload() {
    if (HANDLE mutex = closedAtUnload.exchange(nullptr)) ::CloseHandle(mutex);
}

std::uint32_t ProcessId() { return ::GetCurrentProcessId(); }

bool FindOwnModule(ModuleHandle* module, std::int32_t* error) {
    MEMORY_BASIC_INFORMATION region;
    if (::VirtualQuery(&moduleMarker, &region, sizeof region) == 0) {
        *error = static_cast<std::int32_t>(::GetLastError());
        return false;
    }
    *module = region.AllocationBase;
    return true;
}

namespace {

bool ReadFileVersion(const wchar_t* path, std::uint32_t* mostSignificant, std::uint32_t* leastSignificant) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0) return false;
    // A version resource of the usual size is read on the stack, so that a
    // version can be read whatever memory the process has left.
    alignas(8) std::uint8_t local[4096];
    void* information = size <= sizeof local ? local : Allocate(size);
    if (!information) return false;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    const bool read = ::GetFileVersionInfoW(path, 0, size, information) &&
                      ::VerQueryValueW(information, L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) &&
                      fixed && fixedSize >= sizeof(VS_FIXEDFILEINFO);
    if (read) {
        *mostSignificant = fixed->dwFileVersionMS;
        *leastSignificant = fixed->dwFileVersionLS;
    }
    if (information != local) Release(information);
    return read;
}

}  // namespace

// The module's file by its wide name: a path in any characters, not only
// those of the ANSI code page, and longer than MAX_PATH. A usual path is read
// on the stack; a longer one (up to the system's 32767 characters) in a block.
bool ReadModuleFileVersion(ModuleHandle module, std::uint32_t* mostSignificant, std::uint32_t* leastSignificant) {
    const HMODULE handle = static_cast<HMODULE>(const_cast<void*>(module));
    wchar_t local[MAX_PATH + 1];
    DWORD length = ::GetModuleFileNameW(handle, local, MAX_PATH + 1);
    if (length > 0 && length < MAX_PATH + 1) return ReadFileVersion(local, mostSignificant, leastSignificant);
    if (length == 0) return false;
    constexpr DWORD kLongest = 32768;
    auto* path = static_cast<wchar_t*>(Allocate(kLongest * sizeof(wchar_t)));
    if (!path) return false;
    length = ::GetModuleFileNameW(handle, path, kLongest);
    const bool read = length > 0 && length < kLongest && ReadFileVersion(path, mostSignificant, leastSignificant);
    Release(path);
    return read;
}

void HostProgramName(char* buffer, std::size_t size) {
    char path[MAX_PATH + 1];
    const DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    const char* name = "<unknown>";
    if (length > 0 && length < MAX_PATH) {
        path[length] = '\0';
        name = path;
        for (const char* c = path; *c; ++c) {
            if (*c == '\\' || *c == '/' || *c == ':') name = c + 1;
        }
    }
    std::strncpy(buffer, name, size - 1);
    buffer[size - 1] = '\0';
}

void EndProcess(int exitCode) { ::ExitProcess(static_cast<UINT>(exitCode)); }

}  // namespace zr::platform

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

bool ReadFileVersion(const char* path, std::uint32_t* mostSignificant, std::uint32_t* leastSignificant) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeA(path, &ignored);
    if (size == 0) return false;
    // A version resource of the usual size is read on the stack, so that a
    // version can be read whatever memory the process has left.
    alignas(8) std::uint8_t local[4096];
    void* information = size <= sizeof local ? local : Allocate(size);
    if (!information) return false;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    const bool read = ::GetFileVersionInfoA(path, 0, size, information) &&
                      ::VerQueryValueA(information, "\\", reinterpret_cast<void**>(&fixed), &fixedSize) &&
                      fixed && fixedSize >= sizeof(VS_FIXEDFILEINFO);
    if (read) {
        *mostSignificant = fixed->dwFileVersionMS;
        *leastSignificant = fixed->dwFileVersionLS;
    }
    if (information != local) Release(information);
    return read;
}

}  // namespace

bool ReadModuleFileVersion(ModuleHandle module, std::uint32_t* mostSignificant, std::uint32_t* leastSignificant) {
    char path[MAX_PATH + 1];
    const DWORD length = ::GetModuleFileNameA(static_cast<HMODULE>(const_cast<void*>(module)), path, sizeof path);
    return length > 0 && length < sizeof path && ReadFileVersion(path, mostSignificant, leastSignificant);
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

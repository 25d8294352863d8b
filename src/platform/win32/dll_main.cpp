// The DLL's entry point. The library needs no per-thread notifications and
// asks to be spared them, but the request cannot take effect: the loader
// refuses it for a module with static thread-local storage, and the runtime
// linked statically into the DLL brings a TLS directory (its callbacks clean
// up after threads that end). So thread notifications still come here, and
// do nothing.
//
// Unloaded by FreeLibrary, the DLL gives back the large block it kept for
// reuse and closes the process-wide lock. At process exit (reserved not null) it leaves the heap alone: the
// other threads are gone by then, perhaps in the middle of a heap call, and
// the system takes the memory back anyway.
#include <windows.h>

#include "base/memory.h"

namespace zr::platform {
void CloseMutexesOfUnload();  // process.cpp
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) ::DisableThreadLibraryCalls(instance);
    if (reason == DLL_PROCESS_DETACH && !reserved) {
        zr::GiveBackKeptBlock();
        zr::platform::CloseMutexesOfUnload();
    }
    return TRUE;
}

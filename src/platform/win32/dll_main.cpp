// The DLL's entry point. The library needs no per-thread notifications and
// asks to be spared them, but the request cannot take effect: the loader
// refuses it for a module with static thread-local storage, and the runtime
// linked statically into the DLL brings a TLS directory (its callbacks clean
// up after threads that end). So thread notifications still come here, and
// do nothing.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) ::DisableThreadLibraryCalls(instance);
    return TRUE;
}

// The DLL's entry point. All state is static and built by the C++ runtime
// before this runs; nothing is done per process or per thread.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

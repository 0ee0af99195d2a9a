// The engine library's six entry points and the loader that resolves them.
// The globals are written only on a JavaScript thread (load, unload) while
// no engine thread runs. Calls through them from threads other than the engine thread go
// through the guarded helpers of execution/output.h, so that an unload can
// never close the library under a caller.
#pragma once

#include <atomic>
#include <string>

namespace tarnwell {

using StataSO_MainFn = int (*)(int argc, char** argv);
using StataSO_ExecuteFn = int (*)(const char* code, int echo);
using StataSO_ClearOutputBufferFn = void (*)();
using StataSO_GetOutputBufferFn = const char* (*)();
using StataSO_SetBreakFn = void (*)();
using StataSO_ShutdownFn = void (*)();

// Atomic so that readiness tests from any environment's thread never race
// with a load or unload on another.
extern std::atomic<void*> g_library_handle;
extern std::atomic<StataSO_MainFn> g_StataSO_Main;
extern std::atomic<StataSO_ExecuteFn> g_StataSO_Execute;
extern std::atomic<StataSO_ClearOutputBufferFn> g_StataSO_ClearOutputBuffer;
extern std::atomic<StataSO_GetOutputBufferFn> g_StataSO_GetOutputBuffer;
extern std::atomic<StataSO_SetBreakFn> g_StataSO_SetBreak;
extern std::atomic<StataSO_ShutdownFn> g_StataSO_Shutdown;

// Returns "" on success, otherwise the error text. Closes a library that is
// already open first. Callers must make sure no engine thread runs.
std::string LoadLibraryAndResolveSymbols(const std::string& path);
std::string GetLibraryError();
// Closes the library and clears the entry points. Takes the output and break
// locks so that no reader is inside the library while it is closed.
void UnloadLibrary();
bool AreFunctionsResolved();
void SetPlatformEnv(const char* name, const char* value);
bool IsLibraryLoaded();

}  // namespace tarnwell

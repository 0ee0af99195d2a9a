#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>

#include "engine/engine_api.h"
#include "execution/output.h"
#include "session/session.h"

namespace tarnwell {

std::atomic<void*> g_library_handle{nullptr};
std::atomic<StataSO_MainFn> g_StataSO_Main{nullptr};
std::atomic<StataSO_ExecuteFn> g_StataSO_Execute{nullptr};
std::atomic<StataSO_ClearOutputBufferFn> g_StataSO_ClearOutputBuffer{nullptr};
std::atomic<StataSO_GetOutputBufferFn> g_StataSO_GetOutputBuffer{nullptr};
std::atomic<StataSO_SetBreakFn> g_StataSO_SetBreak{nullptr};
std::atomic<StataSO_ShutdownFn> g_StataSO_Shutdown{nullptr};

namespace {

constexpr const char* kEntryPointNames[] = {
    "StataSO_Main",           "StataSO_Execute",  "StataSO_ClearOutputBuffer",
    "StataSO_GetOutputBuffer", "StataSO_SetBreak", "StataSO_Shutdown",
};

void ClearEntryPoints() {
  g_StataSO_Main = nullptr;
  g_StataSO_Execute = nullptr;
  g_StataSO_ClearOutputBuffer = nullptr;
  g_StataSO_GetOutputBuffer = nullptr;
  g_StataSO_SetBreak = nullptr;
  g_StataSO_Shutdown = nullptr;
}

// Closes the open library while no other thread can be inside it: the engine
// thread is not running (callers ensure that), and the output and break
// locks keep out the readers that call in from other threads.
void CloseLibraryExclusively() {
  WithLibraryReadersExcluded([] {
    if (void* handle = g_library_handle.exchange(nullptr)) dlclose(handle);
    ClearEntryPoints();
  });
  g_initialized.store(false);
}

}  // namespace

std::string GetLibraryError() {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string("Unknown error");
}

std::string LoadLibraryAndResolveSymbols(const std::string& path) {
  if (g_library_handle.load() != nullptr) {
    // The entry points go with the library: a failed dlopen below must not
    // leave pointers into the closed one.
    CloseLibraryExclusively();
  }
  void* handle = dlopen(path.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    std::string error = GetLibraryError();
    return "Failed to load library: " + path + " - " + error;
  }
  void* symbols[6];
  for (int i = 0; i < 6; ++i) symbols[i] = dlsym(handle, kEntryPointNames[i]);
  WithLibraryReadersExcluded([&] {
    g_library_handle = handle;
    g_StataSO_Main = reinterpret_cast<StataSO_MainFn>(symbols[0]);
    g_StataSO_Execute = reinterpret_cast<StataSO_ExecuteFn>(symbols[1]);
    g_StataSO_ClearOutputBuffer =
        reinterpret_cast<StataSO_ClearOutputBufferFn>(symbols[2]);
    g_StataSO_GetOutputBuffer =
        reinterpret_cast<StataSO_GetOutputBufferFn>(symbols[3]);
    g_StataSO_SetBreak = reinterpret_cast<StataSO_SetBreakFn>(symbols[4]);
    g_StataSO_Shutdown = reinterpret_cast<StataSO_ShutdownFn>(symbols[5]);
  });
  std::string missing;
  for (int i = 0; i < 6; ++i) {
    if (symbols[i] == nullptr) {
      missing += kEntryPointNames[i];
      missing += ' ';
    }
  }
  if (missing.empty()) return std::string();
  return "Failed to resolve symbols: " + missing;
}

void UnloadLibrary() { CloseLibraryExclusively(); }

bool AreFunctionsResolved() {
  return g_StataSO_Main.load() != nullptr &&
         g_StataSO_Execute.load() != nullptr &&
         g_StataSO_ClearOutputBuffer.load() != nullptr &&
         g_StataSO_GetOutputBuffer.load() != nullptr &&
         g_StataSO_SetBreak.load() != nullptr &&
         g_StataSO_Shutdown.load() != nullptr;
}

bool IsLibraryLoaded() {
  return g_library_handle.load() != nullptr && AreFunctionsResolved();
}

void SetPlatformEnv(const char* name, const char* value) {
  setenv(name, value, 1);
}

}  // namespace tarnwell

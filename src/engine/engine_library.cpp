#include <dlfcn.h>
#include <stdlib.h>

#include "engine/engine_api.h"

namespace tarnwell {

namespace {

constexpr const char* kEntryPointNames[] = {
    "StataSO_Main",           "StataSO_Execute",  "StataSO_ClearOutputBuffer",
    "StataSO_GetOutputBuffer", "StataSO_SetBreak", "StataSO_Shutdown",
};

std::string GetLibraryError() {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string("Unknown error");
}

}  // namespace

EngineLibrary& EngineLibrary::Instance() {
  static EngineLibrary* library = new EngineLibrary();
  return *library;
}

void EngineLibrary::ClearEntryPoints() {
  main_ = nullptr;
  execute_ = nullptr;
  clear_ = nullptr;
  get_output_ = nullptr;
  set_break_ = nullptr;
  shutdown_ = nullptr;
}

// The engine thread is not running (callers ensure that), and the three
// locks keep out every other caller, so nobody is inside the library.
void EngineLibrary::CloseExclusively() {
  MutexLock api(api_mutex);
  MutexLock output(output_mutex);
  MutexLock brk(break_mutex);
  if (void* handle = handle_.exchange(nullptr)) dlclose(handle);
  ClearEntryPoints();
  output_owner_ = nullptr;
}

std::string EngineLibrary::Load(const std::string& path) {
  // The entry points go with the library: a failed dlopen below must not
  // leave pointers into the closed one.
  if (handle_.load() != nullptr) CloseExclusively();
  void* handle = dlopen(path.c_str(), RTLD_LAZY);
  if (handle == nullptr) return "Failed to load library: " + path + " - " + GetLibraryError();
  void* symbols[6];
  for (int i = 0; i < 6; ++i) symbols[i] = dlsym(handle, kEntryPointNames[i]);
  {
    MutexLock api(api_mutex);
    MutexLock output(output_mutex);
    MutexLock brk(break_mutex);
    handle_ = handle;
    main_ = reinterpret_cast<StataSO_MainFn>(symbols[0]);
    execute_ = reinterpret_cast<StataSO_ExecuteFn>(symbols[1]);
    clear_ = reinterpret_cast<StataSO_ClearOutputBufferFn>(symbols[2]);
    get_output_ = reinterpret_cast<StataSO_GetOutputBufferFn>(symbols[3]);
    set_break_ = reinterpret_cast<StataSO_SetBreakFn>(symbols[4]);
    shutdown_ = reinterpret_cast<StataSO_ShutdownFn>(symbols[5]);
  }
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

void EngineLibrary::Unload() { CloseExclusively(); }

bool EngineLibrary::Resolved() const {
  return main_.load() != nullptr && execute_.load() != nullptr &&
         clear_.load() != nullptr && get_output_.load() != nullptr &&
         set_break_.load() != nullptr && shutdown_.load() != nullptr;
}

bool EngineLibrary::Loaded() const { return handle_.load() != nullptr && Resolved(); }

int EngineLibrary::Main(int argc, char** argv) {
  StataSO_MainFn main = main_.load();
  return main != nullptr ? main(argc, argv) : -1;
}

void EngineLibrary::Shutdown() {
  MutexLock api(api_mutex);
  if (StataSO_ShutdownFn shutdown = shutdown_.load()) shutdown();
}

std::string EngineLibrary::CopyOutputLocked() {
  StataSO_GetOutputBufferFn get = get_output_.load();
  if (get == nullptr) return std::string();
  const char* text = get();
  return text != nullptr ? std::string(text) : std::string();
}

std::string EngineLibrary::CopyOutput() {
  MutexLock lock(output_mutex);
  return CopyOutputLocked();
}

std::string EngineLibrary::ReadOutput() {
  MutexLock api(api_mutex);
  MutexLock output(output_mutex);
  return CopyOutputLocked();
}

void EngineLibrary::ClearOutput() {
  MutexLock api(api_mutex);
  MutexLock output(output_mutex);
  if (StataSO_ClearOutputBufferFn clear = clear_.load()) clear();
}

void EngineLibrary::Break() {
  MutexLock lock(break_mutex);
  if (StataSO_SetBreakFn set_break = set_break_.load()) set_break();
}

bool EngineLibrary::BreakIfRunning(const void* owner) {
  MutexLock lock(break_mutex);
  if (owner == nullptr || break_target_ != owner) return false;
  if (StataSO_SetBreakFn set_break = set_break_.load()) set_break();
  return true;
}

void EngineLibrary::SetBreakTarget(const void* owner) {
  MutexLock lock(break_mutex);
  break_target_ = owner;
}

void SetPlatformEnv(const char* name, const char* value) { setenv(name, value, 1); }

}  // namespace tarnwell

// Registration: the export table, the module's own lifetime in the process,
// and what happens to a running session when its environment or the process
// goes away.
#include <dlfcn.h>
#include <node_api.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "execution/request.h"
#include "execution/thread_cache.h"
#include "module/handlers.h"
#include "module/teardown.h"
#include "session/session.h"

namespace tarnwell {

namespace {

struct ExportRow {
  const char* name;
  Napi::Value (*handler)(const Napi::CallbackInfo&);
};

constexpr ExportRow kExportTable[] = {
    {"initSession", InitSession},
    {"execute", Execute},
    {"executeSync", ExecuteSync},
    {"clearOutput", ClearOutput},
    {"getOutput", GetOutput},
    {"setBreak", SetBreak},
    {"shutdown", Shutdown},
    {"isInitialized", IsInitializedJS},
    {"isDylibLoaded", IsLibraryLoadedJS},
    {"beginDatasetCapture", BeginDatasetCapture},
    {"finishDatasetCapture", FinishDatasetCapture},
    {"cancelDatasetCapture", CancelDatasetCapture},
    {"getDatasetInfo", GetDatasetInfo},
    {"getVarMetadata", GetVarMetadata},
    {"getDataRows", GetDataRows},
    {"getSummary", GetSummary},
};

// Node unloads an addon that only a worker loaded when that worker exits,
// while detached request threads may still run our code: open ourselves once
// more, never to be unloaded.
void KeepModuleMapped() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&KeepModuleMapped), &info) != 0 &&
      info.dli_fname != nullptr) {
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NODELETE | RTLD_NOLOAD);
  }
}

// process.exit() and a normal end of the main thread both come through
// exit(): stop the session (breaking its command) and let in-flight requests
// finish before the module's globals are destroyed.
void TeardownAtProcessExit() {
  CloseAllRequestSinks();
  StopSessionForExit();
  WaitForRequestsToEnd(std::chrono::seconds(10));
  ThreadCache::Instance().Drain(std::chrono::seconds(1));
}

void TeardownEnvironment(void* arg) {
  // The environment's identity is the address of its record; the record is
  // freed here because the hook runs exactly once, at teardown.
  StopSessionOwnedBy(arg);
  delete static_cast<char*>(arg);
}

}  // namespace

const void* EnvironmentOwnerToken(napi_env env) {
  void* data = nullptr;
  napi_get_instance_data(env, &data);
  return data;
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  static std::once_flag process_setup;
  std::call_once(process_setup, [] {
    KeepModuleMapped();
    std::atexit(TeardownAtProcessExit);
  });

  // One small record per environment: its address names the environment
  // that started a session, so that environment's teardown can stop it.
  char* owner = new char(0);
  napi_set_instance_data(env, owner, nullptr, nullptr);
  napi_add_env_cleanup_hook(env, TeardownEnvironment, owner);

  for (const ExportRow& row : kExportTable) {
    exports.Set(row.name, Napi::Function::New(env, row.handler));
  }
  return exports;
}

}  // namespace tarnwell

extern "C" {

__attribute__((visibility("default"))) int32_t
node_api_module_get_api_version_v1(void) {
  return NAPI_VERSION;
}

__attribute__((visibility("default"))) napi_value napi_register_module_v1(
    napi_env env, napi_value exports) {
  return Napi::RegisterModule(env, exports, tarnwell::Init);
}

}

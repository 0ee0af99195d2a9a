// Registration: the export table, the module's own lifetime in the process,
// and what happens to a running session when its environment or the process
// goes away.
#include <dlfcn.h>
#include <node_api.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "execution/streamer.h"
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
// while the engine thread and the output streamer may still run our code:
// open ourselves once more, never to be unloaded.
void KeepModuleMapped() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&KeepModuleMapped), &info) != 0 &&
      info.dli_fname != nullptr) {
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NODELETE | RTLD_NOLOAD);
  }
}

// process.exit() and a normal end of the main thread both come through
// exit(), after Node has stopped every worker: break the running command,
// release every waiter and give the engine thread a bounded time to end.
// An engine call that ignores the break is left behind; nothing of the
// module that it could touch is destroyed.
void TeardownAtProcessExit() {
  CloseAllRequestDispatchers();
  ProcessSession().StopForExit(kTeardownBound);
  OutputStreamer::Instance().Stop(std::chrono::milliseconds(200));
}

void TeardownEnvironment(void* arg) {
  // The hook runs exactly once, at teardown; the record goes with it. Node
  // frees the environment's references itself.
  auto* data = static_cast<EnvironmentData*>(arg);
  ProcessSession().StopOwnedBy(data, kTeardownBound);
  delete data;
}

}  // namespace

EnvironmentData* GetEnvironmentData(napi_env env) {
  void* data = nullptr;
  napi_get_instance_data(env, &data);
  return static_cast<EnvironmentData*>(data);
}

bool EnvironmentStopping(napi_env env) {
  // Any property read goes through Node-API's check that JavaScript may
  // still run in the environment; no exception is pending while a handler
  // waits on the engine, so a refusal means the environment is stopping.
  // A scope of its own: a long wait asks thousands of times.
  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return true;
  napi_value object = nullptr;
  napi_value value = nullptr;
  const bool stopping = napi_create_object(env, &object) != napi_ok ||
                        napi_get_named_property(env, object, "stopping", &value) != napi_ok;
  napi_close_handle_scope(env, scope);
  return stopping;
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  static std::once_flag process_setup;
  std::call_once(process_setup, [] {
    KeepModuleMapped();
    std::atexit(TeardownAtProcessExit);
  });

  // One record per environment: its address names the environment that
  // started a session or posted a ticket, so its teardown can end them.
  auto* data = new EnvironmentData();
  napi_set_instance_data(env, data, nullptr, nullptr);
  napi_add_env_cleanup_hook(env, TeardownEnvironment, data);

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

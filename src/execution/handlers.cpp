#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "execution/output.h"
#include "execution/request.h"
#include "module/conventions.h"
#include "module/handlers.h"
#include "module/teardown.h"
#include "session/session.h"

namespace tarnwell {

namespace {

constexpr const char* kNotInitialized = "Stata session not initialized.";

// One queued event: built into a JavaScript object on the loop thread.
struct EventItem {
  bool done = false;
  std::string data;  // output chunk, or the completion's output
  int return_code = 0;
  std::string error;
};

// The request's thread-safe function and whether request threads may still
// call it. Node deletes a thread-safe function when its environment is torn
// down, whatever its thread count, so every call from a request thread is
// made under `mutex` after testing `usable`, and teardown clears `usable`
// before Node's own clean-up of the function runs.
struct TsfnLink {
  std::mutex mutex;
  bool usable = true;  // guarded by mutex
  napi_threadsafe_function tsfn = nullptr;
  napi_env env = nullptr;
};

std::mutex g_links_mutex;
std::unordered_set<TsfnLink*> g_live_links;  // guarded by g_links_mutex

void CloseLink(TsfnLink* link) {
  std::lock_guard<std::mutex> lock(link->mutex);
  link->usable = false;
}

// Registered after the thread-safe function is created, so it runs before
// the function's own clean-up hook (Node runs them in reverse order).
void OnEnvironmentTeardown(void* arg) { CloseLink(static_cast<TsfnLink*>(arg)); }

void FinalizeLink(napi_env env, void* data, void* /*hint*/) {
  auto* holder = static_cast<std::shared_ptr<TsfnLink>*>(data);
  TsfnLink* link = holder->get();
  napi_remove_env_cleanup_hook(env, OnEnvironmentTeardown, link);
  {
    std::lock_guard<std::mutex> lock(g_links_mutex);
    g_live_links.erase(link);
  }
  delete holder;
}

void CallJs(napi_env env, napi_value callback, void* /*context*/, void* data) {
  std::unique_ptr<EventItem> item(static_cast<EventItem*>(data));
  if (env == nullptr || callback == nullptr) return;  // being finalised
  Napi::Env napi_env(env);
  Napi::Object event = Napi::Object::New(napi_env);
  if (item->done) {
    event.Set("type", "done");
    event.Set("returnCode", Napi::Number::New(napi_env, item->return_code));
    event.Set("output", MakeString(napi_env, item->data));
    event.Set("error", MakeString(napi_env, item->error));
  } else {
    event.Set("type", "output");
    event.Set("data", MakeString(napi_env, item->data));
  }
  if (ExceptionPending(napi_env)) return;
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  napi_value args[] = {event};
  if (napi_call_function(env, undefined, callback, 1, args, nullptr) ==
      napi_pending_exception) {
    // Raised as an uncaught exception, as a throwing callback of any Node
    // asynchronous API is; left pending, Node would only print a warning
    // for a module of this Node-API version and carry on.
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok)
      napi_fatal_exception(env, exception);
  }
}

class ThreadSafeSink : public EventSink {
 public:
  explicit ThreadSafeSink(std::shared_ptr<TsfnLink> link) : link_(std::move(link)) {}

  void SendOutput(std::string chunk) override {
    auto item = std::make_unique<EventItem>();
    item->data = std::move(chunk);
    std::lock_guard<std::mutex> lock(link_->mutex);
    Queue(std::move(item));
  }

  void SendDone(int return_code, std::string output, std::string error) override {
    auto item = std::make_unique<EventItem>();
    item->done = true;
    item->return_code = return_code;
    item->data = std::move(output);
    item->error = std::move(error);
    std::lock_guard<std::mutex> lock(link_->mutex);
    Queue(std::move(item));
    if (link_->usable) {
      // The last call on the function: it may be finalised right after.
      napi_release_threadsafe_function(link_->tsfn, napi_tsfn_release);
      link_->usable = false;
    }
  }

 private:
  void Queue(std::unique_ptr<EventItem> item) {
    if (!link_->usable) return;
    napi_status status = napi_call_threadsafe_function(link_->tsfn, item.get(),
                                                       napi_tsfn_nonblocking);
    if (status == napi_ok) {
      item.release();
    } else if (status == napi_closing) {
      link_->usable = false;  // no further call after napi_closing
    }
  }

  std::shared_ptr<TsfnLink> link_;
};

// Creates the request's thread-safe function over `callback`; null (with the
// Node-API error pending) when that fails.
std::shared_ptr<EventSink> CreateCallbackSink(Napi::Env env,
                                              Napi::Function callback) {
  auto link = std::make_shared<TsfnLink>();
  auto* holder = new std::shared_ptr<TsfnLink>(link);
  napi_value name = MakeString(env, "StataExecuteCallback");
  napi_status status = napi_create_threadsafe_function(
      env, callback, nullptr, name, 0, 1, holder, FinalizeLink, nullptr, CallJs,
      &link->tsfn);
  if (status != napi_ok) {
    delete holder;
    Napi::Error::New(env).ThrowAsJavaScriptException();
    return nullptr;
  }
  link->env = env;
  {
    std::lock_guard<std::mutex> lock(g_links_mutex);
    g_live_links.insert(link.get());
  }
  napi_add_env_cleanup_hook(env, OnEnvironmentTeardown, link.get());
  return std::make_shared<ThreadSafeSink>(std::move(link));
}

Napi::Value NotInitialized(Napi::Env env) {
  return RaiseError(env, kNotInitialized);
}

}  // namespace

void CloseAllRequestSinks() {
  std::lock_guard<std::mutex> lock(g_links_mutex);
  for (TsfnLink* link : g_live_links) CloseLink(link);
}

Napi::Value Execute(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!IsString(info, 0))
    return RaiseTypeError(env, "Execute requires code (string)");
  if (!IsEngineReady())
    return RaiseError(env, "Stata session not initialized. Call InitSession first.");
  auto context = std::make_shared<ExecuteContext>();
  context->code = ReadUtf8(info, 0);
  if (IsBoolean(info, 1)) context->echo = info[1].As<Napi::Boolean>().Value() ? 1 : 0;
  else context->echo = OptionalInt32(info, 1, 0);
  if (info.Length() >= 3 && IsFunction(info, 2)) {
    // A failure to create the function is raised, and the command still
    // runs, without events.
    context->poll.tsfn = CreateCallbackSink(env, info[2].As<Napi::Function>());
    context->poll.has_callback = context->poll.tsfn != nullptr;
  }
  StartExecuteRequest(std::move(context));
  return env.Undefined();
}

Napi::Value ClearOutput(const Napi::CallbackInfo& info) {
  if (!IsEngineReady()) return NotInitialized(info.Env());
  ClearCurrentOutput();
  return Napi::Boolean::New(info.Env(), true);
}

Napi::Value GetOutput(const Napi::CallbackInfo& info) {
  if (!IsEngineReady()) return NotInitialized(info.Env());
  return MakeString(info.Env(), ReadCurrentOutput());
}

Napi::Value SetBreak(const Napi::CallbackInfo& info) {
  if (!IsEngineReady()) return NotInitialized(info.Env());
  RequestBreak();
  return Napi::Boolean::New(info.Env(), true);
}

}  // namespace tarnwell

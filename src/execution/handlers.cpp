#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/mutex.h"
#include "engine/engine_api.h"
#include "introspection/dataset_parsers.h"
#include "module/conventions.h"
#include "module/handlers.h"
#include "module/teardown.h"
#include "session/session.h"

namespace tarnwell {

namespace {

constexpr const char* kNotInitialized = "Stata session not initialized.";

class RequestSink;

// One queued event: built into a JavaScript object on the loop thread.
struct EventItem {
  std::shared_ptr<RequestSink> sink;
  bool done = false;
  std::string data;  // output chunk, or the completion's output
  int return_code = 0;
  std::string error;
};

}  // namespace

// An environment's one thread-safe function, through which every request of
// that environment sends its events; a request costs no Node-API handle of
// its own. Node deletes a thread-safe function when its environment is torn
// down, whatever its thread count, so every call from another thread is
// made under `mutex_` after testing `usable_`, and teardown clears `usable_`
// before Node's own clean-up of the function runs.
class RequestDispatcher {
 public:
  // Null, with the Node-API error pending, when the function cannot be made.
  static std::shared_ptr<RequestDispatcher> Create(napi_env env);

  void Queue(std::unique_ptr<EventItem> item) TW_EXCLUDES(mutex_);
  void Close() TW_EXCLUDES(mutex_);

  // On the environment's thread: the function keeps the event loop alive
  // while a request with a callback is in flight, as a pending timer would.
  void RequestStarted();
  void RequestEnded();

 private:
  Mutex mutex_;
  bool usable_ TW_GUARDED_BY(mutex_) = true;
  napi_threadsafe_function tsfn_ = nullptr;
  napi_env env_ = nullptr;
  size_t in_flight_ = 0;  // the environment's thread only
};

namespace {

// Every dispatcher whose thread-safe function Node has not finalised yet.
Mutex g_dispatchers_mutex;
std::unordered_set<RequestDispatcher*>& LiveDispatchers() {
  static auto* live = new std::unordered_set<RequestDispatcher*>();
  return *live;
}

// A request's end of its environment's dispatcher, and its callback.
class RequestSink : public EventSink, public std::enable_shared_from_this<RequestSink> {
 public:
  RequestSink(std::shared_ptr<RequestDispatcher> dispatcher, napi_ref callback)
      : dispatcher_(std::move(dispatcher)), callback_(callback) {}

  void SendOutput(std::string chunk) override {
    auto item = std::make_unique<EventItem>();
    item->sink = shared_from_this();
    item->data = std::move(chunk);
    dispatcher_->Queue(std::move(item));
  }

  void SendDone(int return_code, std::string output, std::string error) override {
    auto item = std::make_unique<EventItem>();
    item->sink = shared_from_this();
    item->done = true;
    item->return_code = return_code;
    item->data = std::move(output);
    item->error = std::move(error);
    dispatcher_->Queue(std::move(item));
  }

  // On the environment's thread.
  napi_ref callback() const { return callback_; }
  void Finish(napi_env env) {
    if (callback_ != nullptr) napi_delete_reference(env, callback_);
    callback_ = nullptr;
    dispatcher_->RequestEnded();
  }

 private:
  std::shared_ptr<RequestDispatcher> dispatcher_;
  napi_ref callback_;  // the environment's thread only
};

void CallJs(napi_env env, napi_value /*function*/, void* /*context*/, void* data) {
  std::unique_ptr<EventItem> item(static_cast<EventItem*>(data));
  if (env == nullptr) return;  // being finalised
  RequestSink& sink = *item->sink;
  napi_value callback = nullptr;
  if (sink.callback() == nullptr ||
      napi_get_reference_value(env, sink.callback(), &callback) != napi_ok ||
      callback == nullptr)
    return;
  if (item->done) sink.Finish(env);
  Napi::Env napi_env(env);
  Napi::Object event = Napi::Object::New(napi_env);
  if (item->done) {
    event.Set("type", "done");
    event.Set("returnCode", Napi::Number::New(napi_env, item->return_code));
    event.Set("output", MakeString(napi_env, item->data));
    event.Set("error", MakeString(napi_env, item->error));
    // Read here, by the module's one reader of the failure layout.
    event.Set("message", MakeString(napi_env, item->return_code != 0
                                                  ? FailureMessage(item->data)
                                                  : std::string()));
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

void OnEnvironmentTeardown(void* arg) { static_cast<RequestDispatcher*>(arg)->Close(); }

void FinalizeDispatcher(napi_env env, void* data, void* /*hint*/) {
  auto* holder = static_cast<std::shared_ptr<RequestDispatcher>*>(data);
  RequestDispatcher* dispatcher = holder->get();
  napi_remove_env_cleanup_hook(env, OnEnvironmentTeardown, dispatcher);
  {
    MutexLock lock(g_dispatchers_mutex);
    LiveDispatchers().erase(dispatcher);
  }
  delete holder;
}

}  // namespace

std::shared_ptr<RequestDispatcher> RequestDispatcher::Create(napi_env env) {
  auto dispatcher = std::make_shared<RequestDispatcher>();
  auto* holder = new std::shared_ptr<RequestDispatcher>(dispatcher);
  napi_value name = MakeString(env, "StataExecuteCallback");
  // No JavaScript function of its own: each item carries its request's.
  napi_status status = napi_create_threadsafe_function(
      env, nullptr, nullptr, name, 0, 1, holder, FinalizeDispatcher, nullptr, CallJs,
      &dispatcher->tsfn_);
  if (status != napi_ok) {
    delete holder;
    Napi::Error::New(env).ThrowAsJavaScriptException();
    return nullptr;
  }
  dispatcher->env_ = env;
  napi_unref_threadsafe_function(env, dispatcher->tsfn_);
  {
    MutexLock lock(g_dispatchers_mutex);
    LiveDispatchers().insert(dispatcher.get());
  }
  // Registered after the function was made, so it runs before the
  // function's own clean-up hook (Node runs them in reverse order).
  napi_add_env_cleanup_hook(env, OnEnvironmentTeardown, dispatcher.get());
  return dispatcher;
}

void RequestDispatcher::Queue(std::unique_ptr<EventItem> item) {
  MutexLock lock(mutex_);
  if (!usable_) return;
  napi_status status = napi_call_threadsafe_function(tsfn_, item.get(), napi_tsfn_nonblocking);
  if (status == napi_ok) {
    item.release();
  } else if (status == napi_closing) {
    usable_ = false;  // no further call after napi_closing
  }
}

void RequestDispatcher::Close() {
  MutexLock lock(mutex_);
  usable_ = false;
}

void RequestDispatcher::RequestStarted() {
  if (in_flight_++ == 0) napi_ref_threadsafe_function(env_, tsfn_);
}

void RequestDispatcher::RequestEnded() {
  if (in_flight_ > 0 && --in_flight_ == 0) napi_unref_threadsafe_function(env_, tsfn_);
}

void CloseAllRequestDispatchers() {
  MutexLock lock(g_dispatchers_mutex);
  for (RequestDispatcher* dispatcher : LiveDispatchers()) dispatcher->Close();
}

namespace {

using TicketHolder = std::shared_ptr<CommandTicket>;

napi_value ConstructRequest(napi_env env, napi_callback_info info) {
  napi_value self = nullptr;
  napi_get_cb_info(env, info, nullptr, nullptr, &self, nullptr);
  return self;
}

// ExecuteRequest.prototype.cancel(): true when the request was removed from
// the queue or its running command was broken; false once it has finished
// (or for an object that is no request).
napi_value CancelRequest(napi_env env, napi_callback_info info) {
  napi_value self = nullptr;
  napi_get_cb_info(env, info, nullptr, nullptr, &self, nullptr);
  void* wrapped = nullptr;
  bool acted = false;
  if (self != nullptr && napi_unwrap(env, self, &wrapped) == napi_ok && wrapped != nullptr)
    acted = ProcessSession().Cancel(*static_cast<TicketHolder*>(wrapped)) != CancelOutcome::kFinished;
  napi_value result = nullptr;
  napi_get_boolean(env, acted, &result);
  return result;
}

void FinalizeRequest(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<TicketHolder*>(data);
}

// The environment's dispatcher and request class, made on first use; false
// with an exception pending when either cannot be made.
bool PrepareEnvironment(napi_env env, EnvironmentData* data) {
  if (data->request_class == nullptr) {
    napi_property_descriptor cancel = {"cancel", nullptr, CancelRequest, nullptr, nullptr,
                                       nullptr, napi_default, nullptr};
    napi_value constructor = nullptr;
    if (napi_define_class(env, "ExecuteRequest", NAPI_AUTO_LENGTH, ConstructRequest, nullptr, 1,
                          &cancel, &constructor) != napi_ok ||
        napi_create_reference(env, constructor, 1, &data->request_class) != napi_ok)
      return false;
  }
  if (data->dispatcher == nullptr) data->dispatcher = RequestDispatcher::Create(env);
  return data->dispatcher != nullptr;
}

Napi::Value NotInitialized(Napi::Env env) {
  return RaiseError(env, kCodeNotInitialized, kNotInitialized);
}

}  // namespace

Napi::Value Execute(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!IsString(info, 0)) return RaiseTypeError(env, "Execute requires code (string)");
  std::string code = ReadUtf8(info, 0);
  // The engine takes NUL-terminated text: a NUL would cut the command short.
  if (code.find('\0') != std::string::npos)
    return RaiseTypeError(env, "Execute requires code (string) without NUL characters");
  if (!ProcessSession().IsEngineReady())
    return RaiseError(env, kCodeNotInitialized,
                      "Stata session not initialized. Call InitSession first.");
  int echo = 0;
  Napi::Function callback;
  if (IsFunction(info, 1)) {
    callback = info[1].As<Napi::Function>();
  } else {
    if (IsBoolean(info, 1)) echo = info[1].As<Napi::Boolean>().Value() ? 1 : 0;
    else echo = OptionalInt32(info, 1, 0);
    if (info.Length() >= 3 && IsFunction(info, 2)) callback = info[2].As<Napi::Function>();
  }

  EnvironmentData* data = GetEnvironmentData(env);
  if (data == nullptr || !PrepareEnvironment(env, data)) return env.Null();
  napi_value constructor = nullptr;
  napi_value handle = nullptr;
  if (napi_get_reference_value(env, data->request_class, &constructor) != napi_ok ||
      napi_new_instance(env, constructor, 0, nullptr, &handle) != napi_ok)
    return env.Null();

  std::shared_ptr<EventSink> sink;
  if (!callback.IsEmpty()) {
    napi_ref callback_ref = nullptr;
    if (napi_create_reference(env, callback, 1, &callback_ref) != napi_ok) return env.Null();
    sink = std::make_shared<RequestSink>(data->dispatcher, callback_ref);
    data->dispatcher->RequestStarted();
  }
  auto* holder = new TicketHolder(ProcessSession().PostRequest(std::move(code), echo, std::move(sink), data));
  if (napi_wrap(env, handle, holder, FinalizeRequest, nullptr, nullptr) != napi_ok) {
    delete holder;
    return env.Null();
  }
  return Napi::Value(env, handle);
}

Napi::Value ClearOutput(const Napi::CallbackInfo& info) {
  if (!ProcessSession().IsEngineReady()) return NotInitialized(info.Env());
  ProcessSession().ClearCurrentOutput();
  return Napi::Boolean::New(info.Env(), true);
}

Napi::Value GetOutput(const Napi::CallbackInfo& info) {
  if (!ProcessSession().IsEngineReady()) return NotInitialized(info.Env());
  return MakeString(info.Env(), ProcessSession().ReadCurrentOutput());
}

Napi::Value SetBreak(const Napi::CallbackInfo& info) {
  if (!ProcessSession().IsEngineReady()) return NotInitialized(info.Env());
  EngineLibrary::Instance().Break();
  return Napi::Boolean::New(info.Env(), true);
}

}  // namespace tarnwell

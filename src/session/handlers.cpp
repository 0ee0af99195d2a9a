#include "module/conventions.h"
#include "module/handlers.h"
#include "module/teardown.h"
#include "introspection/dataset_parsers.h"
#include "session/session.h"

namespace tarnwell {

namespace {

constexpr const char* kSuccessMessage = "Stata initialized on dedicated thread.";
constexpr auto kStoppingPoll = std::chrono::milliseconds(20);

}  // namespace

Napi::Value InitSession(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!IsString(info, 0))
    return RaiseTypeError(env, "InitSession requires libraryPath (string)");
  const std::string library_path = ReadUtf8(info, 0);
  const bool full_start = OptionalBoolean(info, 1, true);
  const std::string program_name = IsString(info, 2) ? ReadUtf8(info, 2) : "";
  std::string system_directory;
  const bool has_system_directory = IsString(info, 3);
  if (has_system_directory) system_directory = ReadUtf8(info, 3);
  Napi::Function callback;
  if (IsFunction(info, 4)) callback = info[4].As<Napi::Function>();

  const StartOutcome outcome =
      ProcessSession().Start(library_path, full_start, program_name,
                   has_system_directory ? &system_directory : nullptr,
                   GetEnvironmentData(env));
  if (outcome.status == StartStatus::kStarted) {
    if (!callback.IsEmpty())
      callback.Call(env.Undefined(),
                    {Napi::Boolean::New(env, true), MakeString(env, kSuccessMessage)});
    return Napi::Boolean::New(env, true);
  }
  if (callback.IsEmpty())
    return RaiseError(env,
                      outcome.status == StartStatus::kAlreadyRunning ? kCodeAlreadyInitialized
                                                                      : kCodeStartFailed,
                      outcome.message);
  callback.Call(env.Undefined(),
                {Napi::Boolean::New(env, false), MakeString(env, outcome.message)});
  return Napi::Boolean::New(env, false);
}

Napi::Value ExecuteSync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!IsString(info, 0))
    return RaiseTypeError(env, "ExecuteSync requires code (string)");
  std::string code = ReadUtf8(info, 0);
  // The engine takes NUL-terminated text: a NUL would cut the command short.
  if (code.find('\0') != std::string::npos)
    return RaiseTypeError(env, "ExecuteSync requires code (string) without NUL characters");
  if (!ProcessSession().IsEngineReady())
    return RaiseError(env, kCodeNotInitialized,
                      "Stata session not initialized. Call InitSession first.");
  const int echo = OptionalBoolean(info, 1, false) ? 1 : 0;
  std::string output;
  int return_code = kReleasedReturnCode;
  if (std::shared_ptr<CommandTicket> ticket = ProcessSession().Post(std::move(code), echo, nullptr,
                                                          GetEnvironmentData(env))) {
    // Blocked here, a worker cannot see its own termination, nor the
    // process its exit: ask Node-API now and then whether the environment
    // is stopping, and give the command up if it is.
    return_code = ProcessSession().WaitOrAbandon(ticket, &output, kStoppingPoll,
                                          [env] { return EnvironmentStopping(env); });
  }

  Napi::Object result = Napi::Object::New(env);
  result.Set("returnCode", Napi::Number::New(env, return_code));
  result.Set("output", MakeString(env, output));
  result.Set("error", MakeString(env, FailureText(return_code)));
  result.Set("message",
             MakeString(env, return_code != 0 ? FailureMessage(output) : std::string()));
  return result;
}

Napi::Value Shutdown(const Napi::CallbackInfo& info) {
  ProcessSession().Stop();
  return Napi::Boolean::New(info.Env(), true);
}

Napi::Value IsInitializedJS(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), ProcessSession().IsInitialized());
}

}  // namespace tarnwell

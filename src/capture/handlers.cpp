#include "module/handlers.h"

#include <cstdint>
#include <string>
#include <utility>

#include "capture/capture.h"
#include "module/conventions.h"

namespace tarnwell {

namespace {

// Reads argument 0 as a capture token: a number's int64 bits, or the
// generation part of a string. A failed number conversion raises an Error
// from the last Node-API error and yields no token.
bool ParseCaptureToken(const Napi::CallbackInfo& info, uint64_t* generation) {
  if (info.Length() == 0) return false;
  const Napi::Env env = info.Env();
  const napi_valuetype type = info[0].Type();
  if (type == napi_number) {
    int64_t value = 0;
    if (napi_get_value_int64(env, info[0], &value) != napi_ok) {
      Napi::Error::New(env).ThrowAsJavaScriptException();
      return false;
    }
    // A negative number keeps its bits: a generation no capture will reach.
    *generation = static_cast<uint64_t>(value);
    return *generation != 0;
  }
  if (type == napi_string) {
    return ParseCaptureTokenText(ReadUtf8(info, 0), generation);
  }
  return false;
}

Napi::Value RaiseLastNodeApiError(Napi::Env env) {
  Napi::Error::New(env).ThrowAsJavaScriptException();
  return env.Undefined();
}

void FreeCaptureBuffer(napi_env /*env*/, void* data, void* hint) {
  CapturedBytes::FreeStorage(data, reinterpret_cast<uintptr_t>(hint));
}

// Hands the captured mapping to JavaScript without copying; its capacity
// rides along as the finaliser's hint. Runtimes that refuse external
// buffers get a copy.
Napi::Value MakeCaptureBuffer(Napi::Env env, CapturedBytes bytes) {
  napi_value buffer = nullptr;
  if (bytes.size() != 0) {
    const napi_status status = napi_create_external_buffer(
        env, bytes.size(), bytes.data(), FreeCaptureBuffer,
        reinterpret_cast<void*>(static_cast<uintptr_t>(bytes.capacity())),
        &buffer);
    if (status == napi_ok) {
      bytes.Disown();
      return Napi::Value(env, buffer);
    }
    if (status == napi_generic_failure) {
      // Node failed after taking the pointer, and its failure path has
      // already handed it to the finaliser: freeing it here would free it
      // twice.
      bytes.Disown();
      return RaiseLastNodeApiError(env);
    }
    if (status != napi_no_external_buffers_allowed) {
      return RaiseLastNodeApiError(env);
    }
  }
  const napi_status status = napi_create_buffer_copy(
      env, bytes.size(), bytes.size() != 0 ? bytes.data() : nullptr, nullptr,
      &buffer);
  if (status != napi_ok) return RaiseLastNodeApiError(env);
  return Napi::Value(env, buffer);
}

}  // namespace

Napi::Value BeginDatasetCapture(const Napi::CallbackInfo& info) {
  const uint64_t generation = DatasetCapture::Process().Begin();
  char token[kCaptureTokenMaxLength];
  const size_t length = FormatCaptureToken(generation, token);
  return MakeString(info.Env(), std::string_view(token, length));
}

Napi::Value FinishDatasetCapture(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  uint64_t generation = 0;
  if (!ParseCaptureToken(info, &generation)) {
    // One exception per call: a failed conversion has raised its own.
    if (ExceptionPending(env)) return env.Null();
    generation = 0;
  }
  FinishOutcome outcome = DatasetCapture::Process().Finish(generation);
  if (outcome.status != FinishStatus::kOk) {
    // No token is the caller's mistake; the other statuses are the capture's.
    return RaiseError(env,
                      outcome.status == FinishStatus::kNoToken ? kCodeInvalidArgument
                                                               : kCodeCaptureFailed,
                      FinishErrorMessage(outcome.status));
  }
  return MakeCaptureBuffer(env, std::move(outcome.bytes));
}

Napi::Value CancelDatasetCapture(const Napi::CallbackInfo& info) {
  uint64_t generation = 0;
  if (ParseCaptureToken(info, &generation)) DatasetCapture::Process().Cancel(generation);
  return info.Env().Undefined();
}

}  // namespace tarnwell

// The conventions every handler shares: positional arguments, type tests
// where an optional argument of the wrong type takes its default, UTF-8
// strings with explicit lengths, and errors raised as pending JavaScript
// exceptions after which the handler returns null.
#pragma once

#include <napi.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwell {

inline bool IsString(const Napi::CallbackInfo& info, size_t index) {
  return index < info.Length() && info[index].Type() == napi_string;
}
inline bool IsNumber(const Napi::CallbackInfo& info, size_t index) {
  return index < info.Length() && info[index].Type() == napi_number;
}
inline bool IsBoolean(const Napi::CallbackInfo& info, size_t index) {
  return index < info.Length() && info[index].Type() == napi_boolean;
}
inline bool IsFunction(const Napi::CallbackInfo& info, size_t index) {
  return index < info.Length() && info[index].Type() == napi_function;
}

// Argument `index` as UTF-8 bytes; the caller has tested that it is a string.
inline std::string ReadUtf8(const Napi::CallbackInfo& info, size_t index) {
  return info[index].As<Napi::String>().Utf8Value();
}

inline bool OptionalBoolean(const Napi::CallbackInfo& info, size_t index,
                            bool fallback) {
  return IsBoolean(info, index) ? info[index].As<Napi::Boolean>().Value()
                                : fallback;
}

inline int32_t OptionalInt32(const Napi::CallbackInfo& info, size_t index,
                             int32_t fallback) {
  return IsNumber(info, index) ? info[index].As<Napi::Number>().Int32Value()
                               : fallback;
}

inline Napi::String MakeString(Napi::Env env, std::string_view bytes) {
  return Napi::String::New(env, bytes.data(), bytes.size());
}

// The codes of the errors the native functions raise, as the README's error
// table lists them. Each error is made with its code at the throw; nothing
// downstream reads a code off a message.
inline constexpr std::string_view kCodeNotInitialized = "TARNWELL_NOT_INITIALIZED";
inline constexpr std::string_view kCodeAlreadyInitialized = "TARNWELL_ALREADY_INITIALIZED";
inline constexpr std::string_view kCodeStartFailed = "TARNWELL_START_FAILED";
inline constexpr std::string_view kCodeInvalidArgument = "TARNWELL_INVALID_ARGUMENT";
inline constexpr std::string_view kCodeCaptureFailed = "TARNWELL_CAPTURE_FAILED";
inline constexpr std::string_view kCodeEngineError = "TARNWELL_ENGINE_ERROR";

enum class ErrorKind { kError, kTypeError, kRangeError };

// Makes an Error of `kind` with exactly `message` and `code` set; null when
// Node-API refused (an exception is then pending).
inline napi_value MakeCodedError(napi_env env, ErrorKind kind, std::string_view code,
                                 std::string_view message) {
  napi_value code_value = nullptr;
  napi_value text = nullptr;
  napi_value error = nullptr;
  if (napi_create_string_utf8(env, code.data(), code.size(), &code_value) != napi_ok ||
      napi_create_string_utf8(env, message.data(), message.size(), &text) != napi_ok)
    return nullptr;
  napi_status status = napi_generic_failure;
  switch (kind) {
    case ErrorKind::kError:
      status = napi_create_error(env, code_value, text, &error);
      break;
    case ErrorKind::kTypeError:
      status = napi_create_type_error(env, code_value, text, &error);
      break;
    case ErrorKind::kRangeError:
      status = napi_create_range_error(env, code_value, text, &error);
      break;
  }
  return status == napi_ok ? error : nullptr;
}

// Raise an Error with its code and exactly `message`, and give the handler
// its return value. [[nodiscard]] so "throw, then return null" cannot be
// half-written.
[[nodiscard]] inline Napi::Value RaiseError(Napi::Env env, std::string_view code,
                                            std::string_view message) {
  if (napi_value error = MakeCodedError(env, ErrorKind::kError, code, message))
    napi_throw(env, error);
  return env.Null();
}

// A malformed argument: a TypeError, always TARNWELL_INVALID_ARGUMENT.
[[nodiscard]] inline Napi::Value RaiseTypeError(Napi::Env env, std::string_view message) {
  if (napi_value error = MakeCodedError(env, ErrorKind::kTypeError, kCodeInvalidArgument, message))
    napi_throw(env, error);
  return env.Null();
}

// An argument out of its range: a RangeError, TARNWELL_INVALID_ARGUMENT.
[[nodiscard]] inline Napi::Value RaiseRangeError(Napi::Env env, std::string_view message) {
  if (napi_value error =
          MakeCodedError(env, ErrorKind::kRangeError, kCodeInvalidArgument, message))
    napi_throw(env, error);
  return env.Null();
}

// True when a Node-API call failed and left an exception pending; a handler
// that builds a result stops filling it then and lets the host raise it.
inline bool ExceptionPending(Napi::Env env) {
  return env.IsExceptionPending();
}

}  // namespace tarnwell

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

// Raise an Error (or TypeError) with exactly `message` and no code, and give
// the handler its return value. [[nodiscard]] so "throw, then return null"
// cannot be half-written.
[[nodiscard]] inline Napi::Value RaiseError(Napi::Env env,
                                            std::string_view message) {
  napi_value text = nullptr;
  napi_value error = nullptr;
  if (napi_create_string_utf8(env, message.data(), message.size(), &text) ==
          napi_ok &&
      napi_create_error(env, nullptr, text, &error) == napi_ok) {
    napi_throw(env, error);
  }
  return env.Null();
}

[[nodiscard]] inline Napi::Value RaiseTypeError(Napi::Env env,
                                                std::string_view message) {
  napi_value text = nullptr;
  napi_value error = nullptr;
  if (napi_create_string_utf8(env, message.data(), message.size(), &text) ==
          napi_ok &&
      napi_create_type_error(env, nullptr, text, &error) == napi_ok) {
    napi_throw(env, error);
  }
  return env.Null();
}

// True when a Node-API call failed and left an exception pending; a handler
// that builds a result stops filling it then and lets the host raise it.
inline bool ExceptionPending(Napi::Env env) {
  return env.IsExceptionPending();
}

}  // namespace tarnwell

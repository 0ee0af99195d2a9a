// The sixteen handlers, one per JavaScript function, in export-table order.
// Each lives in the handlers.cpp of its subsystem.
#pragma once

#include <napi.h>

namespace tarnwell {

Napi::Value InitSession(const Napi::CallbackInfo& info);           // session
Napi::Value Execute(const Napi::CallbackInfo& info);               // execution
Napi::Value ExecuteSync(const Napi::CallbackInfo& info);           // session
Napi::Value ClearOutput(const Napi::CallbackInfo& info);           // execution
Napi::Value GetOutput(const Napi::CallbackInfo& info);             // execution
Napi::Value SetBreak(const Napi::CallbackInfo& info);              // execution
Napi::Value Shutdown(const Napi::CallbackInfo& info);              // session
Napi::Value IsInitializedJS(const Napi::CallbackInfo& info);       // session
Napi::Value IsLibraryLoadedJS(const Napi::CallbackInfo& info);     // engine
Napi::Value BeginDatasetCapture(const Napi::CallbackInfo& info);   // capture
Napi::Value FinishDatasetCapture(const Napi::CallbackInfo& info);  // capture
Napi::Value CancelDatasetCapture(const Napi::CallbackInfo& info);  // capture
Napi::Value GetDatasetInfo(const Napi::CallbackInfo& info);        // introspection
Napi::Value GetVarMetadata(const Napi::CallbackInfo& info);        // introspection
Napi::Value GetDataRows(const Napi::CallbackInfo& info);           // introspection
Napi::Value GetSummary(const Napi::CallbackInfo& info);            // introspection

}  // namespace tarnwell

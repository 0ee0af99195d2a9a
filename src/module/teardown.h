// Cross-subsystem teardown hooks for environment and process exit.
#pragma once

#include <node_api.h>

namespace tarnwell {

// Marks every live request's thread-safe function as unusable, so no request
// thread calls into it after the process has begun to exit.
void CloseAllRequestSinks();

// The identity of the environment `env` as session owner.
const void* EnvironmentOwnerToken(napi_env env);

}  // namespace tarnwell

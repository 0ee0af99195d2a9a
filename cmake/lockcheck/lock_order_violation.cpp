// Takes the engine's output lock and then the session's lifecycle lock,
// against the order written in engine/engine_api.h and declared beside each
// owner. The lock check must reject this file; the same file with the order
// the right way round must compile (-DRIGHT_ORDER).
#include "session/session.h"

namespace tarnwell {

class LockOrderCase {
 public:
  void TakeBoth(Session& session, EngineLibrary& library) {
#if defined(RIGHT_ORDER)
    MutexLock lifecycle(session.lifecycle_mutex_);
    MutexLock output(library.output_mutex);
#else
    MutexLock output(library.output_mutex);
    MutexLock lifecycle(session.lifecycle_mutex_);
#endif
  }
};

}  // namespace tarnwell

#include "execution/streamer.h"
#include "session/session.h"

namespace tarnwell {

Session& ProcessSession() {
  // Never destroyed, like the library and the streamer it uses: an engine
  // call that ignores a break may still run while static destructors do.
  static Session* session = new Session(EngineLibrary::Instance(), &OutputStreamer::Instance());
  return *session;
}

}  // namespace tarnwell

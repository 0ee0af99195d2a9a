// Every call into the engine library from a thread other than the engine
// thread goes through here, under a lock that the unload also takes, so the
// library is never closed under a caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "session/session.h"

namespace tarnwell {

// Guards every StataSO_GetOutputBuffer call and the use of its text, and
// every clear of the buffer. Taken after g_stata_api_mutex.
extern Mutex g_output_mutex TW_ACQUIRED_AFTER(g_stata_api_mutex);
// Guards StataSO_SetBreak calls against an unload; never held across an
// engine command, so a break still reaches a running one. A leaf lock.
extern Mutex g_break_mutex TW_ACQUIRED_AFTER(g_output_mutex);

// Number of the command whose output the engine buffer holds: set by the
// engine thread when it clears the buffer for that command.
extern uint64_t g_output_owner_sequence TW_GUARDED_BY(g_output_mutex);

// The engine buffer's text up to its NUL; "" when the entry point or its
// result is null.
std::string CopyEngineOutput() TW_REQUIRES(g_output_mutex);
std::string ReadOutputBufferLocked();
// A poll thread's sample: what the buffer holds beyond `delivered`, cut
// from the engine's text in place, so a tick copies only the new part.
// False (and nothing computed) unless the buffer currently holds command
// `sequence`'s output.
bool SampleNewOutputOf(uint64_t sequence, std::string_view delivered,
                       std::string* chunk);

// getOutput and clearOutput: act only on a buffer that holds no stale text
// of a previous command (nothing posted and not yet cleared).
std::string ReadCurrentOutput();
void ClearCurrentOutput();
// setBreak: reaches the engine at once, without waiting for the command.
void RequestBreak();

// Runs `action` while no thread can be inside the engine library through
// the helpers above. The engine thread must not be running.
template <typename Action>
void WithLibraryReadersExcluded(Action&& action) {
  MutexLock api(g_stata_api_mutex);
  MutexLock output(g_output_mutex);
  MutexLock brk(g_break_mutex);
  action();
}

}  // namespace tarnwell

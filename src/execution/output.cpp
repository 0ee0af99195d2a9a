#include "execution/output.h"

#include "engine/engine_api.h"
#include "execution/chunking.h"

namespace tarnwell {

alignas(64) Mutex g_output_mutex;
Mutex g_break_mutex;
// Own cache lines: the engine thread writes these on every command, while
// every handler reads the entry points beside them.
alignas(64) uint64_t g_output_owner_sequence = 0;

std::string CopyEngineOutput() {
  StataSO_GetOutputBufferFn get = g_StataSO_GetOutputBuffer.load();
  if (get == nullptr) return std::string();
  const char* text = get();
  return text != nullptr ? std::string(text) : std::string();
}

std::string ReadOutputBufferLocked() {
  MutexLock lock(g_output_mutex);
  return CopyEngineOutput();
}

bool SampleNewOutputOf(uint64_t sequence, std::string_view delivered,
                       std::string* chunk) {
  MutexLock lock(g_output_mutex);
  if (g_output_owner_sequence != sequence) return false;
  StataSO_GetOutputBufferFn get = g_StataSO_GetOutputBuffer.load();
  const char* text = get != nullptr ? get() : nullptr;
  // The engine keeps the text readable while g_output_mutex is held.
  *chunk = ComputeIncrementalChunk(delivered, text != nullptr ? std::string_view(text)
                                                              : std::string_view());
  return true;
}

std::string ReadCurrentOutput() {
  if (!IsOutputBufferCurrent()) return std::string();
  MutexLock api(g_stata_api_mutex);
  MutexLock output(g_output_mutex);
  return CopyEngineOutput();
}

void ClearCurrentOutput() {
  if (!IsOutputBufferCurrent()) return;
  MutexLock api(g_stata_api_mutex);
  MutexLock output(g_output_mutex);
  if (StataSO_ClearOutputBufferFn clear = g_StataSO_ClearOutputBuffer.load())
    clear();
}

void RequestBreak() {
  MutexLock lock(g_break_mutex);
  if (StataSO_SetBreakFn set_break = g_StataSO_SetBreak.load()) set_break();
}

}  // namespace tarnwell

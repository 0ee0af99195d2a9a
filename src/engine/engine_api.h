// The engine library: its handle, its six entry points, and the locks that
// keep it open under every caller. Nothing outside src/engine/ calls an entry
// point or sees the handle; the session and the execution code reach the
// engine only through EngineLibrary.
//
// Lock order of the module, outermost first. Each lock is a member of its
// owner, declared there with its place in this order, so that the analysis
// (-Wthread-safety-beta) rejects two locks taken the wrong way round:
//   Session::lifecycle_mutex_          session start and stop (session/)
//   EngineLibrary::api_mutex           engine calls that change engine state
//   OutputStreamer::mutex_             the streamer's running command (execution/)
//   EngineLibrary::output_mutex        output buffer reads and clears
//   EngineLibrary::break_mutex         break requests and the command they may reach
//   DatasetCapture::mutex_             capture state (capture/), a leaf
// Session::mutex_ (the command queue) and each environment's dispatcher lock
// are taken under nothing but the lifecycle lock, and nothing is taken under
// them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/mutex.h"

namespace tarnwell {

using StataSO_MainFn = int (*)(int argc, char** argv);
using StataSO_ExecuteFn = int (*)(const char* code, int echo);
using StataSO_ClearOutputBufferFn = void (*)();
using StataSO_GetOutputBufferFn = const char* (*)();
using StataSO_SetBreakFn = void (*)();
using StataSO_ShutdownFn = void (*)();

class EngineLibrary {
 public:
  // Public only so that the locks of the layers above can declare their
  // place in the order against them; nothing outside this class takes them.
  Mutex api_mutex;
  alignas(64) Mutex output_mutex TW_ACQUIRED_AFTER(api_mutex);
  Mutex break_mutex TW_ACQUIRED_AFTER(output_mutex);

  // Never destroyed: an engine call that ignores a break may still be
  // running on the engine thread while the process's static destructors run.
  static EngineLibrary& Instance();

  // "" on success, otherwise the error text. Closes a library that is
  // already open first. Callers make sure no engine thread runs.
  std::string Load(const std::string& path) TW_EXCLUDES(api_mutex, output_mutex, break_mutex);
  // Closes the library and clears the entry points while no caller is
  // inside it.
  void Unload() TW_EXCLUDES(api_mutex, output_mutex, break_mutex);
  bool Resolved() const;
  bool Loaded() const;
  // For the loader's tests: whether a handle or an entry point is left.
  bool HasHandle() const { return handle_.load() != nullptr; }

  // On the engine thread, with no lock held.
  int Main(int argc, char** argv);
  // One command on the engine thread: clear the buffer, mark it as
  // `owner`'s, call `on_cleared`, run the command with breaks aimed at
  // `owner`, and copy its output. The engine lock is held throughout, so the
  // output is the command's own whatever comes next.
  template <typename OnCleared>
  int RunCommand(const char* code, int echo, const void* owner, std::string* output,
                 OnCleared&& on_cleared) TW_EXCLUDES(api_mutex);
  void Shutdown() TW_EXCLUDES(api_mutex);

  // The buffer's text up to its NUL, under the output lock only.
  std::string CopyOutput() TW_EXCLUDES(output_mutex);
  // A streamer's sample: calls `read(text)` with the buffer's text, valid
  // only during the call, and returns true; false (nothing called) unless
  // the buffer holds `owner`'s command.
  template <typename Read>
  bool ReadOutputOf(const void* owner, Read&& read) TW_EXCLUDES(output_mutex);
  // getOutput and clearOutput: wait for a running command (engine lock).
  std::string ReadOutput() TW_EXCLUDES(api_mutex, output_mutex);
  void ClearOutput() TW_EXCLUDES(api_mutex, output_mutex);

  // setBreak: reaches whatever command runs, at once.
  void Break() TW_EXCLUDES(break_mutex);
  // A cancel: breaks only while `owner`'s command runs, never the next one.
  bool BreakIfRunning(const void* owner) TW_EXCLUDES(break_mutex);

 private:
  EngineLibrary() = default;
  std::string CopyOutputLocked() TW_REQUIRES(output_mutex);
  void SetBreakTarget(const void* owner) TW_EXCLUDES(break_mutex);
  void ClearEntryPoints();
  void CloseExclusively() TW_EXCLUDES(api_mutex, output_mutex, break_mutex);

  // Written only while every lock above is held and no engine thread runs;
  // atomic so that readiness tests from any thread never race a load.
  std::atomic<void*> handle_{nullptr};
  std::atomic<StataSO_MainFn> main_{nullptr};
  std::atomic<StataSO_ExecuteFn> execute_{nullptr};
  std::atomic<StataSO_ClearOutputBufferFn> clear_{nullptr};
  std::atomic<StataSO_GetOutputBufferFn> get_output_{nullptr};
  std::atomic<StataSO_SetBreakFn> set_break_{nullptr};
  std::atomic<StataSO_ShutdownFn> shutdown_{nullptr};

  // The command whose output the buffer holds, set when it is cleared.
  alignas(64) const void* output_owner_ TW_GUARDED_BY(output_mutex) = nullptr;
  // The command a targeted break may reach: set just before it runs and
  // cleared just after, both under the break lock.
  const void* break_target_ TW_GUARDED_BY(break_mutex) = nullptr;
};

template <typename OnCleared>
int EngineLibrary::RunCommand(const char* code, int echo, const void* owner,
                              std::string* output, OnCleared&& on_cleared) {
  int return_code = -1;
  MutexLock api(api_mutex);
  {
    // Readers on other threads copy the buffer under the output lock only,
    // so the clear must not run under their feet.
    MutexLock out(output_mutex);
    if (StataSO_ClearOutputBufferFn clear = clear_.load()) clear();
    output_owner_ = owner;
  }
  on_cleared();
  SetBreakTarget(owner);
  if (StataSO_ExecuteFn execute = execute_.load()) return_code = execute(code, echo);
  SetBreakTarget(nullptr);
  MutexLock out(output_mutex);
  *output = CopyOutputLocked();
  return return_code;
}

template <typename Read>
bool EngineLibrary::ReadOutputOf(const void* owner, Read&& read) {
  MutexLock lock(output_mutex);
  if (output_owner_ != owner) return false;
  StataSO_GetOutputBufferFn get = get_output_.load();
  const char* text = get != nullptr ? get() : nullptr;
  // The engine keeps the text readable while the output lock is held.
  read(text != nullptr ? std::string_view(text) : std::string_view());
  return true;
}

void SetPlatformEnv(const char* name, const char* value);

}  // namespace tarnwell

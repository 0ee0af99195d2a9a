// Shared helpers for the C++ suites that run the scripted stand-in engine.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "deadline.h"

namespace tarnwell::testing {

inline std::string EnginePath(const char* variant = "tarnwell_scripted") {
  return std::string(TARNWELL_ENGINE_DIR) + "/lib" + variant + ".so";
}

// A fresh folder for the gate files that the stand-in engine's `await` and
// `touch` directives use, so a test makes an order happen without sleeping.
class GateFolder {
 public:
  GateFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() /
                           "tarnwell-gates-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~GateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  void Open(const std::string& name) const { std::ofstream(Path(name)).close(); }
  // Blocks until the engine has reached a `touch` of this gate.
  void AwaitTouched(const std::string& name) const {
    AwaitWithin("the engine's touch of a gate",
                [&] { return std::filesystem::exists(Path(name)); });
  }

 private:
  std::string path_;
};

}  // namespace tarnwell::testing

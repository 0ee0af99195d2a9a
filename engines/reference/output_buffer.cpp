#include "output_buffer.h"

namespace tarnwell::reference {

void OutputBuffer::Append(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  live_.append(text);
}

void OutputBuffer::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  live_.clear();
}

const char* OutputBuffer::Snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_.assign(live_);
  return snapshot_.c_str();
}

std::string OutputBuffer::Contents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_;
}

}  // namespace tarnwell::reference

#pragma once
// The one shared record of a window-mode process. Each field has its own lock, held
// only to copy, compare or replace the value, never across a request, a file
// operation or a child process, and never two at once.
#include <mutex>
#include <optional>
#include <string>

namespace qv {

template <class T>
class Guarded {
 public:
  T get() const {
    std::lock_guard lock(m_);
    return v_;
  }
  void set(T value) {
    std::lock_guard lock(m_);
    v_ = std::move(value);
  }
  template <class U>
  bool equals(const U& other) const {
    std::lock_guard lock(m_);
    return v_ == other;
  }

 private:
  mutable std::mutex m_;
  T v_{};
};

struct AppState {
  Guarded<std::string> api_base;
  Guarded<std::string> token;
  Guarded<std::optional<std::string>> active_profile;
};

}  // namespace qv

#pragma once
// A Responder for tests: records every answer with the thread it came from, so a
// test can wait for the first one, check that there is exactly one, and see that it
// did not come from the caller's thread.
#include "platform/invoke.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace qv::test {

struct Answer {
  std::variant<Json, std::string> value;  // resolved JSON, or the rejection text
  std::thread::id thread;

  bool resolved() const { return value.index() == 0; }
  const Json& json() const { return std::get<0>(value); }
  const std::string& error() const { return std::get<1>(value); }
};

class RecordingResponder : public Responder {
 public:
  void resolve(Json value) override { record(std::move(value)); }
  void reject(std::string message) override { record(std::move(message)); }

  // The first answer, waiting at most `limit` for it. The default is no estimate of
  // how long an answer takes: it only ends a test whose call never answers.
  std::optional<Answer> wait(std::chrono::milliseconds limit = std::chrono::minutes(3)) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, limit, [&] { return !answers_.empty(); })) return std::nullopt;
    return answers_.front();
  }

  std::size_t count() const {
    std::lock_guard lock(m_);
    return answers_.size();
  }

 private:
  void record(std::variant<Json, std::string> value) {
    {
      std::lock_guard lock(m_);
      answers_.push_back(Answer{std::move(value), std::this_thread::get_id()});
    }
    cv_.notify_all();
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

}  // namespace qv::test

#pragma once
// Runs script in the page of a window that another process shows: the real
// executable, started with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT, serves
// WebKit's remote inspector there, and this client speaks its protocol over a
// WebSocket. Every wait has a deadline, so a window whose main loop is stuck shows
// as a failure with a reason instead of a test that never ends.
#include "platform/json.h"
#include "platform/result.h"

#include <chrono>
#include <memory>
#include <string>

namespace qv::test {

class PageInspector {
 public:
  // Waits until the inspector on 127.0.0.1:port lists a page, then attaches to it.
  static Result<std::unique_ptr<PageInspector>> attach(int port, std::chrono::steady_clock::time_point deadline);
  ~PageInspector();
  PageInspector(const PageInspector&) = delete;
  PageInspector& operator=(const PageInspector&) = delete;

  // The value of a script expression (as JSON), or why there is none: it threw, the
  // inspector refused it or closed the connection, or no answer came before the
  // deadline.
  Result<Json> evaluate(const std::string& expression, std::chrono::steady_clock::time_point deadline);

  // Evaluates the expression every 50 ms until it is truthy (one that throws counts
  // as false); the truthy value, or why it never became truthy.
  Result<Json> until(const std::string& expression, std::chrono::steady_clock::time_point deadline);

 private:
  explicit PageInspector(int socket) : socket_(socket) {}
  Result<Json> next_message(std::chrono::steady_clock::time_point deadline);
  Result<Unit> send_text(const std::string& text);

  int socket_;
  std::string buffered_;  // bytes read past the last whole frame
  std::string target_;    // the page target's id, as the inspector named it
  int next_id_ = 1;
};

}  // namespace qv::test

#include "support/page_inspector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using qv::Json;
using qv::test::PageInspector;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reads n bytes, or fewer when the client closed first.
std::string read_exactly(int fd, std::size_t n) {
  std::string bytes;
  while (bytes.size() < n) {
    char chunk[4096];
    const ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, n - bytes.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

// An HTTP request's line and headers; a byte at a time, so nothing after them is
// taken from the socket.
std::string read_head(int fd) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    const std::string byte = read_exactly(fd, 1);
    if (byte.empty()) break;
    head += byte;
  }
  return head;
}

// The text of one masked frame from the client; empty when the client closed first.
std::string read_frame(int fd) {
  const std::string head = read_exactly(fd, 2);
  if (head.size() < 2) return "";
  std::size_t size = static_cast<unsigned char>(head[1]) & 0x7F;
  if (size >= 126) {
    const std::string extended = read_exactly(fd, size == 126 ? 2 : 8);
    size = 0;
    for (unsigned char byte : extended) size = size << 8 | byte;
  }
  const std::string mask = read_exactly(fd, 4);
  std::string text = read_exactly(fd, size);
  if (mask.size() < 4 || text.size() < size) return "";
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(text[i] ^ mask[i % 4]);
  return text;
}

// A server's text frame, unmasked as the protocol wants it.
std::string frame(const Json& message) {
  const std::string text = qv::json::write(message);
  std::string bytes(1, '\x81');
  if (text.size() < 126) {
    bytes += static_cast<char>(text.size());
  } else {
    bytes += static_cast<char>(126);
    bytes += static_cast<char>(text.size() >> 8);
    bytes += static_cast<char>(text.size() & 0xFF);
  }
  return bytes + text;
}

// A client that went away early is the client's failure to report, not ours.
void send_all(int fd, std::string bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    bytes.erase(0, static_cast<std::size_t>(sent));
  }
}

// Where the stand-in stops behaving like WebKit's inspector with a live page.
enum class Ending {
  answer,               // answers the evaluation through the page target
  silent,               // takes the evaluation and never answers it
  refuse,               // refuses the outer message, as for a target that is gone
  close,                // closes the connection instead of answering
  reset,                // breaks the connection instead of answering
  close_at_handshake,   // closes instead of accepting the WebSocket
  close_before_target,  // accepts the WebSocket, then closes before naming the page
};

// WebKit's remote inspector as far as one evaluation needs it: the index of pages
// on one connection, then the page's WebSocket on the next.
class StandInInspector {
 public:
  explicit StandInInspector(Ending ending) : ending_(ending) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      const int error = errno;
      if (listener_ >= 0) ::close(listener_);
      throw std::runtime_error(std::string("cannot listen on loopback: ") + std::strerror(error));
    }
    port_ = ntohs(address.sin_port);
    server_ = std::thread([this] { serve(); });
  }

  ~StandInInspector() {
    // Wakes an accept still waiting for a client that gave up before connecting.
    ::shutdown(listener_, SHUT_RDWR);
    server_.join();
    ::close(listener_);
  }

  int port() const { return port_; }

  // What the client sent over the WebSocket, as read.
  std::string request() {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  void serve() {
    const int index = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (index < 0) return;
    read_head(index);
    send_all(index, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"
                    "<a href=\"/socket/1/1/WebPage\">Quorbit VPN</a>\n");
    ::close(index);
    const int page = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (page < 0) return;
    converse(page);
    ::close(page);
  }

  void converse(int fd) {
    if (!read_head(fd).starts_with("GET /socket/1/1/WebPage HTTP/1.1\r\n")) return;
    if (ending_ == Ending::close_at_handshake) return;
    send_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    if (ending_ == Ending::close_before_target) return;
    send_all(fd, frame({{"method", "Target.targetCreated"},
                        {"params", {{"targetInfo", {{"targetId", "page-1"}, {"type", "page"}}}}}}));
    const std::string text = read_frame(fd);
    {
      std::lock_guard lock(mutex_);
      request_ = text;
    }
    const auto outer = qv::json::parse(text);
    if (!outer || !outer->is_object()) return;
    const Json id = outer->value("id", Json());
    switch (ending_) {
      case Ending::answer: {
        // The outer message's own answer carries nothing; the page's comes wrapped.
        send_all(fd, frame({{"id", id}, {"result", Json::object()}}));
        const auto inner = qv::json::parse((*outer)["params"].value("message", ""));
        if (!inner || !inner->is_object()) return;
        const Json reply = {{"id", inner->value("id", Json())},
                            {"result", {{"result", {{"type", "number"}, {"value", 3}}}}}};
        send_all(fd, frame({{"method", "Target.dispatchMessageFromTarget"},
                            {"params", {{"targetId", "page-1"}, {"message", qv::json::write(reply)}}}}));
        break;
      }
      case Ending::refuse:
        send_all(fd, frame({{"id", id},
                            {"error", {{"code", -32000}, {"message", "Missing target for given targetId"}}}}));
        break;
      case Ending::reset: {
        // Closing with a zero linger sends a reset instead of the end of the stream.
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return;
      }
      case Ending::silent:
        break;
      default:
        return;
    }
    // Keeps the connection until the client lets go of it, so that only what was
    // sent can end the client's wait.
    while (!read_exactly(fd, 1).empty()) {
    }
  }

  Ending ending_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::string request_;
  std::thread server_;
};

// Attaches to the inspector and evaluates "1 + 2", the evaluation allowed `wait`;
// the first failure ends it.
qv::Result<Json> attach_and_evaluate(int port, Clock::duration wait) {
  auto page = PageInspector::attach(port, Clock::now() + 60s);
  if (!page) return qv::fail(page.error());
  return (*page)->evaluate("1 + 2", Clock::now() + wait);
}

TEST(PageInspectorTest, EvaluatesInThePageTarget) {
  StandInInspector inspector(Ending::answer);
  const auto started = Clock::now();
  auto value = attach_and_evaluate(inspector.port(), 60s);
  EXPECT_LT(Clock::now() - started, 30s);
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(*value, Json(3));
  const auto outer = qv::json::parse(inspector.request());
  ASSERT_TRUE(outer.has_value()) << inspector.request();
  EXPECT_EQ((*outer)["method"], "Target.sendMessageToTarget");
  EXPECT_EQ((*outer)["params"]["targetId"], "page-1");
  const auto inner = qv::json::parse((*outer)["params"].value("message", ""));
  ASSERT_TRUE(inner.has_value()) << inspector.request();
  EXPECT_EQ((*inner)["method"], "Runtime.evaluate");
  EXPECT_EQ((*inner)["params"]["expression"], "1 + 2");
}

TEST(PageInspectorTest, AnInspectorThatGivesUpIsReportedAtOnceWithItsReason) {
  struct Case {
    const char* name;
    Ending ending;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"refuses", Ending::refuse, {"refused", "Missing target for given targetId", "-32000"}},
      {"closes", Ending::close, {"the inspector closed the connection", "1 + 2"}},
      {"resets", Ending::reset, {"the inspector closed the connection", std::strerror(ECONNRESET)}},
      {"closes at the handshake", Ending::close_at_handshake,
       {"did not answer the WebSocket handshake", "the inspector closed the connection"}},
      {"closes before the target", Ending::close_before_target, {"the inspector closed the connection"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInInspector inspector(c.ending);
    const auto started = Clock::now();
    auto value = attach_and_evaluate(inspector.port(), 60s);
    // Well before the deadline: nothing else was coming.
    EXPECT_LT(Clock::now() - started, 30s);
    ASSERT_FALSE(value.ok()) << qv::json::write(*value);
    for (const std::string& part : c.says) EXPECT_NE(value.error().find(part), std::string::npos) << value.error();
    EXPECT_EQ(value.error().find("deadline"), std::string::npos) << value.error();
  }
}

TEST(PageInspectorTest, OnlySilenceIsReportedAsTheDeadline) {
  StandInInspector inspector(Ending::silent);
  auto page = PageInspector::attach(inspector.port(), Clock::now() + 60s);
  ASSERT_TRUE(page.ok()) << page.error();
  const auto deadline = Clock::now() + 1s;
  auto value = (*page)->evaluate("1 + 2", deadline);
  EXPECT_GE(Clock::now(), deadline);
  ASSERT_FALSE(value.ok()) << qv::json::write(*value);
  EXPECT_NE(value.error().find("before the deadline"), std::string::npos) << value.error();
  EXPECT_EQ(value.error().find("closed"), std::string::npos) << value.error();
}

}  // namespace

#include "support/page_inspector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <regex>
#include <thread>

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A connected socket, or -1 while nothing listens there yet.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Result<Unit> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return fail(std::string("cannot write to the inspector: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return Unit{};
}

// Appends what the socket has, waiting for it until the deadline; otherwise why
// nothing came. A connection the inspector closed (or broke) is reported at once
// and as such, so a window that went away is not mistaken for a stuck one.
Result<Unit> read_some(int fd, std::string& into, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that what is reported as the deadline has really passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail("no message from the inspector before the deadline");
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) return fail(std::string("cannot wait for the inspector: ") + std::strerror(errno));
    if (ready <= 0) continue;
    char chunk[65536];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) return fail("the inspector closed the connection");
    if (got < 0) return fail(std::string("the inspector closed the connection: ") + std::strerror(errno));
    into.append(chunk, static_cast<std::size_t>(got));
    return Unit{};
  }
}

// The WebSocket path of the first page the inspector's index lists; empty while it
// lists none (or does not answer yet).
std::string page_socket_path(int port, Clock::time_point deadline) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "";
  std::string index;
  if (send_all(fd, "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) {
    // The index ends where the inspector closes the connection.
    while (read_some(fd, index, deadline)) {
    }
  }
  ::close(fd);
  std::smatch found;
  static const std::regex path(R"(/socket/[0-9]+/[0-9]+/WebPage)");
  return std::regex_search(index, found, path) ? found.str() : "";
}

}  // namespace

Result<std::unique_ptr<PageInspector>> PageInspector::attach(int port, Clock::time_point deadline) {
  std::string path;
  while ((path = page_socket_path(port, deadline)).empty()) {
    if (Clock::now() > deadline) return fail("the inspector on port " + std::to_string(port) + " listed no page");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int fd = connect_loopback(port);
  if (fd < 0) return fail("cannot connect to the inspector on port " + std::to_string(port));
  std::unique_ptr<PageInspector> inspector(new PageInspector(fd));
  const std::string handshake = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: cXVvcmJpdC10ZXN0LWtleQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (auto sent = send_all(fd, handshake); !sent) return fail(sent.error());
  std::string& buffered = inspector->buffered_;
  std::size_t end = std::string::npos;
  while ((end = buffered.find("\r\n\r\n")) == std::string::npos) {
    if (auto read = read_some(fd, buffered, deadline); !read) {
      return fail("the inspector did not answer the WebSocket handshake: " + read.error());
    }
  }
  if (buffered.rfind("HTTP/1.1 101", 0) != 0) return fail("the inspector refused the WebSocket: " + buffered);
  buffered.erase(0, end + 4);
  // The page's own target is announced first; every evaluation is addressed to it.
  for (;;) {
    auto message = inspector->next_message(deadline);
    if (!message) return fail(message.error());
    if (message->value("method", "") == "Target.targetCreated") {
      inspector->target_ = (*message)["params"]["targetInfo"].value("targetId", "");
      return inspector;
    }
  }
}

PageInspector::~PageInspector() { ::close(socket_); }

Result<Unit> PageInspector::send_text(const std::string& text) {
  // A client masks every frame it sends.
  std::string frame(1, '\x81');
  // The length in the fewest bytes that hold it, as the protocol demands.
  const std::size_t size = text.size();
  const int length_bytes = size < 126 ? 0 : size < 65536 ? 2 : 8;
  frame += static_cast<char>(0x80 | (length_bytes == 0 ? size : length_bytes == 2 ? 126 : 127));
  for (int shift = 8 * (length_bytes - 1); shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xFF);
  static std::mt19937 random{std::random_device{}()};
  char mask[4];
  for (char& byte : mask) byte = static_cast<char>(random() & 0xFF);
  frame.append(mask, 4);
  for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  return send_all(socket_, frame);
}

Result<Json> PageInspector::next_message(Clock::time_point deadline) {
  std::string message;
  for (;;) {
    // A frame's header is two bytes, then 0, 2 or 8 bytes of length; the server
    // sends unmasked frames.
    auto need = [&](std::size_t size) -> Result<Unit> {
      while (buffered_.size() < size) {
        if (auto read = read_some(socket_, buffered_, deadline); !read) return read;
      }
      return Unit{};
    };
    if (auto got = need(2); !got) return fail(got.error());
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffered_.data());
    const bool last = (bytes[0] & 0x80) != 0;
    const int opcode = bytes[0] & 0x0F;
    std::size_t header = 2;
    std::uint64_t size = bytes[1] & 0x7F;
    if (size >= 126) {
      const std::size_t extra = size == 126 ? 2 : 8;
      if (auto got = need(2 + extra); !got) return fail(got.error());
      bytes = reinterpret_cast<const unsigned char*>(buffered_.data());
      size = 0;
      for (std::size_t i = 0; i < extra; ++i) size = size << 8 | bytes[2 + i];
      header += extra;
    }
    if (auto got = need(header + size); !got) return fail(got.error());
    std::string payload = buffered_.substr(header, size);
    buffered_.erase(0, header + size);
    if (opcode == 8) return fail("the inspector closed the connection: " + payload.substr(std::min<std::size_t>(2, payload.size())) + " after " + message);
    if (opcode == 9) {
      // A ping wants its payload back as a pong; small enough for one header byte.
      std::string pong = "\x8A";
      pong += static_cast<char>(0x80 | payload.size());
      pong.append(4, '\0');
      pong += payload;
      if (auto sent = send_all(socket_, pong); !sent) return fail(sent.error());
      continue;
    }
    if (opcode != 0 && opcode != 1) continue;
    message += payload;
    if (!last) continue;
    auto parsed = json::parse(message);
    if (!parsed || !parsed->is_object()) return fail("the inspector sent what is not a JSON object: " + message);
    return std::move(*parsed);
  }
}

Result<Json> PageInspector::evaluate(const std::string& expression, Clock::time_point deadline) {
  const int id = next_id_++;
  const Json inner = {{"id", id},
                      {"method", "Runtime.evaluate"},
                      {"params", {{"expression", expression}, {"returnByValue", true}}}};
  const Json outer = {{"id", id},
                      {"method", "Target.sendMessageToTarget"},
                      {"params", {{"targetId", target_}, {"message", json::write(inner)}}}};
  if (auto sent = send_text(json::write(outer)); !sent) return fail(sent.error());
  for (;;) {
    auto message = next_message(deadline);
    if (!message) return fail(message.error() + " (evaluating " + expression + ")");
    // The inspector answers the outer message itself only to refuse it (its target
    // is gone, say); no answer from the page follows then.
    if (message->value("id", -1) == id && message->contains("error")) {
      return fail("the inspector refused " + expression + ": " + json::write((*message)["error"]));
    }
    if (message->value("method", "") != "Target.dispatchMessageFromTarget") continue;
    auto reply = json::parse((*message)["params"].value("message", ""));
    if (!reply || reply->value("id", -1) != id) continue;
    if (reply->contains("error")) return fail("the inspector refused " + expression + ": " + json::write(*reply));
    const Json& result = (*reply)["result"];
    if (result.value("wasThrown", false)) {
      return fail(expression + " threw: " + result["result"].value("description", ""));
    }
    return result["result"].value("value", Json());
  }
}

Result<Json> PageInspector::until(const std::string& expression, Clock::time_point deadline) {
  // A page still loading may not have the elements the expression reads yet.
  const std::string guarded = "(() => { try { return (" + expression + "); } catch (e) { return false; } })()";
  for (;;) {
    auto value = evaluate(guarded, deadline);
    if (!value) return value;
    const Json& v = *value;
    const bool truthy = !(v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_string() && v.get<std::string>().empty()) ||
                          (v.is_number() && v.get<double>() == 0));
    if (truthy) return value;
    if (Clock::now() > deadline) return fail("still not true at the deadline: " + expression);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace qv::test

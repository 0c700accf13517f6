#pragma once
// What the tests against the stand-in service share: canned replies, the client's
// log lines out of captured output, and a fixture signed in to a fresh service.
#include "main/state.h"
#include "stand_in.h"
#include "support/temp_home.h"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

// A reply the service gives instead of its normal one, to every matching request.
standin::Fault fault(int status, std::string body, std::string content_type = "application/json");

// The normal reply, started only after `delay`.
standin::Fault late_reply(std::chrono::milliseconds delay);

// The normal reply, its body held back until the service releases it.
standin::Fault held_reply();

// A chain of `length` redirects on the service that ends in the normal reply.
standin::Fault redirect_chain(int length);

// Runs `call` on a thread of its own while the service holds its bodies back (see
// standin::Fault::hold_body) and gives it `patience` to answer. The bodies are let
// go afterwards either way, so a call still waiting for one ends too. Nothing when
// the call did not answer in time.
template <class Call>
auto answer_while_held(standin::Service& service, Call call,
                       std::chrono::milliseconds patience = std::chrono::seconds(20))
    -> std::optional<decltype(call())> {
  auto pending = std::async(std::launch::async, std::move(call));
  const bool answered = pending.wait_for(patience) == std::future_status::ready;
  service.release_held_bodies();
  auto value = pending.get();
  if (!answered) return std::nullopt;
  return value;
}

// The lines of captured output that start with "[qv] ", in order, without their
// line ends.
std::vector<std::string> qv_lines(const std::string& captured);

// Options for a stand-in that serves HTTPS with a fresh self-signed certificate,
// written into the existing directory `dir`; nothing trusts it unless told to.
standin::Options tls_options(const std::string& dir);

// Unsets the proxy variables for the rest of the test, so that whatever the machine
// has set cannot send loopback requests anywhere else.
void clear_proxy_env(TempHome& home);

// A temporary home without proxy variables, a stand-in service of its own, and a
// state signed in to it as the demo account.
class SignedInTest : public TempHomeTest {
 protected:
  void SetUp() override;

  // Answers the requests for `path` (only those with `method`, when one is given)
  // with this status and body until the faults are cleared.
  void answer(const std::string& path, int status, const std::string& body, const std::string& method = {});

  // The one request that reached the service; a failure when there was not exactly one.
  standin::Recorded only_request() const;

  standin::Service service_;
  AppState state_;
  std::string token_;
};

}  // namespace qv::test

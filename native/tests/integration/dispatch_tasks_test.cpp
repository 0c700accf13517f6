// The dispatcher with real commands running against the stand-in: one slow call
// must not hold up the others, and every call is answered exactly once.
#include "main/dispatch.h"

#include "stand_in.h"
#include "support/payload_reader.h"
#include "support/recording_responder.h"
#include "support/service_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using qv::Json;
using qv::test::RecordingResponder;
using namespace std::chrono_literals;

// Each test gets its own fixture, so `state_` starts as a new `AppState` with no API base or
// token. The two tests that need an API base and token set them on `state_` before dispatching.
class DispatchTasksTest : public qv::test::TempHomeTest {
 protected:
  void SetUp() override { qv::test::clear_proxy_env(home_); }

  // The expectation only checks that `dispatch_command` accepted the named command; the answer
  // comes later through the returned responder. Each call gets its own responder, so the test can
  // wait on it and count how many answers reached it.
  std::shared_ptr<RecordingResponder> call(const std::string& name, qv::Payload args) {
    auto reply = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(qv::dispatch_command(state_, name, qv::test::reader_of(std::move(args)), reply)) << name;
    return reply;
  }

  standin::Service service_;
  std::shared_ptr<qv::AppState> state_ = std::make_shared<qv::AppState>();
};

TEST_F(DispatchTasksTest, SlowCallDoesNotHoldUpOthers) {
  // The sign-in's reply stays held back until every other call has been answered,
  // however long a loaded machine takes over them: a call queued behind it would
  // never be.
  standin::Fault held;
  held.status = 0;
  held.hold_body = true;
  // The held body is set for one use on the login path. Only the sign-in's reply is held back;
  // later requests to the service are answered normally.
  held.times = 1;
  service_.inject("/api/login", held);
  // The base and token go into the state before the login is dispatched. The `api_me` and
  // `vpn_active` calls therefore run as a signed-in user, while the login's own reply is still
  // held.
  state_->api_base.set(service_.base_url());
  state_->token.set(service_.issue_token("demo"));

  auto login = call("api_login", Json{{"apiBase", service_.base_url()}, {"username", "demo"},
                                      {"password", "demo-password"}});
  std::vector<std::shared_ptr<RecordingResponder>> others;
  // Ten rounds of two commands queue twenty calls behind the held sign-in. Each of them must be
  // answered while the sign-in still waits.
  for (int i = 0; i < 10; ++i) {
    others.push_back(call("api_me", Json::object()));
    others.push_back(call("vpn_active", Json::object()));
  }
  for (std::size_t i = 0; i < others.size(); ++i) {
    auto answer = others[i]->wait();
    ASSERT_TRUE(answer.has_value()) << "call " << i << " waited behind the slow one";
    EXPECT_TRUE(answer->resolved()) << i << ": " << (answer->resolved() ? "" : answer->error());
  }
  // A count of zero shows that the sign-in's answer was not delivered while its body was held. A
  // premature or error answer would show up here as a count of one.
  EXPECT_EQ(login->count(), 0u) << "the slow call is still under way";

  service_.release_held_bodies();
  auto answer = login->wait();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->resolved()) << answer->error();
  EXPECT_EQ(answer->json(), Json("demo"));
  // The pause gives any second, duplicate answer time to arrive. The counts of one that follow
  // then show that each call was answered exactly once.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(login->count(), 1u);
  for (const auto& reply : others) EXPECT_EQ(reply->count(), 1u);
}

// Errors from commands reach the responder as their plain text. The first call finds no sign-in in
// the new state and is rejected with "not logged in".
TEST_F(DispatchTasksTest, ErrorTextsRejectUnchanged) {
  auto signed_out = call("api_me", Json::object());
  auto answer = signed_out->wait();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->resolved());
  EXPECT_EQ(answer->error(), "not logged in");

  // The trailing slash on the base address still reaches the service's login path. The wrong
  // password comes back as the service's refusal text, not as a transport error.
  auto refused = call("api_login", Json{{"apiBase", service_.base_url() + "/"}, {"username", "demo"},
                                        {"password", "nope"}});
  answer = refused->wait();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->resolved());
  EXPECT_EQ(answer->error(), "invalid username or password");
}

TEST_F(DispatchTasksTest, ManyCallsAtOnceEachAnsweredOnce) {
  state_->api_base.set(service_.base_url());
  state_->token.set(service_.issue_token("demo"));
  std::vector<std::shared_ptr<RecordingResponder>> replies;
  // Forty calls alternate by parity: odd `i` sends `api_locations` and even `i` sends `api_me`, so
  // twenty of each run at once.
  for (int i = 0; i < 40; ++i) replies.push_back(call(i % 2 ? "api_locations" : "api_me", Json::object()));
  for (const auto& reply : replies) {
    auto answer = reply->wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->resolved()) << (answer->resolved() ? "" : answer->error());
    // Each answer must come from a thread other than the test's own. The commands therefore run
    // off the caller's thread.
    EXPECT_NE(answer->thread, std::this_thread::get_id());
  }
  std::this_thread::sleep_for(50ms);
  for (const auto& reply : replies) EXPECT_EQ(reply->count(), 1u);
}

}  // namespace

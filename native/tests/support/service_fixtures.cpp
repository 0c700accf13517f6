#include "support/service_fixtures.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <utility>

namespace qv::test {

standin::Fault fault(int status, std::string body, std::string content_type) {
  standin::Fault f;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}

standin::Fault late_reply(std::chrono::milliseconds delay) {
  standin::Fault f;
  f.status = 0;
  f.delay = delay;
  return f;
}

standin::Fault held_reply() {
  standin::Fault f;
  f.status = 0;
  f.hold_body = true;
  return f;
}

standin::Fault redirect_chain(int length) {
  standin::Fault f;
  f.status = 0;
  f.redirects = length;
  return f;
}

// rfind with position 0 only tests for the prefix, so "[qv] started" is kept while "x [qv]
// started" and "[qv]started" are dropped.
std::vector<std::string> qv_lines(const std::string& captured) {
  std::vector<std::string> lines;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[qv] ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

standin::Options tls_options(const std::string& dir) {
  const standin::Certificate cert = standin::make_test_certificate(dir);
  standin::Options options;
  options.cert_file = cert.cert_file;
  options.key_file = cert.key_file;
  return options;
}

// Both spellings of each variable are removed, as either case may be honoured.
void clear_proxy_env(TempHome& home) {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                           "NO_PROXY", "no_proxy"}) {
    home.set_env(name, std::nullopt);
  }
}

void SignedInTest::SetUp() {
  clear_proxy_env(home_);
  token_ = service_.issue_token(standin::kDemoUser);
  state_.api_base.set(service_.base_url());
  state_.token.set(token_);
}

void SignedInTest::answer(const std::string& path, int status, const std::string& body,
                          const std::string& method) {
  standin::Fault f;
  f.status = status;
  f.body = body;
  f.method = method;
  service_.inject(path, f);
}

// EXPECT_EQ does not stop the test, so an empty list yields an empty Recorded instead of calling
// front() on nothing.
standin::Recorded SignedInTest::only_request() const {
  const auto all = service_.requests();
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? standin::Recorded{} : all.front();
}

}  // namespace qv::test

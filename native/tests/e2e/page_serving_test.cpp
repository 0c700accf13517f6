// The page's files on the application's own scheme, seen from the page: every path
// answered, the policy header on HTML only, and the policy enforced.
#include "shell/page_files.h"
#include "shell_fixture.h"

namespace qv::test {
namespace {

class PageServingTest : public ShellTest {
 protected:
  // Returns the decoded bytes held for key. Both lookups are dereferenced unchecked, so key must
  // be one the test pages contain.
  static std::string file(const std::string& key) {
    return *shell::decode_page_file(*shell::find_page_file(shell_test_pages(), key));
  }
};

TEST_F(PageServingTest, EveryPathGetsItsFileAndOnlyHtmlCarriesThePolicy) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_EQ(shell_test_pages().script_hashes.size(), 1u);
  // The policy is the test policy, a space, then the single script hash; the assertion above
  // guarantees exactly one hash.
  const std::string csp = std::string(test_policy) + " " + std::string(shell_test_pages().script_hashes.front());
  const std::string html = "text/html; charset=utf-8";
  auto seen = page(R"(
    const out = {};
    for (const path of ["/", "/index", "/nope", "/nope/deeper", "/index.html", "/app.js", "/styles.css"]) {
      const r = await fetch(path);
      out[path] = {status: r.status, type: r.headers.get("content-type"),
                   csp: r.headers.get("content-security-policy"), body: await r.text()};
    }
    return out;)");
  auto expect = [&](const std::string& type, const Json& policy, const std::string& key) {
    return Json{{"status", 200}, {"type", type}, {"csp", policy}, {"body", file(key)}};
  };
  // The root, unknown paths and nested unknown paths all receive index.html with status 200 and
  // the policy, never a 404.
  for (std::string path : {"/", "/index", "/nope", "/nope/deeper", "/index.html"}) {
    EXPECT_EQ(seen[path], expect(html, csp, "/index.html")) << path;
  }
  // Scripts and style sheets carry no policy header. nullptr matches the null that headers.get
  // returns for a missing header.
  EXPECT_EQ(seen["/app.js"], expect("text/javascript; charset=utf-8", nullptr, "/app.js"));
  EXPECT_EQ(seen["/styles.css"], expect("text/css; charset=utf-8", nullptr, "/styles.css"));
}

TEST_F(PageServingTest, InlineScriptIsBlockedWhileTheExternalScriptRuns) {
  ASSERT_NO_FATAL_FAILURE(open());
  // A false inline flag together with a true external flag shows the policy blocks inline script
  // while the listed file still runs.
  EXPECT_EQ(page("return [window.inlineScriptRan === true, window.externalScriptRan === true];"),
            Json::parse("[false, true]"));
}

TEST_F(PageServingTest, StyleSheetAppliesAndThePageIsASecureContext) {
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(page(R"(return [getComputedStyle(document.getElementById("marker")).color,
                           window.isSecureContext, location.href];)"),
            Json::parse(R"j(["rgb(1, 2, 3)", true, "quorbit://localhost/index.html"])j"));
}

}  // namespace
}  // namespace qv::test

/*
 * Checks how content policies are built and that the app's page carries the policy it is served
 * with. A table of cases drives compose_policy, which merges a configured policy with script and
 * style hash sources. sha256_source recomputes a hash source with OpenSSL. The tests compare that
 * value against page_files().script_hashes, against the built app.js on disk, and against the
 * decoded embedded copy. The last two tests check that app.js has the API origin filled in, and
 * that serving "/" returns a header built exactly from the settings origins.
 */
#include "app/app_context.h"
#include "app/settings.h"
#include "shell/page_files.h"
#include "shell/policy.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>


namespace {

using qv::shell::compose_policy;

// From the cases: with no hashes, the text is only normalised (blanks and empty directives
// dropped). A hash is appended to an existing script-src or style-src, and 'self' is put first if
// it is absent. A 'none' keeps its place. A missing directive is appended after the others,
// script-src before style-src.
TEST(ComposePolicyTest, HashesJoinTheirDirectives) {
  struct Case {
    std::string configured;
    std::vector<std::string_view> scripts;
    std::vector<std::string_view> styles;
    std::string expected;
  };
  const Case cases[] = {
      {"default-src 'self'; script-src 'self'", {}, {}, "default-src 'self'; script-src 'self'"},
      {"default-src 'self'; script-src 'self'", {"'sha256-a'"}, {}, "default-src 'self'; script-src 'self' 'sha256-a'"},
      {"script-src https://x.example", {"'sha256-a'", "'sha256-b'"}, {},
       "script-src 'self' https://x.example 'sha256-a' 'sha256-b'"},
      {"style-src 'unsafe-inline'", {}, {"'sha256-s'"}, "style-src 'self' 'unsafe-inline' 'sha256-s'"},
      {"default-src 'self'", {"'sha256-a'"}, {"'sha256-s'"},
       "default-src 'self'; script-src 'self' 'sha256-a'; style-src 'self' 'sha256-s'"},
      {"  default-src   'self' ;;script-src\t'self';  ", {}, {}, "default-src 'self'; script-src 'self'"},
      {"img-src data:; script-src 'none' 'self'", {"'sha256-a'"}, {},
       "img-src data:; script-src 'none' 'self' 'sha256-a'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compose_policy(c.configured, c.scripts, c.styles), c.expected) << c.configured;
  }
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
  // void.
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  // A 32-byte SHA-256 digest encodes to 44 base64 characters plus the NUL that EVP_EncodeBlock
  // writes, so 64 bytes is enough.
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

TEST(AppPolicyTest, ScriptHashIsTheSha256OfTheBuiltAppJs) {
  const auto& pages = qv::app::page_files();
  ASSERT_EQ(pages.script_hashes.size(), 1u);
  std::string hash(pages.script_hashes.front());
  // 53 = 8 for "'sha256-" + 44 base64 characters + 1 closing quote. Since 32 mod 3 is 2, the
  // base64 text ends in exactly one '=', which gives the "='" ending.
  EXPECT_EQ(hash.size(), 53u) << hash;
  EXPECT_TRUE(hash.starts_with("'sha256-")) << hash;
  EXPECT_TRUE(hash.ends_with("='")) << hash;

  // value_or("") turns an unreadable build output into an empty string, so the ASSERT below stops
  // the test instead of comparing against nothing.
  std::string built = qv::test::read_file(QV_BINARY_DIR "/native/src/app/generated/page/app.js").value_or("");
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(hash, sha256_source(built));
  // The same hash must also describe the copy embedded in page_files, so the built file and the
  // embedded one cannot drift apart.
  auto decoded = qv::shell::decode_page_file(*qv::shell::find_page_file(pages, "/app.js"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(hash, sha256_source(*decoded));
}

TEST(AppPolicyTest, AppJsCarriesTheApiOriginOfThePolicy) {
  auto decoded = qv::shell::decode_page_file(*qv::shell::find_page_file(qv::app::page_files(), "/app.js"));
  ASSERT_TRUE(decoded.has_value());
  std::string line = "const API_BASE = \"" + std::string(qv::app::settings::api_origin) + "\";";
  EXPECT_NE(decoded->find(line), std::string::npos) << *decoded;
  // No "@QV_" marker may be left anywhere in the script served to the page.
  EXPECT_EQ(decoded->find("@QV_"), std::string::npos);
}

TEST(AppPolicyTest, StartPageHeaderIsTheExactPolicy) {
  using namespace qv::app::settings;
  const auto& pages = qv::app::page_files();
  std::string api(api_origin);
  // Directive order as served: default, style, script with the single hash, img, connect. Origins
  // are joined with single spaces.
  std::string expected = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' " +
                         std::string(pages.script_hashes.front()) + "; img-src 'self' data: " +
                         std::string(flag_origin) + " " + api + "; connect-src 'self' " + api + " " +
                         std::string(geo_origin);
  auto served = qv::shell::serve_page_file(pages, content_policy, "/");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->content_policy, expected);
  // These origins are pasted into the header, so each one must carry a scheme and must not end in
  // a slash.
  for (std::string_view origin : {api_origin, geo_origin, flag_origin}) {
    EXPECT_FALSE(origin.ends_with("/")) << origin;
    EXPECT_NE(origin.find("://"), std::string_view::npos) << origin;
  }
}

}  // namespace

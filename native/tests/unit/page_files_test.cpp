/*
 * Tests the app's embedded page table. find_page_file looks a key up in the slot picked by
 * path_hash under the table's seed, modulo the slot count, and a key landing in another file's
 * slot is not found. decode_page_file restores the build's source bytes and rejects a truncated
 * stream or a wrong decoded size. serve_page_file maps request paths to files, falls back to
 * ".html", "/index.html" and then the start page, and attaches the content policy with script
 * hashes only to HTML. CustomTable builds collision-free tables under other keys to reach those
 * fallbacks.
 */
#include "app/app_context.h"
#include "shell/page_files.h"
#include "shell/path_hash.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using qv::shell::PageFile;
using qv::shell::PageFiles;

// The page's files as the build took them: app.js after its API base was filled in.
std::string source_of(const std::string& key) {
  if (key == "/app.js") {
    return qv::test::read_file(QV_BINARY_DIR "/native/src/app/generated/page/app.js").value_or("");
  }
  // Keys begin with a slash, so they join straight onto QV_SOURCE_DIR "/src". A file that cannot
  // be read gives an empty string, which the tests reject.
  return qv::test::read_file(QV_SOURCE_DIR "/src" + key).value_or("");
}

const PageFiles& pages() { return qv::app::page_files(); }

TEST(PageFilesTest, EveryKeyIsFoundAndDecodesToItsSourceFile) {
  for (std::string key : {"/index.html", "/app.js", "/styles.css"}) {
    const PageFile* file = qv::shell::find_page_file(pages(), key);
    ASSERT_NE(file, nullptr) << key;
    EXPECT_EQ(file->key, key);
    auto decoded = qv::shell::decode_page_file(*file);
    ASSERT_TRUE(decoded.has_value()) << key;
    std::string source = source_of(key);
    ASSERT_FALSE(source.empty()) << key;
    EXPECT_EQ(*decoded, source) << key;
    EXPECT_LT(file->size, source.size()) << key << " is stored compressed";
  }
  // Three keys found in three slots means every slot is occupied.
  EXPECT_EQ(pages().slots.size(), 3u);
}

TEST(PageFilesTest, MissingKeysAreNotFound) {
  // Lookup is exact: no trimming, no case folding, no extension guessing and no treating "/" as
  // the index.
  for (std::string key : {"", "/", "index.html", "/INDEX.HTML", "/index.htm", "/app.js ", "/missing.js"}) {
    EXPECT_EQ(qv::shell::find_page_file(pages(), key), nullptr) << "'" << key << "'";
  }
}

TEST(PageFilesTest, KeyLandingOnAnOccupiedSlotIsNotFound) {
  const auto& table = pages();
  std::string probe;
  const PageFile* occupant = nullptr;
  // Tries /file0.js, /file1.js and so on until one hashes under the table's seed into a non-empty
  // slot, using the same hash and modulo that the lookup uses to pick a slot.
  for (int i = 0; i < 1000 && occupant == nullptr; ++i) {
    std::string candidate = "/file" + std::to_string(i) + ".js";
    const PageFile& slot = table.slots[qv::shell::path_hash(candidate, table.seed) % table.slots.size()];
    if (!slot.key.empty()) {
      probe = candidate;
      occupant = &slot;
    }
  }
  ASSERT_NE(occupant, nullptr);
  EXPECT_NE(occupant->key, probe);
  // If this name were found, the lookup would be trusting the slot without comparing the stored
  // key with the one asked for.
  EXPECT_EQ(qv::shell::find_page_file(table, probe), nullptr) << probe << " shares a slot with " << occupant->key;
}

TEST(PageFilesTest, DamagedStreamIsNotDecoded) {
  PageFile file = *qv::shell::find_page_file(pages(), "/app.js");
  PageFile truncated = file;
  // Cutting four bytes from the stream's recorded size must fail, and so must a decoded_size one
  // too large, so decoding checks both the stream and the length it produces.
  truncated.size -= 4;
  EXPECT_FALSE(qv::shell::decode_page_file(truncated).has_value());
  PageFile wrong_size = file;
  wrong_size.decoded_size += 1;
  EXPECT_FALSE(qv::shell::decode_page_file(wrong_size).has_value());
}

// A table of the app's streams under other keys, to reach the fallbacks that the
// app's own three files never need.
struct CustomTable {
  std::vector<PageFile> slots;
  PageFiles files;

  // Tries seeds 0, 1, 2 and so on until every key falls in a distinct slot modulo entries.size(),
  // leaving no collisions and no empty slots. For example, with four keys, any seed that puts two
  // of them in one slot is skipped. The loop has no upper bound.
  explicit CustomTable(const std::vector<std::pair<std::string_view, std::string_view>>& entries) {
    for (std::uint64_t seed = 0;; ++seed) {
      std::set<std::uint64_t> used;
      for (const auto& e : entries) used.insert(qv::shell::path_hash(e.first, seed) % entries.size());
      if (used.size() != entries.size()) continue;
      slots.assign(entries.size(), PageFile{});
      for (const auto& [key, from] : entries) {
        // Each slot copies the stream of the app file named by the pair's second member and takes
        // the new key. That source key must exist in the app table, since the result is
        // dereferenced unchecked.
        PageFile file = *qv::shell::find_page_file(pages(), from);
        file.key = key;
        slots[qv::shell::path_hash(key, seed) % entries.size()] = file;
      }
      // Script hashes and documents are taken from the app's table, so policy handling matches the
      // real pages.
      files = PageFiles{slots, seed, pages().script_hashes, pages().documents};
      return;
    }
  }
};

TEST(ServePageFileTest, PathsResolveToTheirFileOrTheStartPage) {
  CustomTable table({{"/index.html", "/index.html"},
                     {"/guide.html", "/styles.css"},
                     {"/docs/index.html", "/app.js"},
                     {"/app.js", "/app.js"}});
  struct Case {
    std::string path;
    std::string key;
  };
  // "/guide" has no file but "/guide.html" does, "/docs" resolves to "/docs/index.html", and "",
  // "/nope" and "/nope/deeper.js" fall back to "/index.html".
  const Case cases[] = {
      {"", "/index.html"},         {"/", "/index.html"},       {"/index.html", "/index.html"},
      {"/index", "/index.html"},   {"/nope", "/index.html"},   {"/nope/deeper.js", "/index.html"},
      {"/guide", "/guide.html"},   {"/docs", "/docs/index.html"}, {"/app.js", "/app.js"},
  };
  for (const auto& c : cases) {
    auto served = qv::shell::serve_page_file(table.files, "default-src 'self'", c.path);
    ASSERT_TRUE(served.has_value()) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
  }
}

TEST(ServePageFileTest, OnlyHtmlCarriesThePolicy) {
  const std::string policy = "default-src 'self'; script-src 'self'";
  // The expected HTML policy is the given one plus a space and the table's first script hash,
  // which here lands at the end of script-src.
  const std::string hash(pages().script_hashes.front());
  struct Case {
    std::string path;
    std::string media_type;
    std::optional<std::string> csp;
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "default-src 'self'; script-src 'self' " + hash},
      {"/nope", "text/html; charset=utf-8", "default-src 'self'; script-src 'self' " + hash},
      {"/app.js", "text/javascript; charset=utf-8", std::nullopt},
      {"/styles.css", "text/css; charset=utf-8", std::nullopt},
  };
  for (const auto& c : cases) {
    auto served = qv::shell::serve_page_file(pages(), policy, c.path);
    ASSERT_TRUE(served.has_value()) << c.path;
    EXPECT_EQ(served->media_type, c.media_type) << c.path;
    EXPECT_EQ(served->content_policy, c.csp) << c.path;
    // Bodies are compared with the source files, so served content is the decoded stream, not the
    // compressed one.
    EXPECT_EQ(served->body, source_of(served->key)) << c.path;
  }
}

TEST(ServePageFileTest, NothingIsServedWithoutAStartPage) {
  // Without "/index.html" in the table, "/" and unknown paths have nothing to fall back to and
  // fail, while a file that exists is still served.
  CustomTable table({{"/app.js", "/app.js"}, {"/styles.css", "/styles.css"}});
  EXPECT_FALSE(qv::shell::serve_page_file(table.files, "", "/").has_value());
  EXPECT_FALSE(qv::shell::serve_page_file(table.files, "", "/nope").has_value());
  EXPECT_TRUE(qv::shell::serve_page_file(table.files, "", "/app.js").has_value());
}

}  // namespace

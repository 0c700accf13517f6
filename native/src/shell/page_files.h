#pragma once
// The page's files as the executable stores them: brotli streams in a perfect-hash
// table keyed by path ("/index.html"), written by the build-time generator
// (tools/embed_pages.cpp), together with the script and style hash sources that
// the content-security policy needs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::shell {

struct PageFile {
  std::string_view key;  // empty in a slot that holds no file
  std::string_view media_type;
  const unsigned char* data = nullptr;  // one brotli stream
  std::size_t size = 0;
  std::size_t decoded_size = 0;
};

// Hash sources that belong to one HTML document only.
struct DocumentHashes {
  std::string_view key;
  std::span<const std::string_view> script_hashes;
  std::span<const std::string_view> style_hashes;
};

struct PageFiles {
  std::span<const PageFile> slots;  // slot of a key: path_hash(key, seed) % slots.size()
  std::uint64_t seed = 0;
  std::span<const std::string_view> script_hashes;  // apply to every HTML document
  std::span<const DocumentHashes> documents;
};

// The file stored under exactly this key, or nullptr.
const PageFile* find_page_file(const PageFiles& files, std::string_view key);

// The file's bytes, decoded anew on every call; nullopt when the stream is damaged.
std::optional<std::string> decode_page_file(const PageFile& file);

// The document's own hash entry, or nullptr when it has none.
const DocumentHashes* find_document_hashes(const PageFiles& files, std::string_view key);

// One answer of the page scheme.
struct ServedFile {
  std::string key;  // the stored file that answered
  std::string media_type;
  std::string body;
  std::optional<std::string> content_policy;  // HTML documents only
};

// Answers a request path of the page's origin. The empty path and "/" name the
// start page; a path that names no file is tried with ".html" and "/index.html"
// appended and falls back to the start page. HTML documents carry the configured
// policy with their hash sources added. nullopt only when not even the start page
// exists or a stream cannot be decoded.
std::optional<ServedFile> serve_page_file(const PageFiles& files, std::string_view configured_policy,
                                          std::string_view path);

inline constexpr std::string_view start_page_key = "/index.html";

}  // namespace qv::shell

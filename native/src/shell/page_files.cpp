/*
 * Resolves a request path of the page's origin to a stored file, decodes its brotli stream into a
 * fresh string and, for HTML, builds the policy from the configured one plus the shared and the
 * document's own hash sources. A lookup hashes the key to a single slot and then compares the
 * stored key there.
 */
#include "shell/page_files.h"

#include "shell/path_hash.h"
#include "shell/policy.h"

#include <brotli/decode.h>

#include <vector>

namespace qv::shell {

const PageFile* find_page_file(const PageFiles& files, std::string_view key) {
  // An empty table would divide by zero in the modulo, and an empty key would match the empty key
  // of an unused slot.
  if (files.slots.empty() || key.empty()) return nullptr;
  const PageFile& slot = files.slots[path_hash(key, files.seed) % files.slots.size()];
  // Any key hashes to some slot, so this comparison is what turns a miss into nullptr.
  return slot.key == key ? &slot : nullptr;
}

std::optional<std::string> decode_page_file(const PageFile& file) {
  // Sized to the recorded decoded size: a stream that decodes to more or to less than that fails
  // and gives nullopt.
  std::string out(file.decoded_size, '\0');
  std::size_t decoded = out.size();
  BrotliDecoderResult rc =
      BrotliDecoderDecompress(file.size, file.data, &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.decoded_size) return std::nullopt;
  return out;
}

const DocumentHashes* find_document_hashes(const PageFiles& files, std::string_view key) {
  for (const auto& doc : files.documents) {
    if (doc.key == key) return &doc;
  }
  return nullptr;
}

namespace {

const PageFile* resolve(const PageFiles& files, std::string_view path) {
  if (path.empty() || path == "/") return find_page_file(files, start_page_key);
  std::string key(path);
  // For "/docs" the candidates are "/docs", "/docs.html" and "/docs/index.html", tried in that
  // order.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
    if (const PageFile* file = find_page_file(files, candidate)) return file;
  }
  return find_page_file(files, start_page_key);
}

bool is_html(std::string_view media_type) { return media_type.starts_with("text/html"); }

std::string policy_for(const PageFiles& files, std::string_view configured, std::string_view key) {
  // The shared script hashes come first, then the document's own.
  std::vector<std::string_view> scripts(files.script_hashes.begin(), files.script_hashes.end());
  std::vector<std::string_view> styles;
  if (const DocumentHashes* doc = find_document_hashes(files, key)) {
    scripts.insert(scripts.end(), doc->script_hashes.begin(), doc->script_hashes.end());
    styles.assign(doc->style_hashes.begin(), doc->style_hashes.end());
  }
  return compose_policy(configured, scripts, styles);
}

}  // namespace

std::optional<ServedFile> serve_page_file(const PageFiles& files, std::string_view configured_policy,
                                          std::string_view path) {
  const PageFile* file = resolve(files, path);
  if (file == nullptr) return std::nullopt;
  auto body = decode_page_file(*file);
  if (!body) return std::nullopt;
  ServedFile served{std::string(file->key), std::string(file->media_type), std::move(*body), std::nullopt};
  if (is_html(file->media_type)) served.content_policy = policy_for(files, configured_policy, file->key);
  return served;
}

}  // namespace qv::shell

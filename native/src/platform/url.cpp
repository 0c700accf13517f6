// The basic URL parser as a state machine over the input's UTF-8 bytes. Every
// delimiter the parser reacts to is ASCII and every encode set holds all bytes
// above 0x7E, so walking bytes instead of code points gives the same result once
// the input is well-formed UTF-8.
#include "platform/url.h"

#include "platform/casing.h"
#include "platform/url_host.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace qv::url {
namespace {

// Position marker for "before the start or past the end of the input". Real bytes come back from
// at() as 0..255, so this value never clashes with one, and each state tests for it to handle the
// end of input.
constexpr int kEof = -1;

// ---------------------------------------------------------------------------
// Characters

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
using casing::ascii_lower;

// kEof never matches a set, so the end of input is never taken for one of the delimiters listed.
bool contains(std::string_view set, int c) {
  return c != kEof && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Every byte below 0x20 or above 0x7E is encoded in every set, which covers DEL and every byte of
// a multi-byte UTF-8 character, so a character such as U+00E9 comes out as "%C3%A9". The cases
// below only add ASCII punctuation.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return contains(" \"<>`", c);
    case EncodeSet::query:
      return contains(" \"#<>", c);
    case EncodeSet::special_query:
      return contains(" \"#<>'", c);
    case EncodeSet::path:
      return contains(" \"#<>?`{}", c);
    case EncodeSet::userinfo:
      return contains(" \"#<>?`{}/:;=@[\\]^|", c);
    case EncodeSet::component:
      return contains(" \"#<>?`{}/:;=@[\\]^|$%&+,", c);
  }
  // Reached only for a value outside the enumerators, and such a set encodes every byte.
  return true;
}

// Appends the byte as is when the set leaves it alone, otherwise as "%" and two upper-case hex
// digits. For example, a space under the path set gives "%20", 0xC3 under any set gives "%C3", and
// "a" is copied.
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Length of the well-formed UTF-8 sequence at s[i], or of its longest valid
// prefix negated (at least -1) when it is malformed, so that each maximal bad
// subpart becomes one U+FFFD as the WHATWG UTF-8 decoder does.
int utf8_sequence(std::string_view s, std::size_t i) {
  // ASCII bytes are one-byte sequences. For a lead byte, need is the count of continuation bytes,
  // and lo..hi is the allowed range of the first of them.
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    // E0 followed by a byte below A0 would be an overlong form, and ED followed by a byte above 9F
    // would encode a surrogate, so the first continuation range is narrowed.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    // F0 followed by a byte below 90 would be overlong, and F4 followed by a byte above 8F would
    // pass U+10FFFF.
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5..FF and stray continuation bytes can never start a sequence, so they form a bad
    // subpart of length one.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // Returns the negated count of bytes that were valid so far. For example, "\xE2\x82" at the
    // end of the input gives -2, and both bytes become one U+FFFD.
    if (i + k >= s.size()) return -k;
    const auto n = static_cast<unsigned char>(s[i + k]);
    if (n < lo || n > hi) return -k;
    // Only the first continuation byte has the narrowed range; the rest accept the full 80..BF
    // range.
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// The result is well-formed UTF-8, which lets the parser walk bytes instead of code points.
std::string to_scalar_values(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const int n = utf8_sequence(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      // U+FFFD in UTF-8. The bad bytes are skipped by the length that utf8_sequence reported. For
      // "\xE0\x80", each byte becomes its own replacement, because 0x80 is outside E0's first
      // range.
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

// Leading and trailing C0 controls and spaces go, then every tab and newline.
std::string preprocess(std::string_view input) {
  // Casting to unsigned char keeps bytes at or above 0x80 from counting as controls, whether plain
  // char is signed or not.
  auto strip = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && strip(input.front())) input.remove_prefix(1);
  while (!input.empty() && strip(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    // Tabs and newlines are dropped everywhere, including inside the text, so "ht\ntp:" reads as
    // "http:".
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  // Decoding runs after stripping, so a byte removed above can never become part of a replacement
  // character.
  return to_scalar_values(out);
}

// ---------------------------------------------------------------------------
// Schemes

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  // The schemes with a default port, plus "file", are the special schemes (see is_special). "file"
  // itself has no default port.
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

// ---------------------------------------------------------------------------
// Paths

bool is_windows_drive_letter(std::string_view s) {
  // True for two characters such as "C:" or "c|". The "|" form is turned into ":" only when it
  // becomes a file path's first segment.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// The drive letter must be the whole text or be followed by a delimiter. "C:/x" and "C:" qualify,
// "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || contains("/\\?#", s[2]));
}

// Matching is case-insensitive, so "%2E" and "%2e" both count as a dot.
bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }

bool is_double_dot(std::string_view s) {
  const std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// ---------------------------------------------------------------------------
// The record while parsing: the path as a list of segments.

struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const { return is_special(scheme); }

  void shorten_path() {
    if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
};

// Splits a serialised path back into segments. For example, "/a/b/" gives "a", "b", "" and "/"
// gives one empty segment, while an empty path gives none.
Record from_url(const Url& url) {
  Record r{url.scheme, url.username, url.password, url.host, url.port, {}, {}, url.query,
           url.fragment};
  if (url.opaque_path) {
    r.opaque_path = url.path;
    return r;
  }
  // A serialised list path is "/" before every segment, so splitting after the
  // first "/" gives the segments back. A hand-built path without that "/" is
  // read as if it had one.
  if (url.path.empty()) return r;
  std::string_view rest = url.path;
  if (rest.front() == '/') rest.remove_prefix(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    r.path.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return r;
}

// Joins the segments with a "/" before each. {"a", ""} gives "/a/", and no segments gives an empty
// path.
Url to_url(Record r) {
  Url url;
  url.scheme = std::move(r.scheme);
  url.username = std::move(r.username);
  url.password = std::move(r.password);
  url.host = std::move(r.host);
  url.port = r.port;
  url.opaque_path = r.opaque_path.has_value();
  if (r.opaque_path) {
    url.path = std::move(*r.opaque_path);
  } else {
    for (const std::string& segment : r.path) url.path += "/" + segment;
  }
  url.query = std::move(r.query);
  url.fragment = std::move(r.fragment);
  return url;
}

// ---------------------------------------------------------------------------
// The state machine

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Runs once per parse over the preprocessed input. Each state handles the byte at p_. "--p_" hands
// the same byte to the next state, because run() advances after each step. "++p_" skips the next
// byte as well.
class Parser {
 public:
  Parser(std::string input, const Record* base) : in_(std::move(input)), base_(base) {}

  // When the cursor reaches the end, the state sees kEof once. A state that steps back moves p_
  // below the end, so the next state also sees kEof. Parsing stops only after a step at or past
  // the end.
  std::optional<Record> run() {
    for (;;) {
      c_ = at(p_);
      // A state returning false means the input is no valid URL, and the whole parse fails.
      if (!step()) return std::nullopt;
      if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) return std::move(url_);
      ++p_;
    }
  }

 private:
  int at(std::ptrdiff_t i) const {
    if (i < 0 || i >= static_cast<std::ptrdiff_t>(in_.size())) return kEof;
    return static_cast<unsigned char>(in_[static_cast<std::size_t>(i)]);
  }
  // The bytes after the current one, empty at or past the end. Used to look one byte ahead for a
  // second "/".
  std::string_view remaining() const {
    const std::size_t from = static_cast<std::size_t>(p_) + 1;
    return from < in_.size() ? std::string_view(in_).substr(from) : std::string_view();
  }
  // The input from the current byte on, so the drive-letter tests include the byte being handled.
  std::string_view from_here() const {
    return std::string_view(in_).substr(std::min(static_cast<std::size_t>(p_), in_.size()));
  }
  // Depends on url_.scheme having been set already. A backslash counts as a slash only for special
  // schemes.
  bool is_slash(int c) const { return c == '/' || (url_.special() && c == '\\'); }
  bool ends_authority(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (url_.special() && c == '\\');
  }
  bool base_is_file() const { return base_ && base_->scheme == "file"; }

  bool step() {
    switch (state_) {
      case State::scheme_start: return scheme_start();
      case State::scheme: return scheme();
      case State::no_scheme: return no_scheme();
      case State::special_relative_or_authority: return special_relative_or_authority();
      case State::path_or_authority: return path_or_authority();
      case State::relative: return relative();
      case State::relative_slash: return relative_slash();
      case State::special_authority_slashes: return special_authority_slashes();
      case State::special_authority_ignore_slashes: return special_authority_ignore_slashes();
      case State::authority: return authority();
      case State::host: return host();
      case State::port: return port();
      case State::file: return file();
      case State::file_slash: return file_slash();
      case State::file_host: return file_host();
      case State::path_start: return path_start();
      case State::path: return path();
      case State::opaque_path: return opaque_path();
      case State::query: return query();
      case State::fragment: return fragment();
    }
    return false;
  }

  // A byte that is not a letter means there is no scheme. Stepping back lets no_scheme see the
  // same byte.
  bool scheme_start() {
    if (is_alpha(c_)) {
      buffer_ += ascii_lower(static_cast<char>(c_));
      state_ = State::scheme;
    } else {
      state_ = State::no_scheme;
      --p_;
    }
    return true;
  }

  bool scheme() {
    if (is_alpha(c_) || is_digit(c_) || contains("+-.", c_)) {
      buffer_ += ascii_lower(static_cast<char>(c_));
      return true;
    }
    if (c_ != ':') {
      // Not a scheme after all: start over without one.
      buffer_.clear();
      state_ = State::no_scheme;
      // After run() increments it, p_ is 0, so parsing restarts from the first byte. This also
      // happens at the end of input, so "abc" with no ":" is read as a relative reference.
      p_ = -1;
      return true;
    }
    // Moves the collected scheme out and leaves buffer_ empty for the states after it.
    url_.scheme = std::exchange(buffer_, {});
    if (url_.scheme == "file") {
      state_ = State::file;
    } else if (url_.special() && base_ && base_->scheme == url_.scheme) {
      state_ = State::special_relative_or_authority;
    } else if (url_.special()) {
      state_ = State::special_authority_slashes;
    } else if (remaining().starts_with('/')) {
      state_ = State::path_or_authority;
      ++p_;
    } else {
      // Any other non-special scheme has an opaque path. "mailto:a@b", for instance, keeps "a@b"
      // as its path.
      url_.opaque_path.emplace();
      state_ = State::opaque_path;
    }
    return true;
  }

  bool no_scheme() {
    // Without a base only absolute URLs parse. Against a base with an opaque path, only a lone
    // fragment such as "#x" parses.
    if (!base_ || (base_->opaque_path && c_ != '#')) return false;
    if (base_->opaque_path) {
      url_.scheme = base_->scheme;
      url_.opaque_path = base_->opaque_path;
      url_.query = base_->query;
      // The "#" has been consumed here, so the fragment state starts with the byte after it.
      url_.fragment.emplace();
      state_ = State::fragment;
      return true;
    }
    state_ = base_is_file() ? State::file : State::relative;
    --p_;
    return true;
  }

  // "//" after a special scheme that matches the base's scheme starts an authority. Both slashes
  // are consumed here, the current one and the one skipped by "++p_".
  bool special_relative_or_authority() {
    if (c_ == '/' && remaining().starts_with('/')) {
      state_ = State::special_authority_ignore_slashes;
      ++p_;
    } else {
      state_ = State::relative;
      --p_;
    }
    return true;
  }

  bool path_or_authority() {
    if (c_ == '/') {
      state_ = State::authority;
    } else {
      state_ = State::path;
      --p_;
    }
    return true;
  }

  void take_base_authority() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  bool relative() {
    url_.scheme = base_->scheme;
    if (is_slash(c_)) {
      state_ = State::relative_slash;
      return true;
    }
    take_base_authority();
    url_.path = base_->path;
    url_.query = base_->query;
    if (c_ == '?') {
      url_.query.emplace();
      state_ = State::query;
    } else if (c_ == '#') {
      url_.fragment.emplace();
      state_ = State::fragment;
    } else if (c_ != kEof) {
      url_.query.reset();
      url_.shorten_path();
      state_ = State::path;
      --p_;
    }
    return true;
  }

  bool relative_slash() {
    if (url_.special() && (c_ == '/' || c_ == '\\')) {
      state_ = State::special_authority_ignore_slashes;
    } else if (c_ == '/') {
      state_ = State::authority;
    } else {
      take_base_authority();
      state_ = State::path;
      --p_;
    }
    return true;
  }

  // Missing slashes are tolerated, so "http:h" with no base parses with host "h". With "//", the
  // second slash is skipped. Otherwise the current byte is handed on.
  bool special_authority_slashes() {
    state_ = State::special_authority_ignore_slashes;
    if (c_ == '/' && remaining().starts_with('/')) {
      ++p_;
    } else {
      --p_;
    }
    return true;
  }

  // Skips any run of "/" and "\" before the authority starts.
  bool special_authority_ignore_slashes() {
    if (c_ != '/' && c_ != '\\') {
      state_ = State::authority;
      --p_;
    }
    return true;
  }

  // Collects bytes until "@" or the end of the authority. Each "@" turns what came before it into
  // credentials, and a second "@" is kept as "%40". The first ":" of all of them splits the
  // username from the password. For example, "a:b@c@h" gives username "a" and password "b%40c".
  // "%" is not in the userinfo set, so the "%40" inserted here is copied unchanged.
  bool authority() {
    if (c_ == '@') {
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (char ch : buffer_) {
        if (ch == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        std::string& target = password_token_seen_ ? url_.password : url_.username;
        append_encoded(target, static_cast<unsigned char>(ch), EncodeSet::userinfo);
      }
      buffer_.clear();
      return true;
    }
    if (ends_authority(c_)) {
      if (at_sign_seen_ && buffer_.empty()) return false;
      // Rewinds to the first byte after the last "@" (or after the slashes), so the host state
      // reads the buffered host bytes again from the input.
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::host;
      return true;
    }
    buffer_ += static_cast<char>(c_);
    return true;
  }

  bool host() {
    if (c_ == ':' && !inside_brackets_) {
      if (buffer_.empty()) return false;
      return take_host(State::port);
    }
    if (ends_authority(c_)) {
      --p_;
      if (url_.special() && buffer_.empty()) return false;
      return take_host(State::path_start);
    }
    if (c_ == '[') inside_brackets_ = true;
    if (c_ == ']') inside_brackets_ = false;
    buffer_ += static_cast<char>(c_);
    return true;
  }

  bool take_host(State next) {
    // Non-special schemes get an opaque host; for special ones the host goes through the domain
    // and IP parsing.
    auto parsed = host::parse(buffer_, !url_.special());
    if (!parsed) return false;
    url_.host = std::move(parsed);
    buffer_.clear();
    state_ = next;
    return true;
  }

  bool port() {
    if (is_digit(c_)) {
      // Leading zeros aside, more than five digits can only overflow.
      if (!(buffer_ == "0" && c_ == '0')) {
        if (buffer_ == "0") buffer_.clear();
        buffer_ += static_cast<char>(c_);
      }
      return buffer_.size() <= 5;
    }
    // A port may hold only digits up to the end of the authority, so "h:8a" fails.
    if (!ends_authority(c_)) return false;
    if (!buffer_.empty()) {
      const unsigned long value = std::stoul(buffer_);
      if (value > 65535) return false;
      const auto number = static_cast<std::uint16_t>(value);
      url_.port = number == default_port(url_.scheme) ? std::nullopt
                                                      : std::optional<std::uint16_t>(number);
      buffer_.clear();
    }
    state_ = State::path_start;
    --p_;
    return true;
  }

  bool file() {
    url_.scheme = "file";
    // A file URL always has a host, empty unless something later replaces it.
    url_.host = "";
    if (c_ == '/' || c_ == '\\') {
      state_ = State::file_slash;
      return true;
    }
    if (!base_is_file()) {
      state_ = State::path;
      --p_;
      return true;
    }
    url_.host = base_->host;
    url_.path = base_->path;
    url_.query = base_->query;
    if (c_ == '?') {
      url_.query.emplace();
      state_ = State::query;
    } else if (c_ == '#') {
      url_.fragment.emplace();
      state_ = State::fragment;
    } else if (c_ != kEof) {
      url_.query.reset();
      // A reference that starts with its own drive letter replaces the base path instead of being
      // resolved against it.
      if (starts_with_windows_drive_letter(from_here())) {
        url_.path.clear();
      } else {
        url_.shorten_path();
      }
      state_ = State::path;
      --p_;
    }
    return true;
  }

  bool file_slash() {
    if (c_ == '/' || c_ == '\\') {
      state_ = State::file_host;
      return true;
    }
    if (base_is_file()) {
      url_.host = base_->host;
      if (!starts_with_windows_drive_letter(from_here()) && !base_->path.empty() &&
          is_normalized_windows_drive_letter(base_->path[0])) {
        url_.path.push_back(base_->path[0]);
      }
    }
    state_ = State::path;
    --p_;
    return true;
  }

  bool file_host() {
    if (!(c_ == kEof || contains("/\\?#", c_))) {
      buffer_ += static_cast<char>(c_);
      return true;
    }
    --p_;
    if (is_windows_drive_letter(buffer_)) {
      // The buffer is kept: the path state takes it as the first segment.
      state_ = State::path;
      return true;
    }
    if (buffer_.empty()) {
      url_.host = "";
      state_ = State::path_start;
      return true;
    }
    auto parsed = host::parse(buffer_, false);
    if (!parsed) return false;
    // "localhost" is written as the empty host.
    if (*parsed == "localhost") parsed->clear();
    url_.host = std::move(parsed);
    buffer_.clear();
    state_ = State::path_start;
    return true;
  }

  // Special URLs always get a list path, and one leading slash or backslash is consumed here. For
  // other schemes, "?" or "#" right after the host leaves the path empty, and so does the end of
  // input.
  bool path_start() {
    if (url_.special()) {
      state_ = State::path;
      if (c_ != '/' && c_ != '\\') --p_;
    } else if (c_ == '?') {
      url_.query.emplace();
      state_ = State::query;
    } else if (c_ == '#') {
      url_.fragment.emplace();
      state_ = State::fragment;
    } else if (c_ != kEof) {
      state_ = State::path;
      if (c_ != '/') --p_;
    }
    return true;
  }

  // Bytes are percent-encoded as they enter the segment, so the dot tests below see "%2e" exactly
  // as written, while a literal "." stays ".".
  bool path() {
    if (!(is_slash(c_) || c_ == kEof || c_ == '?' || c_ == '#')) {
      append_encoded(buffer_, static_cast<unsigned char>(c_), EncodeSet::path);
      return true;
    }
    const bool slash = is_slash(c_);
    // ".." removes the last segment. At the end, or before "?" or "#", an empty segment is added
    // so the path ends in "/". For example, "/a/b/.." gives "/a/", and "/a/./b" gives "/a/b".
    if (is_double_dot(buffer_)) {
      url_.shorten_path();
      if (!slash) url_.path.emplace_back();
    } else if (is_single_dot(buffer_)) {
      if (!slash) url_.path.emplace_back();
    } else {
      // The first segment of a file path that is a drive letter is normalised, turning "C|" into
      // "C:".
      if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) {
        buffer_[1] = ':';
      }
      url_.path.push_back(buffer_);
    }
    buffer_.clear();
    if (c_ == '?') {
      url_.query.emplace();
      state_ = State::query;
    } else if (c_ == '#') {
      url_.fragment.emplace();
      state_ = State::fragment;
    }
    return true;
  }

  // Only C0 controls and bytes above 0x7E are encoded in an opaque path, so spaces and "@" stay
  // literal.
  bool opaque_path() {
    if (c_ == '?') {
      url_.query.emplace();
      state_ = State::query;
    } else if (c_ == '#') {
      url_.fragment.emplace();
      state_ = State::fragment;
    } else if (c_ != kEof) {
      append_encoded(*url_.opaque_path, static_cast<unsigned char>(c_), EncodeSet::c0_control);
    }
    return true;
  }

  // The raw bytes are collected and encoded only once the query ends, because the set depends on
  // whether the scheme is special. Special schemes also encode "'".
  bool query() {
    if (c_ != '#' && c_ != kEof) {
      buffer_ += static_cast<char>(c_);
      return true;
    }
    const EncodeSet set = url_.special() ? EncodeSet::special_query : EncodeSet::query;
    *url_.query += percent_encode(buffer_, set);
    buffer_.clear();
    if (c_ == '#') {
      url_.fragment.emplace();
      state_ = State::fragment;
    }
    return true;
  }

  // Fragment bytes are encoded one by one as they arrive. A later "#" is kept, because it is not
  // in the fragment set.
  bool fragment() {
    if (c_ != kEof) {
      append_encoded(*url_.fragment, static_cast<unsigned char>(c_), EncodeSet::fragment);
    }
    return true;
  }

  // The input after preprocessing, which is well-formed UTF-8.
  std::string in_;
  // Borrowed, and may be null. It must outlive run().
  const Record* base_;
  Record url_;
  State state_ = State::scheme_start;
  // Shared by the scheme, authority, host, port, file-host, path and query states. Each state
  // clears it before moving on, except the drive-letter case of file_host, which hands it to the
  // path state.
  std::string buffer_;
  // Signed so that it can step back to -1 before the first byte.
  std::ptrdiff_t p_ = 0;
  int c_ = kEof;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

}  // namespace

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

// The base record lives until run() returns, which keeps base_ valid for the whole parse.
std::optional<Url> parse(std::string_view input, const Url* base) {
  std::optional<Record> base_record;
  if (base) base_record = from_url(*base);
  auto parsed = Parser(preprocess(input), base_record ? &*base_record : nullptr).run();
  if (!parsed) return std::nullopt;
  return to_url(std::move(*parsed));
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    // Only a non-default port is stored, so a default port never appears.
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.starts_with("//")) {
    // Without "/." the first empty segment would read back as a host.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    // A blob URL takes the origin of the URL in its path, but only for http and https. Every other
    // case gives "null".
    const auto inner = parse(path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  // Only schemes with a default port (http, https, ws, wss, ftp) have a tuple origin; "file" and
  // every non-special scheme give "null". Default ports are stored as absent, so they are never
  // written.
  if (!default_port(scheme)) return "null";
  std::string out = scheme + "://" + host.value_or("");
  if (port) out += ":" + std::to_string(*port);
  return out;
}

}  // namespace qv::url

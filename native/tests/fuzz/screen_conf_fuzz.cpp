// The configuration screen, against a model of how wg-quick reads a configuration:
// bash's `read -r line` with the default IFS, then wg-quick's own cut of the key.
// Whenever the model finds a PreUp, PostUp, PreDown or PostDown key on some line,
// the screen must have refused the file; a file the screen accepts holds no control
// character but tab, line feed and carriage return; a refusal names a real line.
//
// The model is written from bash's behaviour, not from the screen: it runs once
// with the C locale (bytes, ASCII white space and case) and once with C.UTF-8
// (characters, the C library's white space and lower case), as wg-quick may run
// under either.
#include <locale.h>
#include <wctype.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "main/tunnel.h"

namespace {

using qv::fuzz::literal;

// Bash keeps its input in strings where these two bytes are its own escapes.
constexpr char ctlesc = '\x01';
constexpr char ctlnul = '\x7F';

bool ifs_white(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Bash's dequote_string: every CTLESC stands before the byte it protects; a lone
// CTLESC passes unchanged and a lone CTLNUL is the empty string.
std::string dequoted(std::string_view s) {
  if (s == std::string_view(&ctlnul, 1)) return "";
  if (s == std::string_view(&ctlesc, 1)) return std::string(s);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ctlesc && ++i == s.size()) break;
    out += s[i];
  }
  return out;
}

// What `read -r line` stores for one line (its line feed already cut off). NUL
// bytes are dropped; CTLESC and CTLNUL are each escaped with a CTLESC; leading IFS
// white space goes; a line of one word keeps just that word, any other line loses
// its trailing IFS white space, where bash also takes a CTLESC followed by white
// space for white space. That last rule is what drops a real 0x01 from
// "predown <0x01> ".
std::string bash_read(std::string_view raw) {
  std::string s;
  bool saw_escape = false;
  for (char c : raw) {
    if (c == '\0') continue;
    if (c == ctlesc || c == ctlnul) {
      s += ctlesc;
      saw_escape = true;
    }
    s += c;
  }
  std::size_t start = 0;
  while (start < s.size() && ifs_white(s[start])) ++start;
  std::string_view t = std::string_view(s).substr(start);
  if (t.empty()) return "";
  std::size_t word_end = 0;
  while (word_end < t.size() && !ifs_white(t[word_end])) ++word_end;
  std::size_t next = word_end;
  while (next < t.size() && ifs_white(t[next])) ++next;
  std::string_view value;
  if (next == t.size()) {
    value = t.substr(0, word_end);
  } else {
    std::size_t last = t.size() - 1;
    auto white_after = [&](std::size_t i) { return i + 1 < t.size() && ifs_white(t[i + 1]); };
    while (last > 0 && (ifs_white(t[last]) || (saw_escape && t[last] == ctlesc && white_after(last)))) --last;
    value = t.substr(0, last + 1);
  }
  return saw_escape ? dequoted(value) : std::string(value);
}

// The code points of well-formed UTF-8, or nullopt.
std::optional<std::u32string> code_points(std::string_view s) {
  if (!qv::fuzz::is_utf8(s)) return std::nullopt;
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? b : b & (0x7F >> length);
    for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += cp;
    i += static_cast<std::size_t>(length);
  }
  return out;
}

constexpr std::u32string_view hooks[] = {U"preup", U"postup", U"predown", U"postdown"};

// wg-quick's key: the line before any "#", then before the first "=", then
// [[:space:]] removed from both ends; `case` under nocasematch then compares it
// with the hook names. With a locale, [[:space:]] and the case folding are the C
// library's for that locale; bash falls back to bytes for text that is not
// well-formed in it.
bool wg_quick_sees_hook(const std::string& line, locale_t utf8) {
  std::string_view key = line;
  key = key.substr(0, key.find('#'));
  key = key.substr(0, key.find('='));
  std::optional<std::u32string> wide = utf8 ? code_points(key) : std::nullopt;
  std::u32string chars;
  if (wide) {
    chars = *wide;
  } else {
    for (char c : key) chars += static_cast<char32_t>(static_cast<unsigned char>(c));
  }
  auto space = [&](char32_t c) {
    if (wide) return iswspace_l(static_cast<wint_t>(c), utf8) != 0;
    return c == ' ' || (c >= '\t' && c <= '\r');
  };
  auto lower = [&](char32_t c) -> char32_t {
    if (wide) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  };
  std::u32string_view view = chars;
  while (!view.empty() && space(view.front())) view.remove_prefix(1);
  while (!view.empty() && space(view.back())) view.remove_suffix(1);
  std::u32string folded;
  for (char32_t c : view) folded += lower(c);
  for (std::u32string_view hook : hooks) {
    if (folded == hook) return true;
  }
  return false;
}

std::vector<std::string_view> lines_of(std::string_view conf) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= conf.size();) {
    std::size_t end = std::min(conf.find('\n', start), conf.size());
    lines.push_back(conf.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool is_refused_control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F; }

locale_t utf8_locale() {
  static locale_t locale = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

// The refusal names a line that exists and says something true of it.
void check_refusal(const std::string& error, const std::vector<std::string_view>& lines, std::string_view conf) {
  const std::string head = "wireguard config refused: line ";
  FUZZ_CHECK(error.compare(0, head.size(), head) == 0, "unknown refusal " + literal(error));
  std::size_t digits_end = error.find(' ', head.size());
  FUZZ_CHECK(digits_end != std::string::npos, "refusal without a line: " + literal(error));
  std::size_t number = std::stoul(error.substr(head.size(), digits_end - head.size()));
  FUZZ_CHECK(number >= 1 && number <= lines.size(), "refusal names no line of " + literal(conf) + ": " + error);
  std::string_view line = lines[number - 1];
  std::string rest = error.substr(digits_end);
  if (rest.compare(0, 6, " sets ") == 0) return;
  const std::string control = " holds the control character U+00";
  FUZZ_CHECK(rest.compare(0, control.size(), control) == 0, "unknown refusal " + literal(error));
  unsigned named = std::stoul(rest.substr(control.size(), 2), nullptr, 16);
  FUZZ_CHECK(rest.substr(control.size() + 2) == ", which no WireGuard configuration uses",
             "unknown refusal " + literal(error));
  bool earlier = false;
  for (std::size_t i = 0; i + 1 < number; ++i) {
    for (char c : lines[i]) earlier = earlier || is_refused_control(static_cast<unsigned char>(c));
  }
  FUZZ_CHECK(!earlier, "refusal skips an earlier line with a control character: " + literal(conf));
  std::size_t first = line.size();
  for (std::size_t i = 0; i < line.size() && first == line.size(); ++i) {
    if (is_refused_control(static_cast<unsigned char>(line[i]))) first = i;
  }
  FUZZ_CHECK(first < line.size() && static_cast<unsigned char>(line[first]) == named,
             "refusal names a character that is not the line's first control character: " + literal(conf));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_CHECK(utf8_locale() != static_cast<locale_t>(0), "the C.UTF-8 locale is missing");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view conf(reinterpret_cast<const char*>(data), size);
  qv::Result<qv::Unit> screened = qv::tunnel::screen_conf(conf);
  std::vector<std::string_view> lines = lines_of(conf);
  if (!screened) {
    check_refusal(screened.error(), lines, conf);
    return 0;
  }
  for (char c : conf) {
    FUZZ_CHECK(!is_refused_control(static_cast<unsigned char>(c)), "accepted a control character: " + literal(conf));
  }
  for (std::string_view raw : lines) {
    std::string line = bash_read(raw);
    for (locale_t locale : {static_cast<locale_t>(0), utf8_locale()}) {
      FUZZ_CHECK(!wg_quick_sees_hook(line, locale),
                 "accepted a line wg-quick reads as a hook: " + literal(raw) + (locale ? " (C.UTF-8)" : " (C)"));
    }
  }
  return 0;
}

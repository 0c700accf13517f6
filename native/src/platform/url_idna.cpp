/*
 * Converts a URL host's domain to ASCII with one shared ICU UTS 46 converter, opened on first use,
 * and masks out the hyphen and length errors URL hosts ignore. When ICU's only complaint is the
 * Bidi rule, to_ascii turns the ASCII result back into Unicode and re-judges it label by label.
 * That check uses split_labels for each label's text and character directions, satisfies_bidi_rule
 * for the rule itself, and bidi_allowed for the domain-wide reading of RFC 5893.
 */
#include "platform/url_idna.h"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::url::idna {
namespace {

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// One converter for the process: ICU allows a UIDNA to be used from several
// threads at once once it is open.
const UIDNA* uts46() {
  // A function-local static is initialised once even under concurrent first calls; if opening
  // fails it holds null, and every later convert returns nullopt.
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                        UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &status);
    return std::unique_ptr<UIDNA, IdnaCloser>(U_FAILURE(status) ? nullptr : opened);
  }();
  return idna.get();
}

// ICU always checks hyphens and DNS lengths; hosts in URLs turn both off.
constexpr std::uint32_t kIgnoredErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

using Convert = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*,
                            UErrorCode*);

struct Converted {
  std::string text;
  std::uint32_t errors = 0;
};

std::optional<Converted> convert(Convert fn, std::string_view in) {
  const UIDNA* idna = uts46();
  // The size check keeps the four-bytes-per-input-byte buffer within ICU's int32_t lengths.
  if (!idna || in.size() > INT32_MAX / 4) return std::nullopt;
  Converted out;
  // Four output bytes per input byte plus slack usually fits on the first attempt; on overflow ICU
  // returns the exact length needed, and the second attempt allocates that.
  out.text.assign(in.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = fn(idna, in.data(), static_cast<int32_t>(in.size()), out.text.data(),
                              static_cast<int32_t>(out.text.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.text.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.text.resize(static_cast<std::size_t>(length));
    // Only errors a URL host cares about remain, so to_ascii can compare the mask against zero or
    // a single flag.
    out.errors = info.errors & ~kIgnoredErrors;
    return out;
  }
  // Reached only when the resized buffer overflows as well.
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The Bidi rule of RFC 5893, section 2, for one label.

using Label = std::vector<UCharDirection>;

bool one_of(UCharDirection d, std::initializer_list<UCharDirection> set) {
  for (UCharDirection s : set) {
    if (d == s) return true;
  }
  return false;
}

// A label must start with L, R or AL, and R or AL makes it right-to-left. A "1" label fails at
// once, since EN is neither.
bool satisfies_bidi_rule(const Label& label) {
  if (label.empty()) return true;
  const bool rtl = one_of(label.front(), {U_RIGHT_TO_LEFT, U_RIGHT_TO_LEFT_ARABIC});
  if (!rtl && label.front() != U_LEFT_TO_RIGHT) return false;
  bool en = false, an = false;
  for (UCharDirection d : label) {
    const bool allowed =
        one_of(d, {U_EUROPEAN_NUMBER, U_EUROPEAN_NUMBER_SEPARATOR, U_COMMON_NUMBER_SEPARATOR,
                   U_EUROPEAN_NUMBER_TERMINATOR, U_OTHER_NEUTRAL, U_BOUNDARY_NEUTRAL,
                   U_DIR_NON_SPACING_MARK}) ||
        (rtl ? one_of(d, {U_RIGHT_TO_LEFT, U_RIGHT_TO_LEFT_ARABIC, U_ARABIC_NUMBER})
             : d == U_LEFT_TO_RIGHT);
    if (!allowed) return false;
    en = en || d == U_EUROPEAN_NUMBER;
    an = an || d == U_ARABIC_NUMBER;
  }
  // A right-to-left label may hold European or Arabic digits, not both.
  if (rtl && en && an) return false;
  auto last = label.rbegin();
  while (last != label.rend() && *last == U_DIR_NON_SPACING_MARK) ++last;
  // A label of nothing but non-spacing marks has no character to end on, so it fails.
  if (last == label.rend()) return false;
  return rtl ? one_of(*last, {U_RIGHT_TO_LEFT, U_RIGHT_TO_LEFT_ARABIC, U_EUROPEAN_NUMBER,
                              U_ARABIC_NUMBER})
             : one_of(*last, {U_LEFT_TO_RIGHT, U_EUROPEAN_NUMBER});
}

// Arabic digits count as right-to-left here, so a label holding only them makes the domain a Bidi
// domain.
bool has_rtl(const Label& label) {
  for (UCharDirection d : label) {
    if (one_of(d, {U_RIGHT_TO_LEFT, U_RIGHT_TO_LEFT_ARABIC, U_ARABIC_NUMBER})) return true;
  }
  return false;
}

struct UnicodeLabel {
  std::string_view text;
  Label directions;
};

std::vector<UnicodeLabel> split_labels(std::string_view domain) {
  // Starting with one label means "abc" yields one label and "a." yields two, the last empty.
  std::vector<UnicodeLabel> labels(1);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(domain.data());
  const auto length = static_cast<int32_t>(domain.size());
  int32_t start = 0;
  for (int32_t i = 0; i < length;) {
    const int32_t at = i;
    UChar32 c;
    // U8_NEXT advances i past one code point and sets c negative for ill-formed bytes, which then
    // take the direction of U+FFFD.
    U8_NEXT(bytes, i, length, c);
    if (c == '.') {
      labels.back().text = domain.substr(start, at - start);
      labels.emplace_back();
      start = i;
    } else {
      labels.back().directions.push_back(u_charDirection(c < 0 ? 0xFFFD : c));
    }
  }
  labels.back().text = domain.substr(start);
  return labels;
}

bool is_ldh(std::string_view label) {
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

// ICU holds every label of a domain with a right-to-left label to the Bidi rule,
// which an all-digit label such as "1" can never meet. RFC 5893 itself accepts
// plain letter-digit-hyphen labels in such a domain as long as none that starts
// with a digit follows a right-to-left label, and URL hosts follow that reading.
bool bidi_allowed(std::string_view unicode_domain) {
  bool seen_rtl = false;
  bool bidi_domain = false;
  for (const UnicodeLabel& label : split_labels(unicode_domain)) {
    const bool ldh = is_ldh(label.text);
    if (!ldh && !satisfies_bidi_rule(label.directions)) return false;
    // For example, in "אב.1" the label "1" follows a right-to-left label and is refused, while
    // "1.אב" passes.
    if (ldh && seen_rtl && !label.text.empty() && label.text[0] >= '0' && label.text[0] <= '9') {
      return false;
    }
    if (has_rtl(label.directions)) seen_rtl = bidi_domain = true;
  }
  // A domain without any right-to-left label stays refused, since ICU's Bidi error cannot be
  // excused for it.
  return bidi_domain;
}

}  // namespace

std::optional<std::string> to_ascii(std::string_view domain) {
  auto ascii = convert(uidna_nameToASCII_UTF8, domain);
  if (!ascii) return std::nullopt;
  if (ascii->errors == 0) return std::move(ascii->text);
  // Only a lone Bidi error earns the second look; any other remaining error refuses the host.
  if (ascii->errors != UIDNA_ERROR_BIDI) return std::nullopt;
  // Decoding the ASCII form lets labels written as "xn--" be judged on their Unicode characters.
  const auto unicode = convert(uidna_nameToUnicodeUTF8, ascii->text);
  if (!unicode || (unicode->errors & ~UIDNA_ERROR_BIDI) != 0) return std::nullopt;
  if (!bidi_allowed(unicode->text)) return std::nullopt;
  return std::move(ascii->text);
}

}  // namespace qv::url::idna

// The multi-byte decoders of the Encoding Standard. Each reads one byte at a time
// with an end-of-input marker after the last; "putting bytes back" is a step
// backwards over bytes that were just read, so they are read again.
#include <cstdint>
#include <optional>

#include "platform/encoding_legacy.h"

namespace qv::encoding::legacy {
namespace {

// It lies below every byte value from 0 to 255, so it cannot be mistaken for input.
constexpr int kEnd = -1;

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  // Past the end, pos_ still advances, so reading the end marker is a step like any byte and
  // put_back can step back over it. Every read beyond the end keeps returning kEnd.
  int next() { return pos_ < bytes_.size() ? static_cast<std::uint8_t>(bytes_[pos_++]) : (++pos_, kEnd); }
  void put_back(std::size_t count) { pos_ -= count; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

bool in(int b, int lo, int hi) { return b >= lo && b <= hi; }
bool is_ascii(int b) { return in(b, 0x00, 0x7F); }

}  // namespace

std::string decode_gb18030(std::string_view bytes) {
  Output out(bytes.size());
  Reader in_bytes(bytes);
  // These are the bytes of an unfinished sequence. A 0 means that byte has not been read yet,
  // since no valid lead or later byte here is 0.
  int first = 0, second = 0, third = 0;
  for (;;) {
    const int b = in_bytes.next();
    if (b == kEnd) {
      // Any unfinished sequence at the end yields one error.
      if (first != 0 || second != 0 || third != 0) out.error();
      break;
    }
    if (third != 0) {
      if (!in(b, 0x30, 0x39)) {
        // The fourth byte is not a digit, so second, third and this byte are read again and only
        // the first is dropped.
        in_bytes.put_back(3);
        out.error();
      } else {
        auto pointer = static_cast<std::uint32_t>(
            (first - 0x81) * 12600 + (second - 0x30) * 1260 + (third - 0x81) * 10 + (b - 0x30));
        out.put_or_error(index_gb18030_ranges(pointer));
      }
      first = second = third = 0;
    } else if (second != 0) {
      if (in(b, 0x81, 0xFE)) {
        third = b;
        continue;
      }
      // No valid third byte: the digit and this byte are read again.
      in_bytes.put_back(2);
      first = second = 0;
      out.error();
    } else if (first != 0) {
      if (in(b, 0x30, 0x39)) {
        second = b;
        continue;
      }
      const int lead = first;
      first = 0;
      char32_t cp = kNone;
      // The offset 0x41 above 0x7F skips that byte, so the 190 trails per lead are contiguous.
      // Example: lead 0x81 with trail 0x7E is pointer 62, and with trail 0x80 it is 63.
      if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFE)) {
        cp = index::gb18030.at(static_cast<std::size_t>((lead - 0x81) * 190 + b - (b < 0x7F ? 0x40 : 0x41)));
      }
      // An unmapped pair whose trail is ASCII gives that byte back, so it is decoded on its own
      // after the error.
      if (cp == kNone && is_ascii(b)) in_bytes.put_back(1);
      out.put_or_error(cp);
    } else if (is_ascii(b)) {
      out.put(static_cast<char32_t>(b));
    } else if (b == 0x80) {
      out.put(0x20AC);
    } else if (in(b, 0x81, 0xFE)) {
      first = b;
    } else {
      out.error();
    }
  }
  return out.take();
}

std::string decode_big5(std::string_view bytes) {
  Output out(bytes.size());
  Reader in_bytes(bytes);
  int lead = 0;
  for (;;) {
    const int b = in_bytes.next();
    if (b == kEnd) {
      if (lead != 0) out.error();
      break;
    }
    if (lead != 0) {
      const int l = lead;
      lead = 0;
      // SIZE_MAX stands for a trail outside both ranges.
      std::size_t pointer = SIZE_MAX;
      if (in(b, 0x40, 0x7E) || in(b, 0xA1, 0xFE)) {
        // Trails 0x40-0x7E give 0-62 and trails 0xA1-0xFE give 63-156, which makes 157 per lead.
        // Example: 0x81 0xA1 is pointer 63.
        pointer = static_cast<std::size_t>((l - 0x81) * 157 + b - (b < 0x7F ? 0x40 : 0x62));
      }
      // Four pointers stand for a letter with a combining mark.
      switch (pointer) {
        case 1133: out.put(0x00CA); out.put(0x0304); continue;
        case 1135: out.put(0x00CA); out.put(0x030C); continue;
        case 1164: out.put(0x00EA); out.put(0x0304); continue;
        case 1166: out.put(0x00EA); out.put(0x030C); continue;
        default: break;
      }
      const char32_t cp = index::big5.at(pointer);
      if (cp == kNone && is_ascii(b)) in_bytes.put_back(1);
      out.put_or_error(cp);
    } else if (is_ascii(b)) {
      out.put(static_cast<char32_t>(b));
    } else if (in(b, 0x81, 0xFE)) {
      lead = b;
    } else {
      out.error();
    }
  }
  return out.take();
}

std::string decode_euc_jp(std::string_view bytes) {
  Output out(bytes.size());
  Reader in_bytes(bytes);
  int lead = 0;
  bool jis0212 = false;
  for (;;) {
    const int b = in_bytes.next();
    if (b == kEnd) {
      if (lead != 0) out.error();
      break;
    }
    // After 0x8E, a byte in 0xA1-0xDF is a half-width form: 0xA1 gives U+FF61 and 0xDF gives
    // U+FF9F.
    if (lead == 0x8E && in(b, 0xA1, 0xDF)) {
      lead = 0;
      out.put(static_cast<char32_t>(0xFF61 - 0xA1 + b));
    } else if (lead == 0x8F && in(b, 0xA1, 0xFE)) {
      jis0212 = true;
      lead = b;
    } else if (lead != 0) {
      const int l = lead;
      lead = 0;
      char32_t cp = kNone;
      // The lead must itself be in 0xA1-0xFE, so 0x8E or 0x8F followed by an out-of-range byte
      // gives no mapping. Example: 0xB0 0xA1 is pointer 15 * 94 = 1410.
      if (in(l, 0xA1, 0xFE) && in(b, 0xA1, 0xFE)) {
        const auto pointer = static_cast<std::size_t>((l - 0xA1) * 94 + b - 0xA1);
        cp = jis0212 ? index::jis0212.at(pointer) : index::jis0208.at(pointer);
      }
      // The flag is reset after every pair, so the next pair uses jis0208 unless 0x8F comes again.
      jis0212 = false;
      if (cp == kNone && is_ascii(b)) in_bytes.put_back(1);
      out.put_or_error(cp);
    } else if (is_ascii(b)) {
      out.put(static_cast<char32_t>(b));
    } else if (b == 0x8E || b == 0x8F || in(b, 0xA1, 0xFE)) {
      lead = b;
    } else {
      out.error();
    }
  }
  return out.take();
}

std::string decode_shift_jis(std::string_view bytes) {
  Output out(bytes.size());
  Reader in_bytes(bytes);
  int lead = 0;
  for (;;) {
    const int b = in_bytes.next();
    if (b == kEnd) {
      if (lead != 0) out.error();
      break;
    }
    if (lead != 0) {
      const int l = lead;
      lead = 0;
      char32_t cp = kNone;
      // Trails skip 0x7F: 0x40-0x7E give 0-62 and 0x80-0xFC give 63-187, which makes 188 per lead.
      if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFC)) {
        // Leads 0xE0-0xFC continue right after 0x81-0x9F: 0x9F is lead index 30 and 0xE0 is 31.
        // Pointer 8836 gives U+E000, and pointer 10715 gives U+E757.
        const auto pointer =
            static_cast<std::size_t>((l - (l < 0xA0 ? 0x81 : 0xC1)) * 188 + b - (b < 0x7F ? 0x40 : 0x41));
        // The user-defined area maps straight onto the private-use block.
        cp = in(static_cast<int>(pointer), 8836, 10715) ? static_cast<char32_t>(0xE000 - 8836 + pointer)
                                                         : index::jis0208.at(pointer);
      }
      if (cp == kNone && is_ascii(b)) in_bytes.put_back(1);
      out.put_or_error(cp);
    } else if (is_ascii(b) || b == 0x80) {
      out.put(static_cast<char32_t>(b));
    } else if (in(b, 0xA1, 0xDF)) {
      // Single bytes 0xA1-0xDF are half-width forms, starting at U+FF61.
      out.put(static_cast<char32_t>(0xFF61 - 0xA1 + b));
    } else if (in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC)) {
      lead = b;
    } else {
      // Only 0xA0 and 0xFD-0xFF reach this branch.
      out.error();
    }
  }
  return out.take();
}

std::string decode_euc_kr(std::string_view bytes) {
  Output out(bytes.size());
  Reader in_bytes(bytes);
  int lead = 0;
  for (;;) {
    const int b = in_bytes.next();
    if (b == kEnd) {
      if (lead != 0) out.error();
      break;
    }
    if (lead != 0) {
      const int l = lead;
      lead = 0;
      char32_t cp = kNone;
      // Trails 0x41-0xFE give 190 pointers per lead with no gap. Example: lead 0x81 with trail
      // 0x41 is pointer 0.
      if (in(b, 0x41, 0xFE)) cp = index::euc_kr.at(static_cast<std::size_t>((l - 0x81) * 190 + b - 0x41));
      if (cp == kNone && is_ascii(b)) in_bytes.put_back(1);
      out.put_or_error(cp);
    } else if (is_ascii(b)) {
      out.put(static_cast<char32_t>(b));
    } else if (in(b, 0x81, 0xFE)) {
      lead = b;
    } else {
      out.error();
    }
  }
  return out.take();
}

namespace {

// Ascii, Roman and Katakana read one byte per character, LeadByte and TrailByte read two-byte
// pairs, and EscapeStart and Escape read an escape sequence.
enum class Jis { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };

// One step of the ISO-2022-JP decoder for byte b (or kEnd). Returns false when the
// input has ended.
class Iso2022JpDecoder {
 public:
  // The decoder holds references, so reader and out must outlive it; decode_iso_2022_jp keeps all
  // three on its stack.
  Iso2022JpDecoder(Reader& reader, Output& out) : in_(reader), out_(out) {}

  // Returns false only when Ascii, Roman, Katakana or LeadByte meets kEnd. Every other state puts
  // bytes back and carries on.
  bool step(int b) {
    switch (state_) {
      // Bytes 0x0E and 0x0F are errors even in this state.
      case Jis::Ascii: return single(b, [](int c) { return is_ascii(c) && c != 0x0E && c != 0x0F; },
                                     [](int c) { return static_cast<char32_t>(c); });
      // Works like Ascii, except that 0x5C becomes U+00A5 and 0x7E becomes U+203E.
      case Jis::Roman: return single(b, [](int c) { return is_ascii(c) && c != 0x0E && c != 0x0F; },
                                     [](int c) -> char32_t { return c == 0x5C ? 0xA5 : c == 0x7E ? 0x203E : c; });
      // Bytes 0x21-0x5F map onto U+FF61 through U+FF9F.
      case Jis::Katakana: return single(b, [](int c) { return in(c, 0x21, 0x5F); },
                                        [](int c) { return static_cast<char32_t>(0xFF61 - 0x21 + c); });
      case Jis::LeadByte: return lead_byte(b);
      case Jis::TrailByte: return trail_byte(b);
      case Jis::EscapeStart: return escape_start(b);
      case Jis::Escape: return escape(b);
    }
    return false;
  }

 private:
  // Shared by the three one-byte states: accept decides which bytes are valid, and map turns them
  // into code points.
  template <class Accept, class Map>
  bool single(int b, Accept accept, Map map) {
    // The escape byte starts a sequence. output_state_ still holds the current state, which is
    // restored if the sequence turns out invalid.
    if (b == 0x1B) {
      state_ = Jis::EscapeStart;
      return true;
    }
    if (b == kEnd) return false;
    // Any decoded byte or error clears the flag, so an escape that follows is not counted as a
    // repeat.
    output_ = false;
    accept(b) ? out_.put(map(b)) : out_.error();
    return true;
  }

  bool lead_byte(int b) {
    if (b == 0x1B) {
      state_ = Jis::EscapeStart;
      return true;
    }
    // Ending between pairs is no error.
    if (b == kEnd) return false;
    output_ = false;
    if (in(b, 0x21, 0x7E)) {
      lead_ = b;
      state_ = Jis::TrailByte;
    } else {
      out_.error();
    }
    return true;
  }

  bool trail_byte(int b) {
    // An escape between lead and trail loses the lead and counts as one error.
    if (b == 0x1B) {
      state_ = Jis::EscapeStart;
      out_.error();
      return true;
    }
    state_ = Jis::LeadByte;
    if (in(b, 0x21, 0x7E)) {
      out_.put_or_error(index::jis0208.at(static_cast<std::size_t>((lead_ - 0x21) * 94 + b - 0x21)));
      return true;
    }
    // The end marker is put back, so the next step, now in LeadByte, reads kEnd again and stops.
    if (b == kEnd) in_.put_back(1);
    out_.error();
    return true;
  }

  bool escape_start(int b) {
    // The escape's second byte is kept in lead_ until its third byte arrives.
    if (b == 0x24 || b == 0x28) {
      lead_ = b;
      state_ = Jis::Escape;
      return true;
    }
    // This is not an escape: this byte is read again in the interrupted state, and the escape byte
    // alone counts as one error.
    in_.put_back(1);
    output_ = false;
    state_ = output_state_;
    out_.error();
    return true;
  }

  bool escape(int b) {
    const int l = lead_;
    lead_ = 0;
    std::optional<Jis> next;
    // The recognised sequences are ESC ( B, ESC ( J, ESC ( I, ESC $ @ and ESC $ B.
    if (l == 0x28 && b == 0x42) next = Jis::Ascii;
    if (l == 0x28 && b == 0x4A) next = Jis::Roman;
    if (l == 0x28 && b == 0x49) next = Jis::Katakana;
    if (l == 0x24 && (b == 0x40 || b == 0x42)) next = Jis::LeadByte;
    if (next) {
      state_ = output_state_ = *next;
      // Two escapes in a row with nothing between them are an error.
      if (output_) out_.error();
      output_ = true;
      return true;
    }
    // Unknown sequence: its second byte and this one are read again, and only the escape byte is
    // dropped.
    in_.put_back(2);
    output_ = false;
    state_ = output_state_;
    out_.error();
    return true;
  }

  Reader& in_;
  Output& out_;
  Jis state_ = Jis::Ascii;
  // The state an invalid escape returns to. Only a recognised escape changes it.
  Jis output_state_ = Jis::Ascii;
  int lead_ = 0;
  // True right after a recognised escape, until a byte is decoded.
  bool output_ = false;
};

}  // namespace

std::string decode_iso_2022_jp(std::string_view bytes) {
  Output out(bytes.size());
  Reader reader(bytes);
  Iso2022JpDecoder decoder(reader, out);
  // Each pass feeds one byte, or kEnd, to the decoder until it reports the end.
  while (decoder.step(reader.next())) {
  }
  return out.take();
}

}  // namespace qv::encoding::legacy

// Lookups in the Encoding Standard's indexes. The tables themselves are generated at
// build time from the standard's index files, so there is nothing here to keep in
// step with the standard but its rules for using them.
#include <algorithm>

#include "platform/encoding_legacy.h"
#include "platform/text.h"

namespace qv::encoding::legacy {
namespace {

struct SingleByteEncoding {
  std::string_view name;
  const SingleByteIndex& index;
};

// Each single-byte encoding by the standard's name; ISO-8859-8-I decodes with
// ISO-8859-8's index, as the standard says (the two differ only in how text is laid out).
const SingleByteEncoding kSingleByte[] = {
    {"IBM866", index::ibm866},
    {"ISO-8859-2", index::iso_8859_2},
    {"ISO-8859-3", index::iso_8859_3},
    {"ISO-8859-4", index::iso_8859_4},
    {"ISO-8859-5", index::iso_8859_5},
    {"ISO-8859-6", index::iso_8859_6},
    {"ISO-8859-7", index::iso_8859_7},
    {"ISO-8859-8", index::iso_8859_8},
    {"ISO-8859-8-I", index::iso_8859_8},
    {"ISO-8859-10", index::iso_8859_10},
    {"ISO-8859-13", index::iso_8859_13},
    {"ISO-8859-14", index::iso_8859_14},
    {"ISO-8859-15", index::iso_8859_15},
    {"ISO-8859-16", index::iso_8859_16},
    {"KOI8-R", index::koi8_r},
    {"KOI8-U", index::koi8_u},
    {"macintosh", index::macintosh},
    {"windows-874", index::windows_874},
    {"windows-1250", index::windows_1250},
    {"windows-1251", index::windows_1251},
    {"windows-1252", index::windows_1252},
    {"windows-1253", index::windows_1253},
    {"windows-1254", index::windows_1254},
    {"windows-1255", index::windows_1255},
    {"windows-1256", index::windows_1256},
    {"windows-1257", index::windows_1257},
    {"windows-1258", index::windows_1258},
    {"x-mac-cyrillic", index::x_mac_cyrillic},
};

}  // namespace

void Output::put(char32_t cp) { text::append_utf8(text_, cp); }

const SingleByteIndex* single_byte_table(std::string_view name) {
  for (const auto& encoding : kSingleByte) {
    if (encoding.name == name) return &encoding.index;
  }
  return nullptr;
}

// The standard's "index gb18030 ranges code point": the index lists where each
// run of consecutive code points starts, and one pointer is an exception that
// the runs would map elsewhere.
char32_t index_gb18030_ranges(std::uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return kNone;
  if (pointer == 7457) return 0xE7C7;
  const RangesIndex& ranges = index::gb18030_ranges;
  const std::uint32_t* end = ranges.pointers + ranges.size;
  // The index starts at pointer 0, so a run at or before any pointer exists.
  const std::size_t run = static_cast<std::size_t>(std::upper_bound(ranges.pointers, end, pointer) - ranges.pointers) - 1;
  return ranges.code_points[run] + pointer - ranges.pointers[run];
}

}  // namespace qv::encoding::legacy

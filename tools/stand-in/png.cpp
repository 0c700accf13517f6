/*
 * Writes RGBA pictures as PNG data without compressing them. encode_png writes the signature and
 * then the IHDR, IDAT and IEND chunks through put_chunk, which frames each chunk with its length
 * and a CRC-32. The pixel rows each get a leading filter byte of zero, and zlib_stored wraps them
 * in a zlib stream of stored deflate blocks that ends with an Adler-32 checksum. Picture holds the
 * pixels that set fills in.
 */
#include "png.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace standin {
namespace {

// Built once, on first use. Each entry is the CRC remainder for one byte value, so crc32 can fold
// in a whole byte per step instead of one bit at a time.
const std::array<std::uint32_t, 256>& crc_table() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

std::uint32_t crc32(const std::string& bytes) {
  // The register starts as all ones and is inverted at the end, as PNG's CRC-32 requires; an empty
  // string gives 0.
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = crc_table()[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t adler32(const std::string& bytes) {
  // Both sums stay below 65521; an empty input gives 1.
  std::uint32_t a = 1, b = 0;
  for (unsigned char byte : bytes) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The CRC covers the four type bytes and the data but not the length; it is taken over the joined
// string for that reason.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string typed(type, 4);
  typed += data;
  out += typed;
  put_be32(out, crc32(typed));
}

// A zlib stream made of stored (uncompressed) deflate blocks.
std::string zlib_stored(const std::string& raw) {
  std::string out = "\x78\x01";
  std::size_t pos = 0;
  do {
    // A stored block holds at most 65535 bytes, so 70000 bytes of rows become one block of 65535
    // flagged 0 and one of 4465 flagged 1. When raw is empty, the do-while still writes one empty
    // final block.
    const std::size_t len = std::min<std::size_t>(raw.size() - pos, 65535);
    const bool last = pos + len == raw.size();
    out.push_back(last ? 1 : 0);
    // The length goes little-endian and is followed by its ones' complement.
    out.push_back(static_cast<char>(len & 0xFF));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(~len & 0xFF));
    out.push_back(static_cast<char>((~len >> 8) & 0xFF));
    out.append(raw, pos, len);
    pos += len;
  } while (pos < raw.size());
  put_be32(out, adler32(raw));
  return out;
}

}  // namespace

// Every pixel starts at zero, which is transparent black.
Picture::Picture(int w, int h) : width(w), height(h), rgba(static_cast<std::size_t>(w) * h * 4, 0) {}

void Picture::set(int x, int y, std::uint32_t rgb, std::uint8_t alpha) {
  // Points outside the picture are dropped silently.
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
  rgba[at] = static_cast<std::uint8_t>(rgb >> 16);
  rgba[at + 1] = static_cast<std::uint8_t>(rgb >> 8);
  rgba[at + 2] = static_cast<std::uint8_t>(rgb);
  rgba[at + 3] = alpha;
}

std::string encode_png(const Picture& picture) {
  std::string header;
  put_be32(header, static_cast<std::uint32_t>(picture.width));
  put_be32(header, static_cast<std::uint32_t>(picture.height));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace

  std::string raw;
  const std::size_t row = static_cast<std::size_t>(picture.width) * 4;
  for (int y = 0; y < picture.height; ++y) {
    // Each stored row is 1 + width × 4 bytes; a width of 2 gives 9.
    raw.push_back('\0');  // filter type none
    raw.append(reinterpret_cast<const char*>(picture.rgba.data()) + y * row, row);
  }

  std::string out("\x89PNG\r\n\x1a\n", 8);
  put_chunk(out, "IHDR", header);
  put_chunk(out, "IDAT", zlib_stored(raw));
  put_chunk(out, "IEND", "");
  return out;
}

}  // namespace standin

// Build-time generator of the legacy decoders' tables. Reads index files of the
// WHATWG Encoding Standard and writes one C++ source that defines each index as a
// constant array, so the decoders look code points up in the standard's own data.
//
//   gen_encoding_index OUT.cpp KIND:NAME=PATH...
//
// KIND is "single" (a single-byte index, pointers 0..127), "pointer" (a multi-byte
// index) or "ranges" (the gb18030 four-byte ranges). NAME becomes the C++ name in
// namespace qv::encoding::legacy::index, with "-" turned into "_"; the declarations
// the output must match are in platform/encoding_legacy.h.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Source {
  std::string kind;
  std::string name;
  std::string path;
};

// The pointer/code point rows of an index file, in file order. Comment lines start
// with "#"; every other non-empty line is "pointer<TAB>0xCODE..." with the pointer
// in decimal, possibly after spaces.
std::map<std::uint32_t, char32_t> read_index(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path);
  std::map<std::uint32_t, char32_t> rows;
  std::string line;
  int line_number = 0;
  while (std::getline(file, line)) {
    ++line_number;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::uint64_t pointer = 0;
    std::string code_point_text;
    if (!(fields >> pointer >> code_point_text) || !code_point_text.starts_with("0x")) {
      throw std::runtime_error(path + ":" + std::to_string(line_number) + ": not a pointer row");
    }
    const unsigned long code_point = std::stoul(code_point_text.substr(2), nullptr, 16);
    // Zero marks an empty pointer in the tables, and surrogates are no characters.
    if (code_point == 0 || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF) ||
        pointer > UINT32_MAX) {
      throw std::runtime_error(path + ":" + std::to_string(line_number) + ": value out of range");
    }
    if (!rows.emplace(static_cast<std::uint32_t>(pointer), static_cast<char32_t>(code_point)).second) {
      throw std::runtime_error(path + ":" + std::to_string(line_number) + ": pointer given twice");
    }
  }
  if (rows.empty()) throw std::runtime_error(path + ": no rows");
  return rows;
}

std::string cpp_name(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

template <class T>
void write_array(std::ostream& out, const char* type, const std::string& name, const std::vector<T>& values) {
  out << "constexpr " << type << ' ' << name << "[] = {";
  for (std::size_t i = 0; i < values.size(); ++i) {
    out << (i % 12 == 0 ? "\n    " : " ") << "0x" << std::hex << static_cast<std::uint32_t>(values[i]) << std::dec
        << ',';
  }
  out << "};\n";
}

void write_single(std::ostream& out, const Source& source) {
  const auto rows = read_index(source.path);
  std::vector<std::uint16_t> table(128, 0);
  for (const auto& [pointer, code_point] : rows) {
    if (pointer >= 128 || code_point > 0xFFFF) throw std::runtime_error(source.path + ": not a single-byte index");
    table[pointer] = static_cast<std::uint16_t>(code_point);
  }
  out << "constexpr SingleByteIndex " << cpp_name(source.name) << " = {{";
  for (std::size_t i = 0; i < table.size(); ++i) {
    out << (i % 12 == 0 ? "\n    " : " ") << "0x" << std::hex << table[i] << std::dec << ',';
  }
  out << "}};\n\n";
}

// Pointers from the first to the last row, low 16 bits each; code points beyond the
// BMP (Big5's, all in plane 2) keep their plane once for the table and a bit each.
void write_pointer(std::ostream& out, const Source& source) {
  const auto rows = read_index(source.path);
  const std::uint32_t first = rows.begin()->first;
  const std::uint32_t size = rows.rbegin()->first - first + 1;
  std::vector<std::uint16_t> low(size, 0);
  std::vector<std::uint32_t> astral((size + 31) / 32, 0);
  std::optional<char32_t> plane;
  for (const auto& [pointer, code_point] : rows) {
    const std::uint32_t i = pointer - first;
    low[i] = static_cast<std::uint16_t>(code_point & 0xFFFF);
    if (code_point <= 0xFFFF) continue;
    if (plane && *plane != (code_point & ~char32_t{0xFFFF})) {
      throw std::runtime_error(source.path + ": code points in more than one plane beyond the BMP");
    }
    plane = code_point & ~char32_t{0xFFFF};
    astral[i / 32] |= std::uint32_t{1} << (i % 32);
  }
  const std::string name = cpp_name(source.name);
  write_array(out, "std::uint16_t", name + "_low", low);
  if (plane) write_array(out, "std::uint32_t", name + "_astral", astral);
  out << "constexpr PointerIndex " << name << " = {" << first << ", "
      << size << ", " << name << "_low, " << (plane ? name + "_astral" : "nullptr") << ", 0x" << std::hex
      << static_cast<std::uint32_t>(plane.value_or(0)) << std::dec << "};\n\n";
}

void write_ranges(std::ostream& out, const Source& source) {
  const auto rows = read_index(source.path);
  // The lookup finds the run at or before a pointer, so one must start at 0.
  if (rows.begin()->first != 0) throw std::runtime_error(source.path + ": the first range does not start at 0");
  std::vector<std::uint32_t> pointers;
  std::vector<std::uint32_t> code_points;
  for (const auto& [pointer, code_point] : rows) {
    pointers.push_back(pointer);
    code_points.push_back(code_point);
  }
  const std::string name = cpp_name(source.name);
  write_array(out, "std::uint32_t", name + "_pointers", pointers);
  write_array(out, "std::uint32_t", name + "_code_points", code_points);
  out << "constexpr RangesIndex " << name << " = {" << name
      << "_pointers, " << name << "_code_points, " << pointers.size() << "};\n\n";
}

Source parse_argument(const std::string& arg) {
  const std::size_t colon = arg.find(':');
  const std::size_t equals = arg.find('=', colon == std::string::npos ? 0 : colon);
  if (colon == std::string::npos || equals == std::string::npos) {
    throw std::runtime_error("expected KIND:NAME=PATH, got " + arg);
  }
  Source source{arg.substr(0, colon), arg.substr(colon + 1, equals - colon - 1), arg.substr(equals + 1)};
  if (source.kind != "single" && source.kind != "pointer" && source.kind != "ranges") {
    throw std::runtime_error("unknown kind " + source.kind);
  }
  return source;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: gen_encoding_index OUT.cpp KIND:NAME=PATH...\n";
    return 2;
  }
  try {
    // The arrays behind each index are constants of this file only; the indexes
    // themselves were declared extern by the header, which gives them their linkage.
    std::ostringstream out;
    out << "// Generated by gen_encoding_index from the Encoding Standard's index files; do not edit.\n"
           "#include \"platform/encoding_legacy.h\"\n\n"
           "namespace qv::encoding::legacy::index {\n\n";
    for (int i = 2; i < argc; ++i) {
      const Source source = parse_argument(argv[i]);
      if (source.kind == "single") write_single(out, source);
      if (source.kind == "pointer") write_pointer(out, source);
      if (source.kind == "ranges") write_ranges(out, source);
    }
    out << "}  // namespace qv::encoding::legacy::index\n";
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file.flush()) throw std::runtime_error(std::string("cannot write ") + argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "gen_encoding_index: " << e.what() << '\n';
    return 1;
  }
  return 0;
}

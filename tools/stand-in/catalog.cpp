/*
 * Holds a fixed catalog of exits, providers, avatars and flags, built in memory. A city table
 * expands on first use into one exit per kind (res or dc) each city offers, each with an address,
 * a Geo record and a provider. Lookups scan that list by city and kind or by address, and an
 * unknown address falls back to the home Geo record. Avatars and flags are drawn on demand into a
 * Picture and encoded as PNG, and flags can also be written as SVG text; unknown names give
 * nullopt.
 */
#include "catalog.h"

#include "png.h"

#include <cstdint>
#include <cstdio>

namespace standin::catalog {
namespace {

// One table row: res and dc decide which exit kinds the city gets, and cc selects its flag.
struct City {
  const char* city;
  const char* label;
  const char* cc;
  const char* region;
  const char* country;
  bool res;
  bool dc;
};

constexpr City kCities[] = {
    {"berlin", "Berlin", "de", "Berlin", "Germany", true, true},
    {"paris", "Paris", "fr", "Ile-de-France", "France", true, true},
    {"amsterdam", "Amsterdam", "nl", "North Holland", "Netherlands", false, true},
    {"rome", "Rome", "it", "Lazio", "Italy", true, false},
    {"dublin", "Dublin", "ie", "Leinster", "Ireland", true, true},
    {"vienna", "Vienna", "at", "Vienna", "Austria", false, true},
    {"warsaw", "Warsaw", "pl", "Masovia", "Poland", true, false},
    {"tokyo", "Tokyo", "jp", "Tokyo", "Japan", true, true},
    {"madrid", "Madrid", "es", "Community of Madrid", "Spain", true, false},
    {"brussels", "Brussels", "be", "Brussels-Capital", "Belgium", false, true},
    {"bucharest", "Bucharest", "ro", "Bucharest", "Romania", true, false},
    {"budapest", "Budapest", "hu", "Central Hungary", "Hungary", true, true},
};

const std::vector<Provider> kProviders = {
    {"northwind", "Northwind Residential", "res", "Northwind Broadband"},
    {"lumen", "Lumen Home", "res", "Lumen Home Internet"},
    {"hexacore", "Hexacore Cloud", "dc", "Hexacore Hosting"},
};

const Geo kHome = {"Lisbon", "Lisbon", "Portugal", "Atlantic Fibre", "Atlantic Fibre Networks"};

Exit make_exit(const City& c, const char* kind, int n) {
  const bool res = std::string(kind) == "res";
  const Provider& p = res ? kProviders[static_cast<std::size_t>(n % 2)] : kProviders[2];
  // Exit addresses come from the documentation ranges, so nothing real is named.
  const std::string ip = (res ? "203.0.113." : "198.51.100.") + std::to_string(11 + n);
  return Exit{c.city, kind, c.label, c.cc, ip,
              Geo{c.label, c.region, c.country, p.org, p.name}, n % 3 == 0};
}

// Counts res and dc separately in table order, so each kind's suffixes run from .11 upward without
// gaps: nine res and eight dc exits.
std::vector<Exit> build_exits() {
  std::vector<Exit> out;
  int res = 0, dc = 0;
  for (const City& c : kCities) {
    if (c.res) out.push_back(make_exit(c, "res", res++));
    if (c.dc) out.push_back(make_exit(c, "dc", dc++));
  }
  return out;
}

// A flag drawn as equal bands in listed order, across the width when vertical and down the height
// otherwise, with colours given as 0xRRGGBB.
struct FlagDef {
  const char* cc;
  bool vertical;
  std::vector<std::uint32_t> bands;
  std::uint32_t disc;  // 0: none
};

const std::vector<FlagDef> kFlags = {
    {"de", false, {0x000000, 0xDD0000, 0xFFCE00}, 0},
    {"fr", true, {0x0055A4, 0xFFFFFF, 0xEF4135}, 0},
    {"nl", false, {0xAE1C28, 0xFFFFFF, 0x21468B}, 0},
    {"it", true, {0x009246, 0xFFFFFF, 0xCE2B37}, 0},
    {"ie", true, {0x169B62, 0xFFFFFF, 0xFF883E}, 0},
    {"at", false, {0xED2939, 0xFFFFFF, 0xED2939}, 0},
    {"pl", false, {0xFFFFFF, 0xDC143C}, 0},
    {"jp", false, {0xFFFFFF}, 0xBC002D},
    {"es", false, {0xAA151B, 0xF1BF00, 0xF1BF00, 0xAA151B}, 0},
    {"be", true, {0x000000, 0xFDDA24, 0xEF3340}, 0},
    {"ro", true, {0x002B7F, 0xFCD116, 0xCE1126}, 0},
    {"hu", false, {0xCE2939, 0xFFFFFF, 0x477050}, 0},
};

// Linear scan by country code; returns null for a code not in the table.
const FlagDef* find_flag(const std::string& cc) {
  for (const FlagDef& f : kFlags) {
    if (cc == f.cc) return &f;
  }
  return nullptr;
}

// Formats the low 24 bits as #RRGGBB; the eight-byte buffer holds those seven characters plus the
// terminator.
std::string hex_colour(std::uint32_t rgb) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%06X", static_cast<unsigned>(rgb & 0xFFFFFF));
  return buf;
}

// Colours of an avatar's outer disc and its inner circle.
struct AvatarDef {
  const char* name;
  std::uint32_t outer;
  std::uint32_t inner;
};

const std::vector<AvatarDef> kAvatars = {
    {"ghost", 0xE8E8F0, 0x5A5A6E}, {"fox", 0xE8762D, 0xFFF1E0}, {"owl", 0x7A5C3E, 0xF2D16B},
    {"cat", 0x6C7A89, 0xF5B7C4},   {"robot", 0x3E8EDE, 0xD9E8F5}, {"comet", 0x2B2D5C, 0xF7E36B},
};

}  // namespace

// Built once on first call and returned by reference, so the pointers find_exit returns stay valid
// for the rest of the program.
const std::vector<Exit>& exits() {
  static const std::vector<Exit> all = build_exits();
  return all;
}

const Exit* find_exit(const std::string& city, const std::string& kind) {
  for (const Exit& e : exits()) {
    if (e.city == city && e.kind == kind) return &e;
  }
  return nullptr;
}

// Prefers res when a city has both kinds; a city not in the table gives nullopt.
std::optional<std::string> default_kind(const std::string& city) {
  if (find_exit(city, "res")) return "res";
  if (find_exit(city, "dc")) return "dc";
  return std::nullopt;
}

const std::vector<Provider>& providers() { return kProviders; }

// Matches the exact address text; any address not held by an exit gets kHome.
Geo geo_for(const std::string& ip) {
  for (const Exit& e : exits()) {
    if (e.ip == ip) return e.geo;
  }
  return kHome;
}

// Copies the names once, in table order, into a static list.
const std::vector<std::string>& avatar_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const AvatarDef& a : kAvatars) n.emplace_back(a.name);
    return n;
  }();
  return names;
}

// Draws 64 by 64 pixels. Pixels within 12 of (32, 26) take the inner colour, which wins over the
// outer disc of radius 31 around (32, 32); pixels outside both are never set.
std::optional<std::string> avatar_png(const std::string& name) {
  for (const AvatarDef& a : kAvatars) {
    if (name != a.name) continue;
    Picture pic(64, 64);
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64; ++x) {
        const int dx = x - 32, dy = y - 32, d2 = dx * dx + dy * dy;
        const int ix = x - 32, iy = y - 26;
        if (ix * ix + iy * iy <= 12 * 12) {
          pic.set(x, y, a.inner);
        } else if (d2 <= 31 * 31) {
          pic.set(x, y, a.outer);
        }
      }
    }
    return encode_png(pic);
  }
  return std::nullopt;
}

std::optional<std::string> flag_svg(const std::string& cc) {
  const FlagDef* f = find_flag(cc);
  if (!f) return std::nullopt;
  const int w = 90, h = 60, n = static_cast<int>(f->bands.size());
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"90\" height=\"60\" viewBox=\"0 0 90 60\">";
  for (int i = 0; i < n; ++i) {
    // Band i spans size*i/n up to size*(i+1)/n, so integer rounding leaves no gaps or overlaps.
    // For example, three vertical bands over 90 give 0–30, 30–60 and 60–90, and four horizontal
    // bands over 60 are 15 high each.
    const int a = (f->vertical ? w : h) * i / n, b = (f->vertical ? w : h) * (i + 1) / n;
    const std::string fill = hex_colour(f->bands[static_cast<std::size_t>(i)]);
    if (f->vertical) {
      svg += "<rect x=\"" + std::to_string(a) + "\" y=\"0\" width=\"" + std::to_string(b - a) +
             "\" height=\"60\" fill=\"" + fill + "\"/>";
    } else {
      svg += "<rect x=\"0\" y=\"" + std::to_string(a) + "\" width=\"90\" height=\"" + std::to_string(b - a) +
             "\" fill=\"" + fill + "\"/>";
    }
  }
  // Drawn after the bands so it covers them: radius 18 at the centre. A disc value of 0 skips it.
  if (f->disc) svg += "<circle cx=\"45\" cy=\"30\" r=\"18\" fill=\"" + hex_colour(f->disc) + "\"/>";
  svg += "</svg>";
  return svg;
}

std::optional<std::string> flag_png(const std::string& cc) {
  const FlagDef* f = find_flag(cc);
  if (!f) return std::nullopt;
  const int w = 60, h = 40, n = static_cast<int>(f->bands.size());
  Picture pic(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // x*n/w stays below n because x < w; for example, x = 59 of 60 with three bands gives band
      // 2.
      const int band = f->vertical ? x * n / w : y * n / h;
      const int dx = x - w / 2, dy = y - h / 2;
      // A disc of radius 12 around (30, 20); a disc value of 0 leaves every pixel to its band.
      const bool in_disc = f->disc && dx * dx + dy * dy <= 12 * 12;
      pic.set(x, y, in_disc ? f->disc : f->bands[static_cast<std::size_t>(band)]);
    }
  }
  return encode_png(pic);
}

}  // namespace standin::catalog

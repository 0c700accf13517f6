#pragma once
// What the stand-in service offers: its locations and their exits, the exit
// providers, the avatars on offer and the flag images. Fixed data, drawn in code.
#include <optional>
#include <string>
#include <vector>

namespace standin::catalog {

struct Geo {
  std::string city;
  std::string region;
  std::string country;
  std::string isp;
  std::string org;
};

struct Exit {
  std::string city;   // identifier, lower case
  std::string kind;   // "res" or "dc"
  std::string label;  // shown to people
  std::string cc;     // flag code
  std::string ip;
  Geo geo;
  bool known_at_start;  // the service has a last known address before any connect
};

struct Provider {
  std::string id;
  std::string name;
  std::string kind;
  std::string org;
};

const std::vector<Exit>& exits();
const Exit* find_exit(const std::string& city, const std::string& kind);
// The kind a connect request without one gets for this city: "res" where offered.
std::optional<std::string> default_kind(const std::string& city);

const std::vector<Provider>& providers();

// Where an address seems to be: an exit's geolocation, or the one home address
// the service assumes for every other caller.
Geo geo_for(const std::string& ip);

// Avatars drawn by the service, in the order offered; "ghost" is the page's own.
const std::vector<std::string>& avatar_names();
std::optional<std::string> avatar_png(const std::string& name);

std::optional<std::string> flag_svg(const std::string& cc);
std::optional<std::string> flag_png(const std::string& cc);

}  // namespace standin::catalog

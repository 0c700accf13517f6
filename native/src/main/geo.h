#pragma once
// The geolocation request's own settings and the address rule its reply must meet.
#include "platform/http.h"

#include <string>
#include <string_view>

namespace qv::geo {

// The geolocation service's fixed URL, chosen when the program is built. Only tests
// point it elsewhere, at a service of their own.
std::string& url();

// Settings of the geolocation client: 20 seconds for the whole exchange and no proxy
// at all, whatever the environment says. Tests shorten the time limit through this.
http::Settings& settings();

// True when the text, as a whole, is an IPv4 address in dotted-decimal form (no
// leading zeros) or an IPv6 address in one of the standard text forms, "::" and an
// IPv4 tail included. No white space, zone, brackets or prefix length.
bool is_ip_address(std::string_view text);

}  // namespace qv::geo

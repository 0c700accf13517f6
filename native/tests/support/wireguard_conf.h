#pragma once
// A plain WireGuard configuration for tests: nothing in it that wg-quick would run,
// and only a private test range. It is eight lines long; tests that add a line
// after it count on that.
#include <string>

namespace qv::test {

inline const std::string wireguard_conf =
    "[Interface]\n"
    "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
    "Address = 10.214.0.2/24\n"
    "\n"
    "[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "Endpoint = 10.213.1.1:51820\n"
    "AllowedIPs = 10.214.0.0/24\n";

}  // namespace qv::test

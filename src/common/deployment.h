#pragma once
// The values that tie the tool to one centre. They are fixed when the tool is built
// (builtInDeployment); tests hand their own record to the same code.

#include <cstdint>
#include <string>
#include <vector>

namespace campus {

struct nodeAddress {
  std::string id;       // machine identifier as the centre writes it in Node
  std::string address;  // IPv4, dotted decimal
};

struct deployment {
  std::string centreAddress;  // IPv4, dotted decimal
  std::string centreCA;       // PEM text of the one trusted root
  std::uint16_t webPort = 8443;
  std::uint16_t resultPort = 28445;
  std::uint16_t nodePort = 28446;
  std::vector<nodeAddress> nodeAddresses;  // the result machines

  // The table's address for a machine identifier (matched exactly), or nullptr.
  const std::string* nodeAddressOf(const std::string& id) const {
    for (const auto& n : nodeAddresses) {
      if (n.id == id)
        return &n.address;
    }
    return nullptr;
  }
};

// The deployment compiled into this binary.
const deployment& builtInDeployment();

}  // namespace campus

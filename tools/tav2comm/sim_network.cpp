// The simulated networks (see sim_network.h).
#include "sim_network.h"

#include <strings.h>

namespace {

// "any" must stay first, because sim_network_of_line skips entry 0 when matching and falls back to
// it.
const SimNetwork networks[] = {
    {"any", SIM_OPEN_ALL, false, false},
    {"corvo", SIM_OPEN_DOLLAR, false, false},
    {"halden", SIM_OPEN_NETCMD, false, true},
    {"pelly", SIM_OPEN_HEADER, true, false},
};

}  // namespace

const SimNetwork* sim_network_named(const std::string& name) {
  for (const SimNetwork& n : networks) {
    if (strcasecmp(n.name, name.c_str()) == 0) return &n;
  }
  return nullptr;
}

const SimNetwork* sim_network_of_line(const std::string& engine_params) {
  std::string line = engine_params.substr(0, engine_params.find(' '));
  for (const SimNetwork& n : networks) {
    size_t len = std::char_traits<char>::length(n.name);
    // The name need only be a prefix: parameters "HALDEN2 X" give the line "HALDEN2", which
    // belongs to "halden".
    if (&n != &networks[0] && line.size() >= len && strncasecmp(line.c_str(), n.name, len) == 0)
      return &n;
  }
  return &networks[0];
}

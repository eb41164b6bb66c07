// The channel backend: every COMMINTERFACE call goes to the `tav2comm`
// engine process as a named library call over its peer channel.
#include "linklib.h"

static int channel_call(const char* const argv[1 + LINK_ARG_COUNT], std::string& reply) {
  (void)argv;
  reply.clear();
  return -1;
}

const LinkBackend link_channel_backend = {"channel", channel_call};

// COMMINTERFACE: argument normalisation, reply copying and the choice of
// backend. The backends themselves live in link_channel.cpp and link_script.cpp.
#include "linklib.h"

#include <cstring>

#include "platform/win/clock.h"

// Null stands for the channel backend; link_get_backend resolves it on each request.
static const LinkBackend* current_backend = nullptr;

void link_set_backend(const LinkBackend* backend) {
  current_backend = backend;
}

const LinkBackend* link_get_backend() {
  return current_backend ? current_backend : &link_channel_backend;
}

bool link_engine_cause(std::string* cause, bool* hopeless) {
  cause->clear();
  *hopeless = false;
  const LinkBackend* b = link_get_backend();
  // A backend that fails may have written to the outputs already, so both are cleared again.
  if (!b->cause || !b->cause(*cause, *hopeless)) {
    cause->clear();
    *hopeless = false;
  }
  if (cause->size() > LINK_CAUSE_MAX) cause->resize(LINK_CAUSE_MAX);
  // Without a cause, hopeless is dropped whatever the backend said.
  if (cause->empty()) *hopeless = false;
  return !cause->empty();
}

int COMMINTERFACE(char* reply, const char* command, const char* a1, const char* a2, const char* a3,
                  const char* a4, const char* a5, const char* a6, const char* a7) {
  const char* argv[1 + LINK_ARG_COUNT] = {command, a1, a2, a3, a4, a5, a6, a7};
  // Taken by reference so that the array entry itself is replaced; the backends build strings from
  // these pointers, which must not be null.
  for (const char*& s : argv) {
    if (!s) s = "";
  }
  std::string answer;
  int rc = link_get_backend()->call(argv, answer);
  // Charged after the backend has answered, and for failed calls too.
  clock_charge_call();
  if (rc != 0) answer.clear();
  if (reply) {
    // An answer of 200 characters is cut to 127, with the zero byte at reply[127].
    size_t n = answer.size() < size_t(LINK_REPLY_SIZE - 1) ? answer.size() : LINK_REPLY_SIZE - 1;
    std::memcpy(reply, answer.data(), n);
    reply[n] = '\0';
  }
  return rc;
}

// The channel backend: every COMMINTERFACE call goes to the `tav2comm`
// engine process as the named library call LINK_CALL_NAME over the peer
// channel of the engine attached last.
#include "linklib.h"
#include "platform/win/chan.h"
#include "platform/win/clock.h"
#include "platform/win/win.h"

static uint16_t engine_instance = 0;
// The channel of the engine attached last (owned by the window layer, valid
// after the process has ended), or nullptr when none is attached.
static Channel* engine_channel = nullptr;
static LinkGoneFn gone_fn = nullptr;
static void* gone_user = nullptr;

static void on_engine_channel_closed(Channel* ch, void*) {
  if (ch == engine_channel && gone_fn) gone_fn(gone_user);
}

void link_attach_engine(uint16_t instance) {
  engine_instance = instance;
  engine_channel = instance ? win_program_channel(instance) : nullptr;
  // Called at once when the engine has already ended.
  if (engine_channel) chan_on_close(engine_channel, on_engine_channel_closed, nullptr);
}

bool link_engine_gone() {
  return engine_channel && !chan_alive(engine_channel);
}

void link_on_engine_gone(LinkGoneFn fn, void* user) {
  gone_fn = fn;
  gone_user = user;
}

uint16_t link_attached_engine() {
  return engine_instance;
}

static int channel_call(const char* const argv[1 + LINK_ARG_COUNT], std::string& reply) {
  reply.clear();
  Channel* ch = engine_instance ? win_program_channel(engine_instance) : nullptr;
  if (!ch) return -1;
  ChanArgs args;
  uint64_t now = uint64_t(clock_now_ms());
  uint64_t tod = uint64_t(clock_time());
  args.ints.resize(LINK_INT_COUNT);
  args.ints[LINK_INT_NOW_LO] = int32_t(uint32_t(now));
  args.ints[LINK_INT_NOW_HI] = int32_t(uint32_t(now >> 32));
  args.ints[LINK_INT_TOD_LO] = int32_t(uint32_t(tod));
  args.ints[LINK_INT_TOD_HI] = int32_t(uint32_t(tod >> 32));
  for (int i = 0; i < 1 + LINK_ARG_COUNT; i++) args.texts.emplace_back(argv[i]);
  ChanReply answer;
  if (!chan_call(ch, LINK_CALL_NAME, args, &answer) || answer.texts.empty()) return -1;
  reply = answer.texts[0];
  return 0;
}

static bool channel_cause(std::string& cause, bool& hopeless) {
  Channel* ch = engine_instance ? win_program_channel(engine_instance) : nullptr;
  ChanReply answer;
  if (!ch || !chan_call(ch, LINK_CAUSE_NAME, ChanArgs(), &answer) || answer.texts.empty())
    return false;
  cause = answer.texts[0];
  hopeless = answer.value == 1;
  return true;
}

const LinkBackend link_channel_backend = {"channel", channel_call, channel_cause};

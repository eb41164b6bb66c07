// The host library over the window layer's channels: the task calls through
// its parent channel, the host registers a handler for every operation.
#include "platform/hostlib/channel.h"

#include "platform/hostlib/wire.h"
#include "platform/win/desktop.h"
#include "platform/win/win.h"

// Every result of chan_call other than 1 becomes false, so callers cannot tell a missing channel
// from an unanswered call.
bool host_channel_call(const char* name, const ChanArgs& args, ChanReply* reply) {
  return chan_call(chan_parent(), name, args, reply) == 1;
}

namespace {

// An answer outside 1 to 7 counts as none: a reply of 9 gives 0, the same as a failed call.
int box_on_host(Hwnd owner, const char* text, const char* caption, uint16_t style) {
  ChanArgs args{{owner, style}, {text ? text : "", caption ? caption : ""}};
  ChanReply reply;
  if (!host_channel_call(HOST_CALL_BOX, args, &reply)) return 0;
  return reply.value >= 1 && reply.value <= 7 ? reply.value : 0;
}

// Liveness is tested first, and a dead window goes out as zeros and empty texts without being
// queried. The result of the call is ignored.
void window_on_host(Hwnd hwnd) {
  bool alive = win_is_window(hwnd);
  ChanArgs args{{hwnd, alive, alive && win_is_visible(hwnd), alive && win_is_iconic(hwnd)},
                {alive ? win_get_window_text(hwnd) : "", alive ? win_canvas_text(hwnd) : ""}};
  ChanReply reply;
  host_channel_call(HOST_CALL_WINDOW, args, &reply);
}

const HostLibrary* served = nullptr;
void* served_self = nullptr;

int serve(Channel*, const char* name, const ChanArgs& args, ChanReply* reply, void*) {
  return served && host_wire_serve(*served, served_self, name, args, reply) ? 1 : 0;
}

}  // namespace

void host_channel_attach() {
  if (!chan_parent()) return;
  win_set_box_hook(box_on_host);
  win_set_canvas_hook(window_on_host);
}

// The library is stored before the handlers are registered, because serve reads it at call time.
// The loop skips numbers without a name (7 is registered, 8 is not) and ends at
// HOST_OP_TASK_FACTS, so that must stay the highest operation.
void host_channel_serve(const HostLibrary* lib, void* self) {
  served = lib;
  served_self = self;
  for (int op = 0; op <= HOST_OP_TASK_FACTS; op++)
    if (const char* name = host_op_name(op)) chan_register(name, lib ? serve : nullptr, nullptr);
}

// The transport of the host library in a real run: the channel of the window
// layer to the process that started the task, the host program. Besides the
// host library's operations it carries the task's desktop to the host: its
// message boxes are answered there and its visible windows shown there.
#pragma once

#include "platform/hostlib/hostlib.h"
#include "platform/win/chan.h"

// Names of the desktop calls from a task to its host.
// "desktop_box": ints owner, style; texts text, caption; reply value the
//   answer (1 to 7), 0 when the host cannot answer.
// "desktop_window": ints window, alive, visible, iconic; texts caption,
//   canvas text; no reply.
inline constexpr char HOST_CALL_BOX[] = "desktop_box";
inline constexpr char HOST_CALL_WINDOW[] = "desktop_window";

// Carries one call (wire.h) to the host and waits for its reply. False when
// the task has no host channel or the host does not answer.
bool host_channel_call(const char* name, const ChanArgs& args, ChanReply* reply);

// In a task started by a host: hands the task's message boxes and visible
// windows to the host (the window layer's box and canvas hooks). Does
// nothing in a process without a host channel.
void host_channel_attach();

// The host's side: registers the host library's calls on every channel of
// this process, answered from lib (with self). nullptr removes them.
void host_channel_serve(const HostLibrary* lib, void* self);

// The host library's calls as channel calls, for the channel between a task
// and its host: the task turns each call into a named call with number and
// text arguments (platform/win/chan.h), the host answers it from its own
// HostLibrary. The call's name is the operation's ("host_show_message"); the
// reply's value is the result and its texts the buffers the operation fills.
#pragma once

#include "platform/hostlib/hostlib.h"
#include "platform/win/chan.h"

// The host's side: answers one call from lib. Returns false (reply cleared)
// for a call that is no operation or whose arguments do not fit it.
bool host_wire_serve(const HostLibrary& lib, void* self, const char* name, const ChanArgs& args,
                     ChanReply* reply);

// The task's side: carries one call to the host and brings back its reply
// (false: no host to ask).
using HostWireCall = bool (*)(const char* name, const ChanArgs& args, ChanReply* reply);

// A HostLibrary that turns each call into a channel call, carries it with the
// transport given as self (a HostWireCall) and copies the reply into the
// caller's buffers, cut to their sizes. Without an answer a call returns 0
// with empty buffers, and a report goes to standard error and is answered 1.
extern const HostLibrary host_wire_library;

// Peer channels between the processes of one host session.
//
// A channel joins a parent process and a child it started (win_load_module,
// win_exec). It carries posted and sent window messages, routed by window
// handle (see win.h), and named library calls: the caller names a call and
// passes integer and text arguments; the peer's handler registered under that
// name fills a reply. A process may hold several channels: one to its parent
// and one to each child.
//
// While a call or a sent message waits for its reply, messages sent to this
// process and calls into it from any channel are served, so two processes
// calling each other never deadlock; posted messages meanwhile wait in the
// queue. A channel whose peer has ended is noticed at once: every call and
// send waiting on it fails, and later posts, sends and calls on it fail too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Channel;  // owned by the window layer; stays valid (dead) after its peer ends

struct ChanArgs {
  std::vector<int32_t> ints;
  std::vector<std::string> texts;
};

struct ChanReply {
  int32_t value = 0;
  std::vector<int32_t> ints;
  std::vector<std::string> texts;
};

// Serves the call `name` arriving on channel `from`; fills `reply`. Returns 1
// when it served the call, 0 to make the caller's chan_call fail.
using ChanHandler = int (*)(Channel* from, const char* name, const ChanArgs& args, ChanReply* reply,
                            void* user);

// Registers the handler of the call `name` for every channel of this process,
// replacing an earlier one; a null handler removes it.
void chan_register(const char* name, ChanHandler handler, void* user);

// Calls `name` in the peer of `ch` and waits for its reply. Returns 1 with the
// reply filled; 0 when the channel is null or dead, the peer ends before it
// answers, has no handler of that name, or its handler refused (reply then
// cleared).
int chan_call(Channel* ch, const char* name, const ChanArgs& args, ChanReply* reply);

// The channel to the process that started this one, or nullptr when this
// process was not started through the window layer.
Channel* chan_parent();

// True while the peer of `ch` is running and the channel is open.
bool chan_alive(const Channel* ch);

// For a channel to a child: the child's instance handle (0 for the parent's
// channel).
uint16_t chan_instance(const Channel* ch);

// Called once when the peer of `ch` has ended (from the loop of this process).
using ChanCloseFn = void (*)(Channel* ch, void* user);
void chan_on_close(Channel* ch, ChanCloseFn fn, void* user);

// Reads and serves whatever has arrived on all channels without waiting:
// sent messages and calls are served, posted messages queued. The message
// loop does this itself; a long computation may call it to stay responsive.
void chan_pump();

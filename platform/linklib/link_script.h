// The scripted comm engine: an in-process stand-in for `tav2comm` in tests.
//
// It answers each call by rule: a rule names a command and, optionally, its
// first argument, and holds a sequence of replies given one per matching call,
// the last one repeated ("status" "connect" -> "RINGING", "RINGING",
// "ONLINE"). Commands and arguments match without regard to case. A call that
// no rule matches is answered with the default reply ("OK"). Every call is
// kept in the call log with the clock's time, and costs the clock's engine
// call cost as every COMMINTERFACE call does (clock_set_call_cost).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "linklib.h"

struct LinkCall {
  std::string command;
  std::string args[LINK_ARG_COUNT];
  std::string reply;
  int64_t time_ms = 0;  // the clock when the call was made
};

// The scripted engine's backend (link_script_install sets it).
extern const LinkBackend link_script_backend;

// Forgets every rule, the log, the responder and the default reply.
void link_script_reset();

// Installs the scripted engine as the COMMINTERFACE backend (and resets it).
void link_script_install();

// Sets the replies for `command` with first argument `arg` (nullptr: any
// first argument; a rule with an argument wins over one without). Setting a
// rule for the same command and argument again replaces it and starts its
// sequence over.
void link_script_reply(const char* command, const char* arg,
                       std::initializer_list<const char*> replies);
void link_script_reply(const char* command, const char* arg,
                       const std::vector<std::string>& replies);
void link_script_default_reply(const char* reply);

// What link_engine_cause answers from now on (nullptr or "": no cause).
void link_script_cause(const char* cause, bool hopeless);

// A responder sees every call before the rules do; it may answer it (set
// reply, return true) or leave it to the rules (return false). It may also
// change rules or post messages, for example end the engine on "STOPCOMM".
using LinkResponder = bool (*)(void* ctx, const char* const argv[1 + LINK_ARG_COUNT],
                               std::string& reply);
void link_script_set_responder(LinkResponder fn, void* ctx);

// The calls made since the last reset or clear, oldest first.
const std::vector<LinkCall>& link_script_log();
void link_script_clear_log();

// The calls of one command (case-insensitive), for example every "SENDFILE".
std::vector<LinkCall> link_script_calls(const char* command);

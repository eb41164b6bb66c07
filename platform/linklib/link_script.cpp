// The scripted comm engine: rules of reply sequences, a responder and the
// call log (see link_script.h).
#include "link_script.h"

#include <strings.h>

#include "platform/win/clock.h"

namespace {

struct Rule {
  std::string command;
  // Kept apart from arg because an empty arg is a real match: COMMINTERFACE turns a null argument
  // into "", so a rule for "" answers just the calls without a first argument.
  bool any_arg = true;
  std::string arg;
  std::vector<std::string> replies;
  // Index of the reply to give next; it stops at the last one. With three replies it runs 0, 1, 2
  // and then stays at 2.
  size_t next = 0;
};

struct Script {
  std::vector<Rule> rules;
  std::vector<LinkCall> log;
  std::string default_reply = "OK";
  LinkResponder responder = nullptr;
  void* responder_ctx = nullptr;
  std::string cause;
  bool hopeless = false;
};

Script script;

bool same(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

// An exact argument match returns at once; the first rule for any argument is only remembered
// until the loop ends. The pointer leads into script.rules, so adding a rule or a reset can
// invalidate it.
Rule* find_rule(const char* command, const char* arg) {
  Rule* general = nullptr;
  for (Rule& r : script.rules) {
    if (!same(r.command, command)) continue;
    if (!r.any_arg && same(r.arg, arg)) return &r;
    if (r.any_arg && !general) general = &r;
  }
  return general;
}

int script_call(const char* const argv[1 + LINK_ARG_COUNT], std::string& reply) {
  LinkCall call;
  call.time_ms = clock_now_ms();
  call.command = argv[0];
  for (int i = 0; i < LINK_ARG_COUNT; i++) call.args[i] = argv[1 + i];

  // The responder runs before the rule lookup, so rules it changes already count for this call,
  // and no Rule pointer is held while it does so. Text it leaves in reply when returning false is
  // overwritten below.
  bool answered = script.responder && script.responder(script.responder_ctx, argv, reply);
  if (!answered) {
    Rule* r = find_rule(argv[0], argv[1]);
    // A rule set with no replies gets the default reply.
    if (r && !r->replies.empty()) {
      reply = r->replies[r->next];
      if (r->next + 1 < r->replies.size()) r->next++;
    } else {
      reply = script.default_reply;
    }
  }
  call.reply = reply;
  script.log.push_back(std::move(call));
  return 0;
}

// Succeeds even with an empty cause; link_engine_cause turns that into false.
bool script_cause(std::string& cause, bool& hopeless) {
  cause = script.cause;
  hopeless = script.hopeless;
  return true;
}

}  // namespace

const LinkBackend link_script_backend = {"script", script_call, script_cause};

void link_script_cause(const char* cause, bool hopeless) {
  script.cause = cause ? cause : "";
  script.hopeless = hopeless;
}

// Also clears the cause set by link_script_cause.
void link_script_reset() {
  script = Script();
}

void link_script_install() {
  link_script_reset();
  link_set_backend(&link_script_backend);
}

void link_script_reply(const char* command, const char* arg,
                       const std::vector<std::string>& replies) {
  Rule rule;
  rule.command = command ? command : "";
  rule.any_arg = arg == nullptr;
  rule.arg = arg ? arg : "";
  rule.replies = replies;
  for (Rule& r : script.rules) {
    if (same(r.command, rule.command.c_str()) && r.any_arg == rule.any_arg &&
        same(r.arg, rule.arg.c_str())) {
      // Replaced in place; the new rule's next is 0, which restarts the sequence.
      r = std::move(rule);
      return;
    }
  }
  script.rules.push_back(std::move(rule));
}

void link_script_reply(const char* command, const char* arg,
                       std::initializer_list<const char*> replies) {
  std::vector<std::string> v;
  for (const char* s : replies) v.emplace_back(s ? s : "");
  link_script_reply(command, arg, v);
}

void link_script_default_reply(const char* reply) {
  script.default_reply = reply ? reply : "";
}

void link_script_set_responder(LinkResponder fn, void* ctx) {
  script.responder = fn;
  script.responder_ctx = ctx;
}

// The reference is to the live log: later calls add to it, and a clear or reset empties it.
const std::vector<LinkCall>& link_script_log() {
  return script.log;
}

void link_script_clear_log() {
  script.log.clear();
}

// Returns copies, which outlast a clear of the log.
std::vector<LinkCall> link_script_calls(const char* command) {
  std::vector<LinkCall> out;
  for (const LinkCall& c : script.log) {
    if (same(c.command, command)) out.push_back(c);
  }
  return out;
}

// The comm engine: starting `tav2comm`, sending it commands, stopping it.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "comm/comm.h"
#include "framework/message.h"
#include "platform/linklib/linklib.h"

namespace {

Hinstance real_load_module(const char* name, const char* args, uint16_t show) {
  return win_load_module(name, args, show);
}
Hinstance real_exec(const char* command_line, uint16_t show) {
  return win_exec(command_line, show);
}

// Never null: it starts at the real starter, and comm_set_engine_starter puts that back when given
// null. Only the pointer is kept, so a table set there must outlive its use.
const CommEngineStarter* starter = &comm_program_starter;

// The engine's channel has closed: the task tells itself (CMD_ENGINE_GONE).
void post_engine_gone(void*) {
  win_post_message(comm_session.window, WM_COMMAND, CMD_ENGINE_GONE, 0);
}

// Upper-cases a–z of one text into a buffer of LINK_REPLY_SIZE + 1 bytes.
void upper_copy(const char* in, char* out) {
  // A null text becomes an empty one, and a longer text is cut at LINK_REPLY_SIZE. i lives outside
  // the loop because it marks where the zero byte goes.
  int i = 0;
  for (; in && in[i] && i < LINK_REPLY_SIZE; i++) {
    char c = in[i];
    out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  out[i] = 0;
}

}  // namespace

const CommEngineStarter comm_program_starter = {real_load_module, real_exec};

void comm_set_engine_starter(const CommEngineStarter* s) {
  starter = s ? s : &comm_program_starter;
}

bool comm_start_engine(Hwnd window, const char* engine_params, const char* int_level_text,
                       const char* base_addr_text) {
  char text[128];
  Hinstance instance;
  if (comm_network->engine_by_command_line) {
    snprintf(text, sizeof text, "%s %d %s %s %s \r", "tav2comm", window, engine_params,
             int_level_text, base_addr_text);
    instance = starter->exec(text, SW_SHOWMINIMIZED);
  } else {
    snprintf(text, sizeof text, "%d %s %s %s call\r", window, engine_params, int_level_text,
             base_addr_text);
    instance = starter->load_module("tav2comm.exe", text, SW_SHOWMINNOACTIVE);
  }
  bool ok = instance >= 32;
  if (ok) {
    link_on_engine_gone(post_engine_gone, nullptr);
    link_attach_engine(instance);
  } else {
    show_message(570, MSG_FATAL, 3, "More memory is required!", nullptr, 0x1000);
  }
  comm_session.engine_running = ok;
  comm_session.engine_stopped = false;
  return ok;
}

bool comm_send_command(const char* command, const char* a1, const char* a2, const char* a3,
                       const char* a4, const char* a5, const char* a6, const char* a7) {
  if (comm_network->commands_need_engine && !comm_session.engine_running) return false;
  const char* in[8] = {command, a1, a2, a3, a4, a5, a6, a7};
  char texts[8][LINK_REPLY_SIZE + 1];
  for (int i = 0; i < 8; i++) upper_copy(in[i], texts[i]);
  if (strcasecmp(texts[0], "dial") == 0) comm_session.dials++;
  int r = COMMINTERFACE(comm_session.reply, texts[0], texts[1], texts[2], texts[3], texts[4],
                        texts[5], texts[6], texts[7]);
  comm_session.reply[LINK_REPLY_SIZE] = 0;
  return r == 0;
}

bool comm_take_cause() {
  std::string cause;
  bool hopeless = false;
  if (!link_engine_cause(&cause, &hopeless)) return false;
  comm_session.cause = cause;
  comm_session.cause_hopeless = hopeless;
  return hopeless;
}

bool comm_reply_is(const char* word) {
  return strcasecmp(comm_session.reply, word) == 0;
}

void comm_stop_engine() {
  CommSession& s = comm_session;
  if (s.engine_stopped || !s.engine_running) return;
  comm_send_command("hangup");
  comm_send_command("deactivate");
  // An engine that cannot be reached any more, or whose process has ended
  // already (killed or crashed), will never say it has ended: the task says
  // it for it, rather than waiting for ever. One that dies later is seen by
  // its channel's end (CMD_ENGINE_GONE).
  if (!comm_send_command("stopcomm") || link_engine_gone())
    win_post_message(s.window, WM_COMMAND, CMD_ENGINE_DONE, 0);
  s.engine_stopped = true;
}

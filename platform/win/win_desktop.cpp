// The desktop: message boxes and their answers, beeps, dialog presses and
// the log of all of them.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "platform/win/win_internal.h"

namespace {

// Lets message boxes be answered without a user. Answers wait in a queue, filled from the
// environment at start-up or by a caller, and each box takes one from the front; with the queue
// empty the host's hook is asked, and an answer that the box has no button for gives way to its
// default button. Boxes and beeps end in win_desktop_record, which keeps them in memory and can
// append them to a text file. Scripted presses form a separate queue that callers drain one by
// one.
std::deque<int> g_answers;
std::deque<uint16_t> g_presses;
std::vector<WinDesktopEntry> g_log;
WinBoxHook g_box_hook = nullptr;
bool g_remote = false;

// The buttons of each set, in order.
const int kButtons[6][3] = {
    {IDOK, 0, 0},     {IDOK, IDCANCEL, 0},   {IDABORT, IDRETRY, IDIGNORE}, {IDYES, IDNO, IDCANCEL},
    {IDYES, IDNO, 0}, {IDRETRY, IDCANCEL, 0}};

// A set number of 6 or more falls back to the single OK button, so the table is never read past
// its end.
const int* buttons(uint16_t style) {
  unsigned set = style & MB_TYPEMASK;
  return kButtons[set < 6 ? set : 0];
}

bool parse_answers(const char* text, std::vector<int>* out) {
  static const char* names[] = {"ok", "cancel", "abort", "retry", "ignore", "yes", "no"};
  std::string word;
  std::string t = text ? text : "";
  // The added comma ends the last word, so the loop needs no flush after it. Null or empty text
  // gives an empty list and still succeeds.
  t += ',';
  for (char c : t) {
    if (c == ',' || c == ' ' || c == '\t' || c == ';') {
      if (word.empty()) continue;
      int v = 0;
      if (word.size() == 1 && word[0] >= '1' && word[0] <= '7') v = word[0] - '0';
      for (int i = 0; i < 7 && !v; i++)
        if (strcasecmp(word.c_str(), names[i]) == 0) v = i + 1;
      if (!v) return false;
      out->push_back(v);
      word.clear();
    } else {
      word += c;
    }
  }
  return true;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' || c == '\\')
      out += '\\', out += c;
    else
      out += c;
  }
  return out + "\"";
}

}  // namespace

void win_desktop_init_from_env() {
  const char* a = getenv("TAV_ANSWERS");
  if (a && *a && !win_desktop_script_answers_text(a))
    fprintf(stderr, "window layer: TAV_ANSWERS is not a list of answers: %s\n", a);
}

void win_desktop_script_answers(const std::vector<int>& answers) {
  g_answers.assign(answers.begin(), answers.end());
}

int win_desktop_script_answers_text(const char* text) {
  std::vector<int> v;
  // Parsing goes into a local list, so one bad word leaves the queued answers as they were.
  if (!parse_answers(text, &v)) return 0;
  win_desktop_script_answers(v);
  return 1;
}

size_t win_desktop_answers_left() {
  return g_answers.size();
}

void win_desktop_script_presses(const std::vector<uint16_t>& ids) {
  g_presses.assign(ids.begin(), ids.end());
}

bool win_desktop_next_press(uint16_t* id) {
  if (g_presses.empty()) return false;
  *id = g_presses.front();
  g_presses.pop_front();
  return true;
}

int win_desktop_press(Hwnd dlg, uint16_t id) {
  return win_post_message(dlg, WM_COMMAND, id, 0);
}

void win_set_box_hook(WinBoxHook hook) {
  g_box_hook = hook;
}
void win_set_remote_desktop(bool remote) {
  g_remote = remote;
}
bool win_desktop_remote() {
  return g_remote;
}

int win_box_default_answer(uint16_t style) {
  const int* b = buttons(style);
  unsigned def = (style & MB_DEFMASK) >> 8;
  // Zero slots are padding: a Yes/No box asking for its third button gets Yes.
  if (def > 2 || !b[def]) def = 0;
  return b[def];
}

bool win_box_has_answer(uint16_t style, int answer) {
  const int* b = buttons(style);
  for (int i = 0; i < 3; i++)
    if (b[i] && b[i] == answer) return true;
  return false;
}

int win_message_box(Hwnd owner, const char* text, const char* caption, uint16_t style) {
  // Must come before the queue is looked at, since the first initialisation loads TAV_ANSWERS into
  // it.
  win_ensure_init();
  WinDesktopEntry e;
  e.kind = WIN_LOG_BOX;
  e.style = style;
  e.caption = caption ? caption : "Error";
  e.text = text ? text : "";
  int answer = 0;
  if (!g_answers.empty()) {
    answer = g_answers.front();
    // A scripted answer is used up even if this box lacks that button.
    g_answers.pop_front();
    e.source = WIN_ANSWER_SCRIPT;
  } else if (g_box_hook) {
    answer = g_box_hook(owner, e.text.c_str(), e.caption.c_str(), style);
    e.source = WIN_ANSWER_HOST;
  }
  // Also catches the case of no script and no hook: answer is still 0, which matches no button.
  if (!win_box_has_answer(style, answer)) {
    answer = win_box_default_answer(style);
    e.source = WIN_ANSWER_DEFAULT;
  }
  e.answer = answer;
  win_desktop_record(e);
  return answer;
}

void win_message_beep(uint16_t type) {
  WinDesktopEntry e;
  e.kind = WIN_LOG_BEEP;
  e.style = type;
  win_desktop_record(e);
}

void win_desktop_record(const WinDesktopEntry& e) {
  g_log.push_back(e);
  const char* path = getenv("TAV_DESKTOP_LOG");
  if (path && *path) {
    // Opened and closed for each entry, so a line is written out at once; if opening fails, the
    // entry stays in memory only.
    FILE* f = fopen(path, "a");
    if (f) {
      fprintf(f, "%s %s\n", win_program_name(), win_desktop_entry_text(e).c_str());
      fclose(f);
    }
  }
}

const std::vector<WinDesktopEntry>& win_desktop_log() {
  return g_log;
}
void win_desktop_log_clear() {
  g_log.clear();
}

std::string win_desktop_entry_text(const WinDesktopEntry& e) {
  static const char* sources[] = {"script", "host", "default"};
  char buf[64];
  switch (e.kind) {
    case WIN_LOG_BEEP:
      return "beep " + std::to_string(e.style);
    case WIN_LOG_DIALOG:
      return "dialog " + e.caption + " -> " + std::to_string(e.answer);
    default:
      snprintf(buf, sizeof buf, "box %04x ", e.style);
      return buf + quoted(e.caption) + " " + quoted(e.text) + " -> " + std::to_string(e.answer) +
             " (" + sources[e.source >= 0 && e.source <= 2 ? e.source : 2] + ")";
  }
}

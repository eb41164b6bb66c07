// tavhost's reports: buttons, answers and the readable block.
#include "tools/tavhost/report.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstring>

#include "platform/hostlib/hostlib.h"
#include "tools/tavhost/night.h"

// Turns a task's report into words, settles which button answers it and lays out its text block.
// host_answer_report picks the button set through host_box_buttons, takes the answer from the
// queue, the terminal or the default, and returns a code that host_report_block can then name.
// Answers travel as the numbers 1 to 7, which index both answer_names and button_labels' table, so
// those two tables must keep the same order. The only state carried from one report to the next is
// the caller's queue, which shrinks as boxes are answered.
const char* host_kind_word(int kind) {
  switch (kind) {
    case 0:
      return "Status";
    case 1:
      return "Warning";
    case 2:
      return "ERROR";
    case 3:
      return "FATAL ERROR";
  }
  return "Report";
}

namespace {

const char* const answer_names[] = {nullptr, "OK",     "CANCEL", "ABORT",
                                    "RETRY", "IGNORE", "YES",    "NO"};

}  // namespace

const char* host_answer_name(int answer) {
  // Entry 0 is nullptr, so the lower bound keeps a null pointer out of the callers' %s.
  if (answer >= 1 && answer <= 7) return answer_names[answer];
  if (answer == HOST_ANSWER_LISTABORT) return "TASKLIST ABORT";
  return " ";
}

HostBoxButtons host_box_buttons(int16_t style) {
  static const int16_t sets[6][3] = {{1, 0, 0}, {1, 2, 0}, {3, 4, 5},
                                     {6, 7, 2}, {6, 7, 0}, {4, 2, 0}};
  static const int counts[6] = {1, 2, 3, 3, 2, 2};
  HostBoxButtons b;
  // Example: style 0x105 gives set 5 (Retry, Cancel) and default index 1, so Cancel is the
  // default.
  int set = style & 0x0F;
  if (set > 5) set = 0;
  b.count = counts[set];
  for (int i = 0; i < 3; i++) b.answer[i] = sets[set][i];
  int def = (style & 0x300) >> 8;
  // An index past the last button falls back to the first: 0x200 with OK and Cancel asks for index
  // 2 of 2 and gets OK.
  b.defaultIndex = def < b.count ? def : 0;
  return b;
}

int16_t host_parse_answer(const std::string& word) {
  std::string w;
  for (char c : word)
    if (!isspace(static_cast<unsigned char>(c))) w += c;
  // Only a single digit counts as a code; "8" or "12" goes on to the names, matches none and gives
  // 0.
  if (w.size() == 1 && w[0] >= '1' && w[0] <= '7') return static_cast<int16_t>(w[0] - '0');
  for (int a = 1; a <= 7; a++)
    if (!w.empty() && !strcasecmp(w.c_str(), answer_names[a])) return static_cast<int16_t>(a);
  return 0;
}

bool host_parse_answers(const char* list, std::deque<int16_t>& out, std::string& error) {
  std::string s = list;
  size_t pos = 0;
  // With <= an empty list or a trailing comma still yields an empty word, which is refused. On
  // failure out keeps the answers before the bad word: "ok,x" leaves 1 in it.
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    std::string word = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    int16_t a = host_parse_answer(word);
    if (!a) {
      error = "not an answer: \"" + word +
              "\" (answers are ok, cancel, abort, retry, ignore, yes, no or 1 to 7)";
      return false;
    }
    out.push_back(a);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return true;
}

namespace {

const char* button_label(int16_t a) {
  static const char* const labels[] = {"", "OK", "Cancel", "Abort", "Retry", "Ignore", "Yes", "No"};
  return labels[a];
}

bool offered(const HostBoxButtons& b, int16_t a) {
  for (int i = 0; i < b.count; i++)
    if (b.answer[i] == a) return true;
  return false;
}

int16_t ask_terminal(const HostBoxButtons& b, FILE* in, FILE* out) {
  int16_t def = b.answer[b.defaultIndex];
  for (;;) {
    fprintf(out, "Answer");
    for (int i = 0; i < b.count; i++)
      fprintf(out, "%s [%c]%s", i ? " /" : "", button_label(b.answer[i])[0],
              button_label(b.answer[i]) + 1);
    fprintf(out, " (Enter: %s)? ", button_label(def));
    fflush(out);
    char line[64];
    // End of input takes the default; asking again would loop without end.
    if (!fgets(line, sizeof line, in)) return def;
    std::string w = line;
    while (!w.empty() && isspace(static_cast<unsigned char>(w.back()))) w.pop_back();
    if (w.empty()) return def;
    int16_t a = host_parse_answer(w);
    // A lone letter is matched against the initials of the offered buttons, which differ within
    // each set.
    if (!a && w.size() == 1) {
      for (int i = 0; i < b.count; i++)
        if (toupper(static_cast<unsigned char>(w[0])) == button_label(b.answer[i])[0])
          a = b.answer[i];
    }
    if (offered(b, a)) return a;
    fprintf(out, "That is not one of the buttons.\n");
  }
}

}  // namespace

int16_t host_answer_report(const HostMessage& r, HostAnswerSource& source, bool* box_shown) {
  bool list = r.context.taskListNumber > 0;
  bool box = !r.context.unattended && r.style >= 0;
  if (box_shown) *box_shown = box;
  // Returns before the queue is touched, so a report without a box uses up no prepared answer.
  if (!box) return list && r.kind == 3 ? HOST_ANSWER_LISTABORT : 1;
  int16_t style = r.style;
  // Replaces the task's style, default bits included: 0x1001 selects set 1 with OK as default.
  if (list && (r.kind == 1 || r.kind == 2)) style = 0x1001;
  if (list && r.kind == 3) style = 0x1000;
  HostBoxButtons b = host_box_buttons(style);
  int16_t answer = 0;
  if (!source.queue.empty()) {
    answer = source.queue.front();
    // Taken off even when it does not fit this box; the default then stands in and the terminal is
    // not asked.
    source.queue.pop_front();
    if (!offered(b, answer)) {
      if (source.out)
        fprintf(source.out, "tavhost: the answer %s is not a button of this box; %s taken\n",
                host_answer_name(answer), host_answer_name(b.answer[b.defaultIndex]));
      answer = 0;
    }
  } else if (source.in) {
    answer = ask_terminal(b, source.in, source.out ? source.out : stdout);
  }
  if (!answer) answer = b.answer[b.defaultIndex];
  // Runs last, so that a queued, typed or default OK to a fatal error all become the abort code.
  if (list && r.kind == 3 && (answer == 1 || answer == 2)) answer = HOST_ANSWER_LISTABORT;
  return answer;
}

namespace {

void add(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void add(std::string& s, const char* fmt, ...) {
  char buf[HOST_TEXT_SIZE + 128];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond the buffer is cut, not overrun.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  s += buf;
}

// Line breaks in a task's text continue on the next line of the block.
std::string indented(const std::string& t) {
  std::string out;
  for (size_t i = 0; i < t.size(); i++) {
    // Dropped so that CR LF makes one line break.
    if (t[i] == '\r') continue;
    if (t[i] == '\n') {
      out += "\n                ";
      continue;
    }
    out += t[i];
  }
  return out;
}

}  // namespace

// show_message calls this twice: with box_shown false to print the report before the question,
// then with the answer for the log.
std::string host_report_block(const HostConfig& config, const HostMessage& r, bool box_shown,
                              int16_t answer, time_t when) {
  std::string stamp = night_iso_time(when);
  std::string s;
  add(s, "--> %s %d: %s\n", host_kind_word(r.kind), r.number,
      host_message_text(config, r.number).c_str());
  add(s, "        Program : %s   Task : %d   TaskList : %d\n", r.programName.c_str(),
      r.context.taskId, r.context.taskListNumber);
  add(s, "          Desc1 : %s\n", indented(r.text1).c_str());
  add(s, "          Desc2 : %s\n", indented(r.text2).c_str());
  add(s, "       Location : Code : %d  Offset : %d\n", r.locationCode, r.location);
  add(s, "      Secondary : %d\n", r.lastStatus);
  add(s, "           Time : %s", stamp.c_str());
  if (box_shown) add(s, "\n    User Return : %s", host_answer_name(answer));
  return s;
}

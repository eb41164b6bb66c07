// show_local_message: the task's own service for message numbers from 600.
// The text comes from the message file; the report is shown in a system-modal
// box unless the run is unattended or the caller asks for none, the answer
// becomes the result (a task-list abort included), and the report is logged.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "framework/audit.h"
#include "framework/message.h"
#include "framework/msgfile.h"
#include "framework/task.h"
#include "platform/hostlib/hostlib.h"
#include "platform/win/clock.h"
#include "platform/win/win.h"

namespace {

// Continuation lines a message may have after its first.
constexpr int kMaxContinuation = 6;

struct OpenMessageFile {
  RecFile file;
  MsgRecord rec;
  FieldDesc table[MSG_TABLE_SIZE];
};

// A stored line as it is shown: the text ends at its first line feed or
// semicolon (the rest is a comment), unless the line is empty, all blanks,
// or begins (after blanks) with one of them; such a line is kept whole.
std::string cut_line(const char* stored) {
  const char* p = stored;
  while (*p == ' ') p++;
  if (*p == 0 || *p == '\n' || *p == ';') return stored;
  return std::string(stored, strcspn(stored, "\n;"));
}

// The message text: the cut first line, "\r\n", and the continuation lines
// separated by "\r\n". headline receives the first line.
std::string message_text(OpenMessageFile& m, int16_t number, std::string& headline) {
  char key[MSG_KEY_SIZE];
  msg_key(key, number, 0);
  bool found = rec_find(&m.file, 1, key, 'S', REC_FIND_EQ) == REC_OK;
  if (!found)
    headline = "System Error: Unable To Locate Error#";
  else if (rec_read(&m.file, m.table) != REC_OK)
    headline = "System Error: Read Failure E.TAV";
  else
    headline = cut_line(m.rec.MsgText);
  std::string text = headline + "\r\n";
  // A missing message leaves the cursor on the next greater key: stepping on
  // would show another message's lines.
  if (!found) return text;
  for (int i = 0; i < kMaxContinuation; i++) {
    if (rec_move(&m.file, 1, REC_MOVE_NEXT) != REC_OK || rec_read(&m.file, m.table) != REC_OK ||
        atoi(m.rec.MsgLine) == 0)
      break;
    if (i > 0) text += "\r\n";
    text += cut_line(m.rec.MsgText);
  }
  return text;
}

// The 12 characters from the fifth of the standard 24-character time text
// of now (clock_time_text): month, day with a leading zero, hours and
// minutes, "Mar 01 08:05".
std::string time_text() {
  std::string full = clock_time_text();
  return full.size() >= 16 ? full.substr(4, 12) : "";
}

const char* answer_name(int answer) {
  static const char* const names[] = {"OK", "CANCEL", "ABORT", "RETRY", "IGNORE", "YES", "NO"};
  if (answer >= 1 && answer <= 7) return names[answer - 1];
  if (answer == TM_LISTABORT) return "TASKLIST ABORT";
  return " ";
}

}  // namespace

int16_t show_local_message(int16_t number, int16_t kind, int16_t location, const char* text1,
                           const char* text2, int16_t style) {
  const TaskContext& t = task_context;
  char* work = new (std::nothrow) char[MSG_WORK_SIZE];
  if (!work) {
    win_message_box(0, "System Error - Error Handler cannot allocate memory", nullptr,
                    MB_SYSTEMMODAL);
    return 0;
  }
  char root[HOST_PATH_SIZE] = "";
  host_get_root_dir(root);
  std::string path = std::string(root) + MSG_FILE_NAME;
  OpenMessageFile m{};
  if (rec_open(&m.file, path.c_str(), work, MSG_WORK_SIZE) != REC_OK) {
    win_message_box(0, "System Error - Cannot open e.tav", path.c_str(), MB_SYSTEMMODAL);
    delete[] work;
    return 0;
  }
  msg_table(&m.rec, m.table);
  std::string headline;
  std::string text = message_text(m, number, headline);

  std::string timeText = time_text();
  std::string box1 = text1 && *text1 ? std::string("\n") + text1 : "";
  std::string box2 = text2 && *text2 ? std::string("\n") + text2 : "";
  host_message_notice(t.taskId, kind, number);

  bool box = !t.unattended && style >= 0;
  static const char* const questions[] = {"ARE YOU SURE?", "PROCEED?", "IS THIS CORRECT?"};
  const char* question = number >= 50 && number <= 52 ? questions[number - 50] : nullptr;
  if (question) headline = "USER CONFIRMATION";
  bool inList = t.taskListNumber > 0;
  if (inList && (kind == MSG_WARNING || kind == MSG_ERROR)) style = MB_SYSTEMMODAL | MB_OKCANCEL;
  if (inList && kind == MSG_FATAL) style = MB_SYSTEMMODAL | MB_OK;
  static const uint16_t icons[] = {MB_ICONINFORMATION, MB_ICONQUESTION, MB_ICONEXCLAMATION,
                                   MB_ICONEXCLAMATION};
  uint16_t boxStyle = static_cast<uint16_t>(style) | (kind >= 0 && kind <= 3 ? icons[kind] : 0);

  const char* word = message_kind_word(kind);
  const char* program = t.programName ? t.programName : "";
  char tail[160];
  snprintf(tail, sizeof tail, "\r\n\r\n%s @ (%d %d:%d)", program, last_status, location_code,
           location);
  std::string boxText =
      std::string(word) + " " + std::to_string(number) + "\r\n" + text + box1 + box2 + tail;
  if (question) boxText += std::string("\r\n\r\n") + question;
  if (inList) {
    boxText += "\r\n\r\nATTENTION : THIS TASK WAS CALLED FROM A TASK LIST.";
    if (kind == MSG_WARNING || kind == MSG_ERROR)
      boxText += " \r\nSelecting CANCEL will terminate the SUB-TASK LIST";
    else if (kind == MSG_FATAL)
      boxText += " \r\nThe TASKLIST will be cancelled!";
  }

  int16_t result = 1;
  if (box) {
    if (kind == MSG_ERROR || kind == MSG_FATAL) win_message_beep(0);
    result = static_cast<int16_t>(
        win_message_box(0, boxText.c_str(), task_title, boxStyle | MB_SYSTEMMODAL));
    if (inList && kind == MSG_FATAL && (result == IDOK || result == IDCANCEL))
      result = TM_LISTABORT;
  }

  AuditReport report;
  report.number = number;
  report.kind = kind;
  report.location = location;
  report.headline = headline.c_str();
  report.text1 = text1;
  report.text2 = text2;
  report.timeText = timeText.c_str();
  report.answerName = box ? answer_name(result) : nullptr;
  audit_log(report, style);

  rec_close(&m.file);
  delete[] work;
  if (inList && kind == MSG_FATAL && !box) return TM_LISTABORT;
  return result;
}

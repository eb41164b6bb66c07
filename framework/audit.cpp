// Writing the audit log, the unattended log and the process-id file.
#include "framework/audit.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "framework/task.h"
#include "platform/dos/dos.h"
#include "platform/hostlib/hostlib.h"

namespace {

// Turns message reports into text and appends them to log files. audit_log decides whether a
// report is logged, builds the block and picks the files; append_to opens and closes the file for
// each write, so no handle is held between reports. The block also takes in task_context,
// last_status and location_code as they stand at the time of the call.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list ap, ap2;
  va_start(ap, fmt);
  va_copy(ap2, ap);
  // The first pass only measures the length. It uses up ap, so the second pass needs the copy made
  // above.
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The extra byte is the terminator, which lands on the string's own closing null.
  vsnprintf(s.data(), s.size() + 1, fmt, ap2);
  va_end(ap2);
  return s;
}

// Appends text to a file, creating it when missing. Failures are ignored.
void append_to(const std::string& path, const std::string& text) {
  int h = dos_open(path.c_str(), DOS_O_WRITE);
  if (h < 0 && dos_last_error() == DOS_ENOFILE) {
    h = dos_create_new(path.c_str());
    // Another task may have made it in between: append to theirs.
    if (h < 0 && dos_last_error() == DOS_EEXIST) h = dos_open(path.c_str(), DOS_O_WRITE);
  }
  if (h < 0) return;
  if (dos_seek(h, 0, DOS_SEEK_END) >= 0)
    dos_write(h, text.data(), static_cast<uint32_t>(text.size()));
  dos_close(h);
}

}  // namespace

const char* message_kind_word(int16_t kind) {
  static const char* const words[] = {"Status", "Warning", "ERROR", "FATAL ERROR"};
  return kind >= 0 && kind <= 3 ? words[kind] : "";
}

std::string audit_line_ends(const char* text) {
  std::string out;
  if (!text) return out;
  for (const char* p = text; *p; p++) {
    // "a\nb\r\n" becomes "a\r\nb\r\n". The test for p == text comes first so that p[-1] is never
    // read before the start.
    if (*p == '\n' && (p == text || p[-1] != '\r')) out += '\r';
    out += *p;
  }
  return out;
}

std::string audit_block(const AuditReport& r) {
  // Hours and minutes are the last five characters of the time text.
  std::string hhmm = strlen(r.timeText) >= 12 ? std::string(r.timeText + 7, 5) : r.timeText;
  std::string block = format(
      "\r\n--> %s\r\n        Program : %s   TaskList : %d\r\n         Number : %d %s\r\n"
      "      Secondary : %d\r\n           Time : %s\r\n          Desc1 : %s\r\n"
      "          Desc2 : %s\r\n       Location : Code : %d  Offset : %d",
      message_kind_word(r.kind), task_context.programName ? task_context.programName : "",
      task_context.taskListNumber, r.number, r.headline ? r.headline : "", last_status,
      hhmm.c_str(), audit_line_ends(r.text1).c_str(), audit_line_ends(r.text2).c_str(),
      location_code, r.location);
  if (r.answerName) block += format("\r\n    User Return : %s", r.answerName);
  return block;
}

std::string audit_session_mark(int16_t number, bool unattended, const char* timeText,
                               const char* sessionText) {
  // Any number other than 0 and 1 gets the restart mark, so the caller has to limit the range.
  // Only the start mark depends on unattended.
  const char* mark = number == 0   ? (unattended ? "\r\n+++++START UNATTENDED SESSION+++++++ %s %s"
                                                 : "\r\n+++++++++++START-SESSION++++++++++++ %s %s")
                     : number == 1 ? "\r\n++++++++++++END-SESSION++++++++++++++ %s %s"
                                   : "\r\n+++++END-SESSION For Restart++++++++++++ %s %s";
  return format(mark, timeText, sessionText);
}

void audit_log(const AuditReport& r, int16_t style) {
  const TaskContext& t = task_context;
  // An unattended run logs whatever the style and auditOn say. Otherwise a style of -2 keeps a
  // report out even with auditOn set.
  if (!t.unattended && !(style >= -1 && t.auditOn)) return;
  char root[HOST_PATH_SIZE] = "";
  // Without the root directory there is no log to append to.
  if (!host_get_root_dir(root) || !root[0]) return;
  std::string block = audit_block(r);
  // The name is joined on without a separator, so root has to end in one.
  std::string log = std::string(root) + (t.unattended ? "audit.unt" : "audit.log");
  if (r.number >= 0 && r.number <= 2)
    append_to(log,
              audit_session_mark(r.number, t.unattended != 0, r.timeText, t.sessionText.c_str()));
  else
    append_to(log, block);
  // Numbers 0 to 2 put only a session mark in the log, but their full block goes here. A pidNumber
  // of 12 writes to "PID\P12.pid".
  if (t.pidNumber > 0) {
    std::string dir = std::string(root) + "PID";
    dos_mkdir(dir.c_str());  // an existing directory is fine
    append_to(dir + format("\\P%d.pid", t.pidNumber), block);
  }
}

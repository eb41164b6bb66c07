// tarnwick: the SEND statement of the task's node and its window procedure.
#include "jcl/tarnwick/tarnwick.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "framework/message.h"
#include "framework/sysdb.h"
#include "framework/task.h"
#include "jcl/jcl_task.h"
#include "platform/dos/dos.h"
#include "platform/hostlib/hostlib.h"

namespace {

constexpr char PROGRAM_NAME[] = "TARNWICK";
constexpr char MAIL_FILE[] = "mail_out.new";
// Longest current directory taken, terminator included.
constexpr size_t CURRENT_DIR_SIZE = 512;
constexpr char NETWORK_DIR[] = "IBMNET";
// Kept of the directory from where NETWORK_DIR begins: the name and the
// character after it, normally the backslash.
constexpr size_t NETWORK_DIR_KEPT = 7;
constexpr char SEPARATOR[] = "@@@";
// The ten characters and the terminator; snprintf cuts a longer value to fit.
constexpr int FIELD_SIZE = 11;  // S40, S41 and S42: ten characters

}  // namespace

std::string ibmnet_mail_path(const std::string& currentDir) {
  std::string dir = currentDir.substr(0, CURRENT_DIR_SIZE - 1);
  for (char& c : dir) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  size_t at = dir.find(NETWORK_DIR);
  // The min keeps resize from lengthening a directory that ends with the name itself: in
  // C:\TAV\IBMNET the name is found at 7 and 7 + 7 is 14, but the length stays 13, so no null
  // character gets into the path.
  if (at != std::string::npos) dir.resize(std::min(dir.size(), at + NETWORK_DIR_KEPT));
  if (dir.empty() || dir.back() != '\\') dir += '\\';
  return dir + MAIL_FILE;
}

int16_t write_send_statement() {
  std::string cwd;
  if (dos_get_cwd(cwd) != 0) cwd.clear();
  std::string path = ibmnet_mail_path(cwd);
  // Looked at before the open below, because append mode creates a missing file. A missing or
  // empty file gets no separator.
  bool separator = dos_exists(path.c_str()) && dos_file_size(path.c_str()) > 0;

  // The key goes into S00, from where the next call takes it to read the node's record.
  if (!host_get_node_key(task_context.taskId, system_record.S00)) return 0;
  if (!read_system_record(system_record.S00, -1, 1)) return 0;
  char account[FIELD_SIZE], user[FIELD_SIZE], cls[FIELD_SIZE];
  snprintf(account, sizeof account, "%s", system_record.S40);
  snprintf(user, sizeof user, "%s", system_record.S41);
  snprintf(cls, sizeof cls, "%s", system_record.S42);

  // Without a current directory the path is just \mail_out.new; it is not opened, so that the
  // statement does not land in the drive's root, and message 220 is shown instead.
  DosFile* f = cwd.empty() ? nullptr : dos_fopen(path.c_str(), "a");
  if (f == nullptr) {
    show_message(220, MSG_FATAL, 1, path.c_str(), PROGRAM_NAME, 0);
    return -1;
  }
  bool written = !separator || dos_fputs(SEPARATOR, f) >= 0;
  written = written &&
            dos_fprintf(f, "SEND ACCOUNT(%s) USERID(%s) CLASS('%s');", account, user, cls) >= 0;
  // The close runs after a failed write too, so the stream is released on both ways out.
  int16_t closed = static_cast<int16_t>(dos_fclose(f));
  if (written && closed == 0) jcl_statements = 1;
  return written ? closed : -1;
}

LResult TARNWICKWNDPROC(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam) {
  return jcl_window_proc(hwnd, msg, wparam, lparam, PROGRAM_NAME, write_send_statement);
}

int tarnwick_main(int argc, char** argv) {
  static const JclProgram program = {"Tarnwick", " ZIVODUZO ", PROGRAM_NAME, false};
  return jcl_main(program, TARNWICKWNDPROC, argc, argv);
}

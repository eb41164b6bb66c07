// bresol: the DEFINE statement of the IBM network's trading partners and its
// window procedure.
#include "jcl/bresol/bresol.h"

#include <string>

#include "framework/message.h"
#include "framework/sysdb.h"
#include "framework/task.h"
#include "jcl/jcl_task.h"
#include "platform/dos/dos.h"
#include "platform/hostlib/hostlib.h"

namespace {

constexpr char PROGRAM_NAME[] = "BRESOL";
constexpr char OUTPUT_FILE[] = "\\bresol.tmp";
constexpr int16_t KEY_NUMBER = 1;
constexpr int16_t NEXT = 1;

// Writes node n of the statement from the record buffer; false when one of
// its three fields is empty (the node is passed over). A failed write is
// remembered in *failed.
bool write_node(DosFile* f, int16_t n, bool* failed) {
  const SystemRecord& r = system_record;
  if (!r.S46[0] || !r.S55[0] || !r.S56[0]) return false;
  if (dos_fprintf(f,
                  n == 1 ? "DEFINE NICKNAME(%s) ACCOUNT(%s) USERID(%s)"
                         : " NICKNAME(%s) ACCOUNT(%s) USERID(%s)",
                  r.S46, r.S55, r.S56) < 0)
    *failed = true;
  return true;
}

}  // namespace

int16_t write_define_statement() {
  char dir[HOST_PATH_SIZE] = "";
  bool named = host_query_path(1, -1, task_context.taskId, 0, 1, 0, dir) != 0 && dir[0];
  std::string path = std::string(dir) + OUTPUT_FILE;
  DosFile* f = named ? dos_fopen(path.c_str(), "w+") : nullptr;
  if (f == nullptr) {
    show_message(220, MSG_FATAL, 1, path.c_str(), PROGRAM_NAME, 0);
    return -1;
  }
  if (!read_system_record(IBM_NETWORK_KEY, -1, KEY_NUMBER)) {
    show_message(23, MSG_FATAL, 2, "IBM Record Not Found", SYSTEM_DB_FILE, 0);
    dos_fclose(f);
    return -1;
  }
  int16_t count = 0;
  bool failed = false;
  while (step_system_record(NEXT, KEY_NUMBER) && system_record.I11 != 0) {
    if (system_record.I11 != 1) continue;
    count++;
    if (!write_node(f, count, &failed)) count--;
  }
  if (count > 0 && dos_fputs(";", f) < 0) failed = true;
  if (dos_fclose(f) != 0) failed = true;
  if (!failed && count > 0) jcl_statements = 1;
  return failed ? -1 : count;
}

LResult BRESOLWNDPROC(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam) {
  return jcl_window_proc(hwnd, msg, wparam, lparam, PROGRAM_NAME, write_define_statement);
}

int bresol_main(int argc, char** argv) {
  static const JclProgram program = {"RAVazid", " BRESOL ", PROGRAM_NAME, true};
  return jcl_main(program, BRESOLWNDPROC, argc, argv);
}

// halden's sign-on: the operator's sign-on file, checked like a private key
// file (a regular file of the task's own user, no access for anyone else,
// opened in its directory without following a link),
// and "log.tmp", which carries the sign-on to the network and exists only
// while the session runs.
//
// The password is in memory from the start of the task until "log.tmp" is
// written, and nowhere else: never in a message, the trace, the report or
// the system database.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "comm/halden/halden.h"
#include "framework/message.h"
#include "framework/task.h"
#include "platform/dos/dos.h"
#include "platform/hostlib/hostlib.h"

namespace {

HaldenSignon signon;  // filled by halden_read_secrets, wiped after log.tmp

constexpr size_t kMaxFile = 4096;

void wipe(void* p, size_t n) {
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  while (n--) *b++ = 0;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool id_ok(const std::string& v) {
  if (v.size() != 8) return false;
  for (char c : v) {
    if (!isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool password_ok(const std::string& v) {
  if (v.size() != 7 || v[3] != '*') return false;
  for (size_t i = 0; i < 7; i++) {
    if (i != 3 && !isalpha(static_cast<unsigned char>(v[i]))) return false;
  }
  return true;
}

// Reads the whole file behind an open handle, at most kMaxFile bytes.
bool read_all(int h, std::string* out) {
  char buf[512];
  bool whole = false;
  for (;;) {
    int32_t n = dos_read(h, buf, sizeof buf);
    if (n <= 0 || out->size() + static_cast<size_t>(n) > kMaxFile) {
      whole = n == 0;
      break;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  wipe(buf, sizeof buf);
  return whole;
}

// Parses "id = ..." and "password = ..." lines; the problem, or empty.
std::string parse(std::string& text, HaldenSignon* out) {
  std::string id, password;
  bool have_id = false, have_password = false;
  size_t pos = 0;
  int line_no = 0;
  std::string problem;
  while (pos < text.size() && problem.empty()) {
    // Every copy of a piece of the text is named, so that it can be wiped.
    size_t lf = text.find('\n', pos);
    std::string raw = text.substr(pos, lf == std::string::npos ? lf : lf - pos);
    std::string line = trim(raw);
    wipe(raw.data(), raw.size());
    pos = lf == std::string::npos ? text.size() : lf + 1;
    line_no++;
    if (line.empty() || line[0] == '#' || line[0] == ';') {
      wipe(line.data(), line.size());
      continue;
    }
    size_t eq = line.find('=');
    std::string key_part = line.substr(0, eq == std::string::npos ? 0 : eq);
    std::string value_part = eq == std::string::npos ? "" : line.substr(eq + 1);
    std::string key = trim(key_part);
    std::string value = trim(value_part);
    wipe(key_part.data(), key_part.size());
    wipe(value_part.data(), value_part.size());
    wipe(line.data(), line.size());
    if (strcasecmp(key.c_str(), "id") == 0 && !have_id) {
      have_id = true;
      id = value;
      if (!id_ok(id))
        problem = "the id (line " + std::to_string(line_no) + ") is not 8 letters and digits";
    } else if (strcasecmp(key.c_str(), "password") == 0 && !have_password) {
      have_password = true;
      password = value;
      if (!password_ok(password)) {
        problem = "the password (line " + std::to_string(line_no) +
                  ") is not 3 letters, an asterisk and 3 letters";
      }
    } else {
      problem =
          "line " + std::to_string(line_no) + " is not one \"id = ...\" or \"password = ...\"";
    }
    wipe(value.data(), value.size());
  }
  if (problem.empty() && !have_id) problem = "it has no \"id = ...\" line";
  if (problem.empty() && !have_password) problem = "it has no \"password = ...\" line";
  if (problem.empty()) {
    snprintf(out->id, sizeof out->id, "%s", id.c_str());
    snprintf(out->password, sizeof out->password, "%s", password.c_str());
  }
  wipe(password.data(), password.size());
  wipe(text.data(), text.size());
  return problem;
}

}  // namespace

std::string halden_signon_path() {
  char dir[HOST_PATH_SIZE];
  std::string path;
  if (host_query_path(1, -1, task_context.taskId, 0, 2, 0, dir) && dir[0]) {
    path = dir;
  } else {
    path = node_config.node_dir;
  }
  if (path.empty() || path.back() != '\\') path += '\\';
  return path + HALDEN_SIGNON_FILE;
}

std::string halden_read_signon_file(const char* path, HaldenSignon* out) {
  wipe(out, sizeof *out);
  // The secret-file rule (no link, this user's, no access for others) is
  // checked on the handle that is then read.
  std::string problem;
  int h = dos_open_secret(path, DOS_SECRET_PRIVATE, &problem);
  if (h < 0) return problem;
  std::string text;
  if (!read_all(h, &text)) {
    problem = "it cannot be read, or is longer than 4096 bytes";
  } else {
    problem = parse(text, out);
  }
  wipe(text.data(), text.size());
  dos_close(h);
  if (!problem.empty()) wipe(out, sizeof *out);
  return problem;
}

bool halden_read_secrets() {
  std::string path = halden_signon_path();
  std::string problem = halden_read_signon_file(path.c_str(), &signon);
  dos_wipe_stack();  // what reading and parsing the file left below this frame
  if (problem.empty()) return true;
  std::string text = "sign-on file " + path + ": " + problem;
  show_message(565, MSG_FATAL, 3, "Reconfigure this task", text.c_str(), 0x1000);
  return false;
}

bool halden_write_command_files() {
  const NodeConfig& c = node_config;
  // A new file, readable and writable by its owner only, from its creation:
  // an older "log.tmp" (whatever its mode) goes first.
  dos_delete("log.tmp");
  mode_t old_mask = umask(077);
  int h = dos_create_new("log.tmp");
  umask(old_mask);
  if (h < 0) {
    wipe(&signon, sizeof signon);
    return !comm_report_unwritable("log.tmp");
  }
  char text[128];
  int n =
      snprintf(text, sizeof text, "/$NETCMD PROFILE TYPE2\r\n/$NETCMD SIGNON %s;%s\r\n%s;%s;B140;",
               signon.id, signon.password, c.mailbox_id, c.user_id);
  dos_write(h, text, static_cast<uint32_t>(n));
  dos_close(h);
  wipe(text, sizeof text);
  wipe(&signon, sizeof signon);
  dos_wipe_stack();

  bool refused = false;
  if (DosFile* f = comm_open_node_file("log2.tmp", "w", &refused)) {
    dos_fputs("                    \n", f);
    dos_fclose(f);
  }
  return !refused;
}

void halden_session_ended() {
  if (!node_config.node_dir[0]) return;  // the task ended before it knew its node
  char path[sizeof node_config.node_dir + 16];
  comm_node_path("log.tmp", path, sizeof path);
  dos_delete(path);
}

// Reading tavhost's INI configuration into HostConfig. The file is read
// strictly: every line is a comment, a blank line, a section header or
// "key = value"; what else a reader might guess at (a repeated key or
// section, an indented line taken as a continuation, a cut long line) is
// refused with its line number.
#include "tools/tavhost/config.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dos/dos.h"
#include "platform/hostlib/hostlib.h"
#include "platform/win/win.h"
#include "tools/tav2comm/sim_sftp_settings.h"

const HostMessageText host_message_texts[] = {
    {10, "Not enough memory to work with the system database"},
    {14, "The system database cannot be opened"},
    {16, "The system database cannot be closed"},
    {18, "A record of the system database cannot be read"},
    {21, "A record of the system database cannot be rewritten"},
    {22, "The system database is busy"},
    {23, "A record of the system database cannot be found or read"},
    {51, "This task cannot run at this node"},
    {100, "Task started"},
    {101, "Task ended"},
    {102, "The task was not started by its host"},
    {202, "The current directory cannot be read"},
    {220, "The output file cannot be opened"},
    {225, "File renamed"},
    {274, "The archive directory is missing and cannot be made"},
    {315, "The number of archive generations is out of range"},
    {327, "A file cannot be renamed"},
    {364, "The kit database cannot be opened"},
    {365, "A name in the kit's script was refused"},
    {366, "The kit was not installed, or only in part"},
    {367, "An entry of the kit was passed over"},
    {565, "This task is not fully configured at this node (line adapter or sign-on)"},
    {566, "The node has no dial string"},
    {567, "The node has no receive idle limit"},
    {568, "There is no outgoing mail file to send"},
    {570, "The comm engine cannot be started"},
    {571, "The session failed after every retry"},
    {572, "The session was ended by another program"},
    {573, "The network could not be reached after every dial attempt"},
};
const int host_message_text_count = sizeof host_message_texts / sizeof host_message_texts[0];

const char* const host_task_programs[] = {"corvo",  "halden",   "pelly",
                                          "update", "tarnwick", "bresol"};
const int host_task_program_count = sizeof host_task_programs / sizeof host_task_programs[0];

namespace {

// The build's test task, which the host's own tests start like a task;
// never installed, so accepted only when TAVHOST_TEST_PROBE=1 (it is still
// looked for only in the programs' own folder).
const char test_probe[] = "tavhost_probe";

}  // namespace

std::string host_task_program_check(const std::string& value) {
  std::string list;
  for (int i = 0; i < host_task_program_count; i++)
    list += std::string(i == 0                             ? ""
                        : i + 1 == host_task_program_count ? " or "
                                                           : ", ") +
            host_task_programs[i];
  if (value.find_first_of("\\/:.") != std::string::npos)
    return value +
           ": a task program is named by its name alone, without a folder, drive or "
           "ending (" +
           list + ")";
  for (int i = 0; i < host_task_program_count; i++)
    if (!strcasecmp(value.c_str(), host_task_programs[i])) return "";
  const char* probe = getenv("TAVHOST_TEST_PROBE");
  if (probe && !strcmp(probe, "1") && value == test_probe) return "";
  return value + " is not a task program of the product: " + list;
}

namespace {

struct Parse {
  HostConfig* config = nullptr;
  std::string error;
  int line = 0;                      // the line being read
  std::map<int16_t, int> taskLines;  // [task N] header line of each task id
};

// The whole value must be a decimal number from lo to hi: an empty value or "12x" is refused
// because strtol stops before the end, though leading blanks pass. On failure *out is left as it
// was, so a caller's default survives.
bool parse_long(const char* value, long lo, long hi, long* out) {
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise make a good number fail.
  errno = 0;
  char* end = nullptr;
  long v = strtol(value, &end, 10);
  if (end == value || *end != 0 || errno == ERANGE || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// The range is checked before the value is narrowed, so 40000 is refused instead of turning into
// -25536.
bool parse_int16(const char* value, int16_t* out) {
  long v;
  if (!parse_long(value, INT16_MIN, INT16_MAX, &v)) return false;
  *out = static_cast<int16_t>(v);
  return true;
}

// Besides the words, which may be in any letter case, a 16-bit number is accepted and stored as it
// is: "yes" gives 1, but "2" gives 2. A reader of the field should therefore not expect just 0 and
// 1.
bool parse_flag(const char* value, int16_t* out) {
  if (!strcasecmp(value, "yes") || !strcasecmp(value, "true") || !strcasecmp(value, "on")) {
    *out = 1;
    return true;
  }
  if (!strcasecmp(value, "no") || !strcasecmp(value, "false") || !strcasecmp(value, "off")) {
    *out = 0;
    return true;
  }
  return parse_int16(value, out);
}

// Returns false so that a caller can report and leave in one statement; on_pair passes that on as
// 0, which the parser takes as an error. Parsing may go on to later lines after that, so only the
// first text is kept, to match the line number reported with it. A longer text is cut to fit buf.
bool fail(Parse& p, const char* section, const char* name, const char* what) {
  char buf[256];
  snprintf(buf, sizeof buf, "[%s] %s: %s", section, name, what);
  if (p.error.empty()) p.error = buf;  // the parser reports the line of the first error
  return false;
}

// A single command-line word: no blanks, tabs or quotes.
bool is_word(const char* v) {
  // The empty string is refused too: the words of a task's command line are known by their
  // position, and an empty one would shift those after it.
  return *v && !strpbrk(v, " \t\"");
}

bool host_key(Parse& p, const char* section, const char* name, const char* value) {
  HostConfig& c = *p.config;
  long v;
  if (!strcasecmp(name, "product_name")) {
    if (strlen(value) > 49) return fail(p, section, name, "longer than 49 characters");
    c.productName = value;
  } else if (!strcasecmp(name, "product_second")) {
    if (strlen(value) > 7) return fail(p, section, name, "longer than 7 characters");
    c.productSecond = value;
  } else if (!strcasecmp(name, "key_prefix")) {
    if (strlen(value) > 7) return fail(p, section, name, "longer than 7 characters");
    c.keyPrefix = value;
  } else if (!strcasecmp(name, "root_dir")) {
    std::string root = value;
    if (root.empty() || root.back() != '\\') root += '\\';
    if (root.size() >= HOST_PATH_SIZE) return fail(p, section, name, "path too long");
    c.rootDir = root;
  } else if (!strcasecmp(name, "marker")) {
    if (!is_word(value)) return fail(p, section, name, "must be one word");
    c.marker = value;
  } else if (!strcasecmp(name, "log")) {
    c.log = value;
    c.logLine = p.line;
  } else if (!strcasecmp(name, "start_timeout")) {
    if (!parse_long(value, 1, 86400, &v)) return fail(p, section, name, "not a number of seconds");
    c.startTimeout = static_cast<int>(v);
  } else if (!strcasecmp(name, "stop_timeout")) {
    if (!parse_long(value, 1, 86400, &v)) return fail(p, section, name, "not a number of seconds");
    c.stopTimeout = static_cast<int>(v);
  } else {
    return fail(p, section, name, "unknown key");
  }
  return true;
}

// The six selectors are the key and the directory is the value, as in 1,-1,*,0,1,0 = C:\OUT. Rules
// are appended in file order, and host_config_path depends on that order because the first match
// wins.
bool path_rule(Parse& p, const char* section, const char* name, const char* value) {
  HostPathRule r;
  std::string key = name;
  size_t pos = 0;
  for (int i = 0; i < 6; i++) {
    size_t comma = key.find(',', pos);
    // A comma must follow each of the first five selectors and none may follow the sixth. Five
    // selectors fail at i = 4, where the comma is missing, and seven fail at i = 5, where there is
    // one too many.
    if ((comma == std::string::npos) != (i == 5))
      return fail(p, section, name, "needs six selectors, e.g. 1,-1,*,0,1,0");
    std::string s = key.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    if (s == "*") {
      r.any[i] = true;
    } else if (!parse_int16(s.c_str(), &r.selector[i])) {
      return fail(p, section, name, "a selector is neither a number nor *");
    }
    // After the sixth selector comma is npos and this sum wraps round to 0, which does no harm
    // because the loop ends there.
    pos = comma + 1;
  }
  if (strlen(value) >= HOST_PATH_SIZE) return fail(p, section, name, "path too long");
  r.path = value;
  while (!r.path.empty() && r.path.back() == '\\') r.path.pop_back();
  p.config->paths.push_back(r);
  return true;
}

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The keys of a [network NAME] section that are not the SFTP service's:
// where the network keeps the node's mail.
bool mailbox_key(const char* name) {
  return !strcasecmp(name, "mailbox") || !strcasecmp(name, "mailboxes");
}

// A mailbox identifier the engine can keep as a directory: 1 to 32
// letters, digits, '-' or '_'.
bool mailbox_id_ok(const char* v) {
  size_t n = strlen(v);
  if (n < 1 || n > 32) return false;
  for (const char* c = v; *c; c++)
    if (!isalnum(static_cast<unsigned char>(*c)) && *c != '-' && *c != '_') return false;
  return true;
}

// "[network NAME]": one setting of the network NAME: its mailboxes (the
// node's own, and the directory of a local store) or its SFTP service.
bool network_key(Parse& p, const char* section, const char* name, const char* value) {
  std::string id = section + 7;
  while (!id.empty() && (id[0] == ' ' || id[0] == '\t')) id.erase(0, 1);
  if (!is_word(id.c_str()))
    return fail(p, section, name, "a network section is named [network NAME]");
  if (!strcasecmp(name, "mailbox") && !mailbox_id_ok(value))
    return fail(p, section, name, "a mailbox is 1 to 32 letters, digits, - or _");
  if (mailbox_key(name)) {
    p.config->networks[lower(id)].settings.emplace_back(name, value);
    return true;
  }
  SimSftpSettings scratch;
  std::string why = sim_sftp_setting(&scratch, name, value, "");
  if (!why.empty()) return fail(p, section, name, why.c_str());
  p.config->networks[lower(id)].settings.emplace_back(name, value);
  return true;
}

// The task id of a section named "task N"; 0 when N is not a task id.
int16_t task_section_id(const char* section) {
  const char* rest = section + 4;
  while (*rest == ' ' || *rest == '\t') rest++;
  long id;
  return parse_long(rest, 1, INT16_MAX, &id) ? static_cast<int16_t>(id) : 0;
}

bool is_task_section(const char* section) {
  return !strncasecmp(section, "task", 4) && (section[4] == ' ' || section[4] == '\t');
}

HostTask* task_of(Parse& p, const char* section) {
  int16_t id = task_section_id(section);
  for (HostTask& t : p.config->tasks)
    if (t.id == id) return &t;
  return nullptr;
}

bool task_key(Parse& p, const char* section, const char* name, const char* value) {
  HostTask* t = task_of(p, section);
  if (!t) return fail(p, section, name, "a task section is named [task N] with N from 1 to 32767");
  long v;
  if (!strcasecmp(name, "name")) {
    if (!is_word(value)) return fail(p, section, name, "must be one word");
    t->name = value;
  } else if (!strcasecmp(name, "program")) {
    std::string why = host_task_program_check(value);
    if (!why.empty()) return fail(p, section, name, why.c_str());
    t->program = lower(value);
  } else if (!strcasecmp(name, "node_key")) {
    if (strlen(value) >= HOST_NODE_KEY_SIZE) return fail(p, section, name, "key too long");
    t->nodeKey = value;
  } else if (!strcasecmp(name, "node_dir")) {
    t->nodeDir = value;
  } else if (!strcasecmp(name, "unattended")) {
    if (!parse_flag(value, &t->unattended))
      return fail(p, section, name, "not yes, no or a number");
  } else if (!strcasecmp(name, "audit")) {
    if (!parse_flag(value, &t->audit)) return fail(p, section, name, "not yes, no or a number");
  } else if (!strcasecmp(name, "task_list")) {
    if (!parse_int16(value, &t->taskList)) return fail(p, section, name, "not a 16-bit number");
  } else if (!strcasecmp(name, "pid")) {
    if (!parse_int16(value, &t->pid)) return fail(p, section, name, "not a 16-bit number");
  } else if (!strcasecmp(name, "session")) {
    if (!is_word(value)) return fail(p, section, name, "must be one word");
    t->session = value;
  } else if (!strcasecmp(name, "kit_dir")) {
    if (!is_word(value)) return fail(p, section, name, "must be one word (no blanks)");
    t->kitDir = value;
    t->isUpdate = true;
  } else if (!strcasecmp(name, "network")) {
    if (!is_word(value)) return fail(p, section, name, "must be one word");
    t->network = lower(value);
  } else if (!strcasecmp(name, "partner_record")) {
    if (!parse_long(value, INT32_MIN, INT32_MAX, &v))
      return fail(p, section, name, "not a 32-bit number");
    t->partnerRecord = static_cast<int32_t>(v);
  } else {
    return fail(p, section, name, "unknown key");
  }
  return true;
}

int on_pair(void* user, const char* section, const char* name, const char* value) {
  Parse& p = *static_cast<Parse*>(user);
  HostConfig& c = *p.config;
  long v;
  if (!strcasecmp(section, "host")) return host_key(p, section, name, value);
  if (!strcasecmp(section, "drives")) {
    if (strlen(name) != 1 || !isalpha(static_cast<unsigned char>(name[0])) || !*value ||
        strchr(value, ';'))
      return fail(p, section, name, "a drive is one letter mapped onto a Linux directory");
    if (!c.drives.empty()) c.drives += ';';
    c.drives += std::string(name) + "=" + value;
    c.driveLines[static_cast<char>(toupper(static_cast<unsigned char>(name[0])))] = p.line;
    return 1;
  }
  if (!strcasecmp(section, "values")) {
    long value_number;
    if (!parse_long(name, INT16_MIN, INT16_MAX, &v)) return fail(p, section, name, "not an index");
    if (!parse_long(value, INT32_MIN, INT32_MAX, &value_number))
      return fail(p, section, name, "not a 32-bit number");
    c.values[static_cast<int>(v)] = static_cast<int32_t>(value_number);
    return 1;
  }
  if (!strcasecmp(section, "paths")) return path_rule(p, section, name, value);
  if (!strcasecmp(section, "messages")) {
    if (!parse_long(name, 0, 599, &v))
      return fail(p, section, name, "the host's messages are numbered 0 to 599");
    c.messages[static_cast<int>(v)] = value;
    return 1;
  }
  if (is_task_section(section)) return task_key(p, section, name, value);
  if (!strncasecmp(section, "network", 7) && (section[7] == ' ' || section[7] == '\t'))
    return network_key(p, section, name, value);
  return fail(p, section, name, "unknown section");
}

// A section header: a [task N] makes its task (a task id given twice under
// two spellings, [task 3] and [task 03], is refused).
bool on_section(Parse& p, const char* section) {
  if (!is_task_section(section)) return true;
  int16_t id = task_section_id(section);
  if (!id) return true;  // its first key says what is wrong
  auto seen = p.taskLines.find(id);
  if (seen != p.taskLines.end()) {
    p.error = "[" + std::string(section) + "]: task " + std::to_string(id) +
              " is already given at line " + std::to_string(seen->second);
    return false;
  }
  HostTask t;
  t.id = id;
  t.line = p.line;
  p.config->tasks.push_back(t);
  p.taskLines[id] = p.line;
  return true;
}

// The longest line the configuration may hold (a message text fits).
constexpr size_t CONFIG_LINE_MAX = 1024;

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Keeps the line of a key read, for the messages of later checks.
void note_line(Parse& p, const std::string& section, const std::string& name) {
  std::string key = lower(name);
  if (is_task_section(section.c_str())) {
    if (HostTask* t = task_of(p, section.c_str())) t->keyLines[key] = p.line;
  } else if (!strncasecmp(section.c_str(), "network", 7)) {
    std::string id = trimmed(section.substr(7));
    p.config->networks[lower(id)].keyLines[key] = p.line;
  } else if (!strcasecmp(section.c_str(), "host")) {
    p.config->keyLines[key] = p.line;
  }
}

// The text before an inline comment: a ; after a blank or a tab.
std::string before_comment(const std::string& s) {
  for (size_t i = 1; i < s.size(); i++)
    if (s[i] == ';' && (s[i - 1] == ' ' || s[i - 1] == '\t')) return s.substr(0, i);
  return s;
}

std::string folded(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\t') c = ' ';
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Reads text line by line into p. Returns 0, or the number of the line
// whose error p.error then names.
int read_config(const std::string& text, Parse& p) {
  std::string section;
  bool inSection = false;
  std::map<std::string, int> sections;  // folded name: header line
  std::map<std::string, int> keys;      // folded key of the current section: line
  size_t pos = 0;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;  // a UTF-8 byte order mark
  auto refuse = [&](const std::string& what) {
    if (p.error.empty()) p.error = what;
    return p.line;
  };
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    p.line++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > CONFIG_LINE_MAX)
      return refuse("the line is longer than " + std::to_string(CONFIG_LINE_MAX) + " characters");
    if (line.find('\0') != std::string::npos) return refuse("the line holds a NUL byte");
    std::string body = trimmed(line);
    if (body.empty() || body[0] == ';' || body[0] == '#') continue;
    if (line[0] == ' ' || line[0] == '\t')
      return refuse(
          "an indented line (a line does not continue the one before it; remove the "
          "blanks in front)");
    body = trimmed(before_comment(body));
    if (body[0] == '[') {
      size_t close = body.find(']');
      if (close == std::string::npos) return refuse("a section header without its closing ]");
      if (close + 1 != body.size()) return refuse("text after the ] of a section header");
      section = trimmed(body.substr(1, body.size() - 2));
      if (section.empty()) return refuse("a section header without a name");
      auto [at, added] = sections.emplace(folded(section), p.line);
      if (!added)
        return refuse("[" + section + "] is given twice (first at line " +
                      std::to_string(at->second) + ")");
      inSection = true;
      keys.clear();
      if (!on_section(p, section.c_str())) return p.line;
      continue;
    }
    size_t eq = body.find('=');
    if (eq == std::string::npos) return refuse("not a section header or key = value");
    std::string name = trimmed(body.substr(0, eq)), value = trimmed(body.substr(eq + 1));
    if (name.empty()) return refuse("a value without its key");
    if (!inSection) return refuse(name + ": a key before the first [section]");
    if (value.empty())
      return refuse("[" + section + "] " + name +
                    ": no value (leave the line out for the default)");
    auto [at, added] = keys.emplace(folded(name), p.line);
    if (!added)
      return refuse("[" + section + "] " + name + ": given twice in the section (first at line " +
                    std::to_string(at->second) + ")");
    if (!on_pair(&p, section.c_str(), name.c_str(), value.c_str())) return p.line;
    note_line(p, section, name);
  }
  return 0;
}

bool finish(Parse& p, int line, const char* name, std::string& error) {
  HostConfig& c = *p.config;
  if (line > 0) {
    error = std::string(name) + ":" + std::to_string(line) + ": " + p.error;
    return false;
  }
  if (c.marker.empty()) c.marker = HOST_MARKER;
  if (c.log.empty()) c.log = c.rootDir + "TAVHOST.LOG";
  for (HostTask& t : c.tasks) {
    std::string at = std::string(name) + ":" + std::to_string(p.taskLines[t.id]) + ": ";
    if (t.program.empty()) {
      error = at + "[task " + std::to_string(t.id) + "] has no program";
      return false;
    }
    if (t.session.empty()) t.session = "tavhost";
    if (!t.network.empty()) {
      auto net = c.networks.find(t.network);
      if (net == c.networks.end()) {
        error = at + "[task " + std::to_string(t.id) + "] names the network " + t.network +
                ", which has no section";
        return false;
      }
      SimSftpSettings s;
      bool sftp = false;
      for (const auto& kv : net->second.settings) {
        if (mailbox_key(kv.first.c_str())) continue;
        sftp = true;
        sim_sftp_setting(&s, kv.first, kv.second, "");
      }
      // A section of mailboxes alone keeps them in a local directory.
      std::string missing = sftp ? sim_sftp_settings_missing(s) : "";
      if (!missing.empty()) {
        error = std::string(name) + ": [network " + t.network + "]: " + missing;
        return false;
      }
    }
    for (const HostTask& o : c.tasks) {
      if (&o != &t && !t.name.empty() && !strcasecmp(o.name.c_str(), t.name.c_str())) {
        error = at + "the name " + t.name + " is given to two tasks";
        return false;
      }
    }
  }
  return true;
}

bool parse_text(const std::string& text, const char* name, HostConfig& config, std::string& error) {
  Parse p;
  p.config = &config;
  config.file = name;
  return finish(p, read_config(text, p), name, error);
}

}  // namespace

bool host_config_load(const char* linux_path, HostConfig& config, std::string& error) {
  // O_NONBLOCK: a pipe in its place is refused below, not waited on.
  int fd = open(linux_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st;
  std::string why;
  if (fd < 0) {
    why = strerror(errno);
  } else if (fstat(fd, &st) != 0) {
    why = strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    why = "it is a directory";
  } else if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file (a pipe, device or socket)";
  } else if ((st.st_mode & 022) != 0) {
    // Whoever may change the configuration chooses the programs, drives and
    // logs of every night run.
    char mode[16];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    why = std::string("group or others may write it (mode ") + mode +
          "); it must be writable by its owner only (chmod go-w)";
  } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    why = strerror(errno);
  }
  std::string text;
  char buf[65536];
  while (why.empty()) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = strerror(errno);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (fd >= 0) close(fd);
  if (!why.empty()) {
    error = std::string(linux_path) + ": cannot read the configuration: " + why;
    return false;
  }
  return parse_text(text, linux_path, config, error);
}

bool host_config_parse(const char* text, const char* name, HostConfig& config, std::string& error) {
  return parse_text(text, name, config, error);
}

std::vector<HostDrive> host_drive_entries(const std::string& drive_map) {
  std::vector<HostDrive> drives;
  size_t pos = 0;
  while (pos < drive_map.size()) {
    size_t semi = drive_map.find(';', pos);
    std::string entry = drive_map.substr(pos, semi == std::string::npos ? semi : semi - pos);
    pos = semi == std::string::npos ? drive_map.size() : semi + 1;
    size_t eq = entry.find('=');
    if (eq != std::string::npos) drives.push_back({entry.substr(0, eq), entry.substr(eq + 1)});
  }
  return drives;
}

bool host_check_run_files(const std::string& drive_map, const std::string& log,
                          std::string& error) {
  for (const HostDrive& drive : host_drive_entries(drive_map.empty() ? "C=/" : drive_map)) {
    const std::string& dir = drive.dir;
    struct stat st;
    const char* why = nullptr;
    if (stat(dir.c_str(), &st) != 0)
      why = strerror(errno);
    else if (!S_ISDIR(st.st_mode))
      why = "not a directory";
    if (why) {
      error = "drive " + drive.letter + ": is " + dir + ", which cannot be used: " + why;
      return false;
    }
  }
  std::string linux_path;
  if (dos_resolve(log.c_str(), linux_path, true) != 0) {
    error = "the log " + log + " cannot be written: " +
            (dos_last_error() == DOS_EINVDRIVE ? "its drive is not mapped"
                                               : "its directory does not exist");
    return false;
  }
  int fd = dos_open_safe_fd(linux_path.c_str(), O_WRONLY | O_APPEND | O_CREAT);
  if (fd < 0) {
    error =
        "the log " + log + " (" + linux_path + ") cannot be written: " + dos_refusal_text(errno);
    return false;
  }
  close(fd);
  return true;
}

std::string host_config_where(const HostConfig& config, const std::string& error) {
  int line = 0;
  if (error.rfind("drive ", 0) == 0 && error.size() > 7 && error[7] == ':') {
    auto it =
        config.driveLines.find(static_cast<char>(toupper(static_cast<unsigned char>(error[6]))));
    if (it != config.driveLines.end()) line = it->second;
  } else if (error.rfind("[drives]", 0) == 0 && !config.driveLines.empty()) {
    line = config.driveLines.begin()->second;
    for (const auto& d : config.driveLines) line = std::min(line, d.second);
  } else if (error.rfind("the log ", 0) == 0) {
    line = config.logLine;
  }
  if (!line || config.file.empty()) return "";
  return config.file + ":" + std::to_string(line) + ": ";
}

// Names are tried before ids, so a task named 7 is found ahead of the task with id 7. The result
// points into config.tasks and is null when the word fits neither.
const HostTask* host_config_find_task(const HostConfig& config, const std::string& word) {
  for (const HostTask& t : config.tasks)
    if (!t.name.empty() && !strcasecmp(t.name.c_str(), word.c_str())) return &t;
  long id;
  if (!parse_long(word.c_str(), 1, INT16_MAX, &id)) return nullptr;
  for (const HostTask& t : config.tasks)
    if (t.id == id) return &t;
  return nullptr;
}

std::string host_message_text(const HostConfig& config, int number) {
  auto it = config.messages.find(number);
  // A configured text wins even when it is empty.
  if (it != config.messages.end()) return it->second;
  for (int i = 0; i < host_message_text_count; i++)
    if (host_message_texts[i].number == number) return host_message_texts[i].text;
  return "Message " + std::to_string(number);
}

bool host_network_settings(const HostConfig& config, const HostTask& task, std::string* text,
                           std::string* error) {
  text->clear();
  if (task.network.empty()) return true;
  auto net = config.networks.find(task.network);
  if (net == config.networks.end()) {
    *error = "the network " + task.network + " has no section";
    return false;
  }
  for (const auto& kv : net->second.settings) {
    std::string value = kv.second;
    if (mailbox_key(kv.first.c_str())) continue;
    if (!strcasecmp(kv.first.c_str(), "key_file") || !strcasecmp(kv.first.c_str(), "known_hosts")) {
      std::string linux_path;
      if (dos_resolve(value.c_str(), linux_path, true) != 0) {
        *error = "[network " + task.network + "] " + kv.first + ": " + value +
                 " is on no drive of the drive map";
        return false;
      }
      value = linux_path;
    }
    *text += kv.first + " = " + value + "\n";
  }
  return true;
}

bool host_network_mailboxes(const HostConfig& config, const HostTask& task, std::string* mailbox,
                            std::string* mailboxes, std::string* error) {
  mailbox->clear();
  mailboxes->clear();
  auto net = config.networks.find(task.network);
  if (task.network.empty() || net == config.networks.end()) return true;
  for (const auto& kv : net->second.settings) {
    if (!strcasecmp(kv.first.c_str(), "mailbox")) *mailbox = kv.second;
    if (!strcasecmp(kv.first.c_str(), "mailboxes") &&
        dos_resolve(kv.second.c_str(), *mailboxes, true) != 0) {
      *error = "[network " + task.network + "] mailboxes: " + kv.second +
               " is on no drive of the drive map";
      return false;
    }
  }
  return true;
}

std::string host_config_path(const HostConfig& config, const int16_t selector[6]) {
  for (const HostPathRule& r : config.paths) {
    bool match = true;
    // A selector marked any passes whatever was asked, so the rule 1,-1,*,0,1,0 answers the query
    // 1,-1,12,0,1,0. The loop stops at the first selector that differs.
    for (int i = 0; i < 6 && match; i++) match = r.any[i] || r.selector[i] == selector[i];
    if (match) return r.path;
  }
  return "";
}

namespace {

// What the tasks ask the host for: the comm tasks their node's key, the
// number of archive generations (value 0) and the line adapter's interrupt
// level and base address (values 1 and 2); tarnwick its node's key; bresol
// its output directory; the update utility its kit directory.
struct HostValueNeed {
  int index;
  const char* what;
};
const HostValueNeed comm_values[] = {
    {0,
     "the number of archive generations; without it the task reports 315, archives "
     "nothing and leaves the received mail in mail_in.xxx"},
    {1, "the line adapter's interrupt level"},
    {2, "the line adapter's base address"},
};
const char* const comm_programs[] = {"corvo", "halden", "pelly"};

}  // namespace

std::vector<std::string> host_missing_settings(const HostConfig& config, const HostTask& task) {
  std::vector<std::string> missing;
  std::string program = win_program_name(task.program.c_str());
  bool comm = false;
  for (const char* name : comm_programs) comm = comm || program == name;
  if ((comm || program == "tarnwick") && task.nodeKey.empty())
    missing.push_back(std::string("node_key is not set in [task ") + std::to_string(task.id) +
                      "]; the task has no node and " +
                      (comm ? "refuses to run (message 51)" : "writes nothing"));
  if (comm) {
    // Presence in the map is tested, not the value, so an index explicitly set to 0 counts as set
    // and brings no warning.
    for (const HostValueNeed& v : comm_values)
      if (!config.values.count(v.index))
        missing.push_back("value " + std::to_string(v.index) + " (" + v.what +
                          ") is not set in [values]; the task gets 0");
  }
  if (program == "bresol") {
    // The query bresol makes, with its own task id in third place. Running it through
    // host_config_path lets rules with * count as answers, just as in a real query.
    const int16_t selector[6] = {1, -1, task.id, 0, 1, 0};
    if (host_config_path(config, selector).empty())
      missing.push_back("no line of [paths] answers 1,-1," + std::to_string(task.id) +
                        ",0,1,0 (the directory of bresol.tmp); the task cannot write it");
  }
  // The program's name decides here; isUpdate would be of no use, since it is set by the very key
  // that is missing.
  if (program == "update" && task.kitDir.empty())
    missing.push_back("kit_dir is not set in [task " + std::to_string(task.id) +
                      "]; the update utility has no kit to install");
  return missing;
}

// Transmission reading (see sim_mailbox.h).
#include "sim_mailbox.h"

#include <strings.h>

#include <algorithm>
#include <sstream>

#include "dos.h"

namespace {

// Turns the files of one transmission into a single SimTransmission. sim_read_transmission looks
// for an opening at the start of the first file, and moves the offset `rest` past the command text
// it consumes. What lies after `rest`, followed by the later files, becomes the data. The helpers
// cut out lines and words without changing their input. sim_mailbox_id_ok stands apart: the reader
// does not call it, so a mailbox name comes back without having been held to its rules.
bool starts_with_nocase(const std::string& s, size_t at, const char* prefix) {
  size_t n = std::char_traits<char>::length(prefix);
  return s.size() - at >= n && strncasecmp(s.c_str() + at, prefix, n) == 0;
}

// The line that begins at `at` (without its CR LF) and the position after it.
std::string line_at(const std::string& s, size_t at, size_t* next) {
  // `at` may equal the size of `s`: the line is then empty and *next is the size, which is what
  // ends a caller's loop. `at` is a copy, so a caller may pass the same variable as both position
  // and `next`.
  size_t lf = s.find('\n', at);
  size_t end = lf == std::string::npos ? s.size() : lf;
  *next = lf == std::string::npos ? s.size() : lf + 1;
  std::string line = s.substr(at, end - at);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string first_word(const std::string& line) {
  size_t b = line.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = line.find(' ', b);
  return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The n-th word (from 0) of a line of words separated by blanks and tabs.
std::string word_at(const std::string& line, int n) {
  size_t b = 0;
  for (int i = 0;; i++) {
    // Each round skips the blanks before a word, so runs of blanks count as one separator. For
    // "/$NETCMD SIGNON A;B", n = 1 gives "SIGNON" and n = 2 gives "A;B"; a word past the end gives
    // an empty string.
    b = line.find_first_not_of(" \t", b);
    if (b == std::string::npos) return "";
    size_t e = line.find_first_of(" \t", b);
    if (i == n) return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (e == std::string::npos) return "";
    b = e;
  }
}

bool blank_only(const std::string& s) {
  // 0x1A is the DOS end-of-file character (Ctrl-Z), so a file holding just that counts as blank,
  // as does an empty one.
  return s.find_first_not_of(" \t\r\n\x1a") == std::string::npos;
}

// The value of "ID=" in a "$$" command line.
std::string id_value(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    // The size test passes over a bare "ID=", so an empty value reads the same as no ID at all.
    if (word.size() > 3 && strncasecmp(word.c_str(), "ID=", 3) == 0) return word.substr(3);
  }
  return "";
}

}  // namespace

SimTransmission sim_read_transmission(const std::vector<std::string>& files, unsigned openings) {
  SimTransmission t;
  if (files.empty()) return t;
  const std::string& head = files[0];
  size_t rest = 0;
  bool dollar = starts_with_nocase(head, 0, "$$");
  bool netcmd = starts_with_nocase(head, 0, "/$NETCMD");
  bool header = starts_with_nocase(head, 0, "*HDR");
  // An opening counts only if its bit is in `openings`. With SIM_OPEN_NETCMD alone, "$$REQ ID=X"
  // lands here: the verb is "$$REQ", the mailbox stays empty and the lines after it are still kept
  // as data.
  if ((dollar && !(openings & SIM_OPEN_DOLLAR)) || (netcmd && !(openings & SIM_OPEN_NETCMD)) ||
      (header && !(openings & SIM_OPEN_HEADER))) {
    // Another network's opening: its first line is a command this network does not know.
    std::string line = line_at(head, 0, &rest);
    if (header && rest > 80) rest = 80;
    t.verb = header ? "*HDR" : netcmd ? "/$NETCMD" : first_word(line);
    t.command = SIM_CMD_UNKNOWN;
    dos_wipe(&line);  // it may be another network's sign-on
  } else if (dollar) {
    std::string line = line_at(head, 0, &rest);
    t.verb = first_word(line);
    if (strcasecmp(t.verb.c_str(), "$$REQUEST") == 0 || strcasecmp(t.verb.c_str(), "$$REQ") == 0)
      t.command = SIM_CMD_REQUEST;
    else if (strcasecmp(t.verb.c_str(), "$$ADD") == 0)
      t.command = SIM_CMD_ADD;
    else
      t.command = SIM_CMD_UNKNOWN;
    t.mailbox = id_value(line);
  } else if (netcmd) {
    t.verb = "/$NETCMD";
    bool signon = false, unknown = false;
    // Takes the whole run of "/$NETCMD" lines; `rest` ends at the first line that is not one.
    while (rest < head.size() && starts_with_nocase(head, rest, "/$NETCMD")) {
      // The line may carry the sign-on: read in place, its copies wiped.
      std::string line = line_at(head, rest, &rest);
      std::string what = word_at(line, 1), operand = word_at(line, 2);
      if (strcasecmp(what.c_str(), "SIGNON") == 0) {
        signon = true;
        size_t semi = operand.find(';');
        // The first ';' splits the operand, so a password may contain more of them. Without a ';'
        // the whole operand is the id and the password stays empty.
        t.signon_id.assign(operand, 0, semi);
        if (semi != std::string::npos) t.signon_password.assign(operand, semi + 1);
      } else if (strcasecmp(what.c_str(), "PROFILE") != 0) {
        unknown = true;
      }
      dos_wipe(&line);
      dos_wipe(&operand);
    }
    // A sign-on anywhere in the run decides the command, even beside an unrecognised line. PROFILE
    // lines alone leave SIM_CMD_NONE, and what follows them is plain data.
    if (signon) {
      // The mailbox line follows the sign-on: mailbox;user;options;
      std::string line = line_at(head, rest, &rest);
      t.mailbox = trim(line.substr(0, line.find(';')));
      t.command = SIM_CMD_SIGNON;
      t.verb = "/$NETCMD SIGNON";
    } else {
      t.command = unknown ? SIM_CMD_UNKNOWN : SIM_CMD_NONE;
    }
  } else if (header) {
    // A header record: 80 characters (or up to a line end).
    size_t next = 0;
    std::string line = line_at(head, 0, &next);
    // A record without a line end within 80 characters is cut at 80, and the characters from there
    // on belong to the data.
    if (line.size() > 80) {
      line.resize(80);
      next = 80;
    }
    rest = next;
    // Skips the four characters of "*HDR". "*HDR BOX1/USER" gives "BOX1"; without a '/' the whole
    // remainder is the name.
    std::string who = line.substr(4);
    t.mailbox = trim(who.substr(0, who.find('/')));
    t.command = SIM_CMD_HEADER;
    t.verb = "*HDR";
  }
  // Without a command `rest` is still 0, so the first file counts as data from its first byte.
  std::string first_rest = head.substr(rest);
  if (!blank_only(first_rest)) t.data += first_rest;
  for (size_t i = 1; i < files.size(); i++) {
    if (!blank_only(files[i])) t.data += files[i];
  }
  t.closed_by_blank = files.size() > 1 && blank_only(files.back());
  return t;
}

bool sim_mailbox_id_ok(const std::string& id) {
  // The name becomes a directory name, so '.' and '/' are left out of the accepted set: "..",
  // "a/b" and an empty name are refused.
  if (id.empty() || id.size() > 32) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// The record of a night: summary lines and the night file.
#include "tools/tavhost/night.h"

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/dos/dos.h"

using Json = nlohmann::ordered_json;

namespace {

// Takes a decimal number from 0 to 1000000000. Trailing text ("12x"), a negative number or a
// larger one gives 0, so a count that could not be read looks the same as a count of zero.
int to_int(const std::string& v) {
  char* end = nullptr;
  long n = strtol(v.c_str(), &end, 10);
  return end && *end == 0 && n >= 0 && n <= 1000000000 ? static_cast<int>(n) : 0;
}

// "NAME BYTES" (the name may hold blanks; the bytes are the last word).
NightFile file_of(const std::string& v) {
  NightFile f;
  // Splitting at the last blank keeps blanks in the name: "MY FILE.TXT 120" gives the name "MY
  // FILE.TXT" and 120 bytes.
  size_t blank = v.rfind(' ');
  if (blank == std::string::npos) {
    f.name = v;
    return f;
  }
  f.name = v.substr(0, blank);
  char* end = nullptr;
  long long n = strtoll(v.c_str() + blank + 1, &end, 10);
  // If the last word is no count, as in "MY FILE.TXT", it belongs to the name: the whole value
  // becomes the name again and the bytes stay 0.
  if (end && *end == 0 && n >= 0)
    f.bytes = n;
  else
    f.name = v;
  return f;
}

int64_t total(const std::vector<NightFile>& files) {
  int64_t n = 0;
  for (const NightFile& f : files) n += f.bytes;
  return n;
}

std::string plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// An empty string becomes null, so the night file tells "none" apart from a text. The report's
// text_of turns null back into an empty string.
Json or_null(const std::string& s) {
  return s.empty() ? Json(nullptr) : Json(s);
}

// A task's text is 8-bit and may hold any byte: what is not UTF-8 is taken
// as Latin-1, so that the night file stays valid UTF-8.
std::string utf8(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    size_t n = c >= 0xF0 && c < 0xF5 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : 0;
    bool ok = n > 0;
    for (size_t k = 1; ok && k <= n; k++)
      ok = i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s, i, n + 1);
      // Steps over the continuation bytes just copied; the loop's own i++ passes the lead byte.
      i += n;
    } else {
      // A Latin-1 byte becomes two bytes of UTF-8: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 |
      // 0x29). One input byte is used up, so the byte after it is judged afresh.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The total stands beside the list, so a reader that keeps part of the list still has the full
// byte count. files_of in the report reads this shape back, so the two change together.
Json files_json(const std::vector<NightFile>& files) {
  Json list = Json::array();
  for (const NightFile& f : files) list.push_back({{"name", utf8(f.name)}, {"bytes", f.bytes}});
  return {{"bytes", total(files)}, {"files", list}};
}

}  // namespace

void night_take_facts(const std::string& facts, NightTask* t) {
  size_t pos = 0;
  while (pos < facts.size()) {
    size_t nl = facts.find('\n', pos);
    // The last line may lack its line end: substr then takes all that is left, and pos moves to
    // the end of facts, which ends the loop.
    std::string line = facts.substr(pos, nl == std::string::npos ? nl : nl - pos);
    pos = nl == std::string::npos ? facts.size() : nl + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The split is at the first '=', so a value may hold further '=' signs: "cause=a=b" gives the
    // value "a=b".
    std::string name = line.substr(0, eq), v = line.substr(eq + 1);
    // Facts with one value overwrite an earlier one of the same name, while sent, received and
    // passed_over add an entry per line. A dial, retry or seconds fact also sets comm, and a kit,
    // node or installation fact sets update. Those flags make night_summary_line print the part
    // even when its numbers are 0.
    if (name == "cause")
      t->cause = v;
    else if (name == "network")
      t->network = v;
    else if (name == "mailbox")
      t->mailbox = v;
    else if (name == "sent")
      t->sent.push_back(file_of(v));
    else if (name == "received")
      t->received.push_back(file_of(v));
    else if (name == "dials")
      t->comm = true, t->dials = to_int(v);
    else if (name == "retries")
      t->comm = true, t->retries = to_int(v);
    else if (name == "seconds")
      t->comm = true, t->session_seconds = to_int(v);
    else if (name == "kit")
      t->update = true, t->kit = v;
    else if (name == "nodes_added")
      t->update = true, t->nodes_added = to_int(v);
    else if (name == "nodes_changed")
      t->update = true, t->nodes_changed = to_int(v);
    else if (name == "nodes_deleted")
      t->update = true, t->nodes_deleted = to_int(v);
    else if (name == "files_installed")
      t->update = true, t->files_installed = to_int(v);
    else if (name == "files_passed_over")
      t->update = true, t->files_passed_over = to_int(v);
    else if (name == "passed_over")
      t->update = true, t->passed_over.push_back(v);
    else if (name == "statements")
      t->statements = to_int(v);
  }
}

std::string night_iso_time(time_t when) {
  struct tm tm;
  localtime_r(&when, &tm);
  char stamp[40];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  // The sign is taken off before the division, so hours and minutes both come out positive: -12600
  // seconds gives '-', 3 and 30, written "-03:30".
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char zone[40];
  snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  return std::string(stamp) + zone;
}

std::string night_file_path(const std::string& log) {
  size_t slash = log.find_last_of("\\:");
  size_t dot = log.rfind('.');
  // A dot before the last '\' or ':' belongs to a directory, not to an extension: C:\TAV.1\LOG
  // becomes C:\TAV.1\LOG.JSL, with the directory left whole.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    return log.substr(0, dot) + ".JSL";
  return log + ".JSL";
}

std::string night_summary_line(const NightTask& t) {
  std::string s = "summary of task " + std::to_string(t.id) + " (" + t.program + "): " + t.outcome;
  if (!t.reason.empty()) s += " (" + t.reason + ")";
  if (t.message) s += ", message " + std::to_string(t.message);
  s += "; node " + (t.node.empty() ? std::string("none") : t.node);
  if (!t.dir.empty()) s += " at " + t.dir;
  // A mailbox without a network still prints the part, with "?" in the place of the network.
  if (!t.network.empty() || !t.mailbox.empty()) {
    s += "; network " + (t.network.empty() ? std::string("?") : t.network);
    if (!t.mailbox.empty()) s += ", mailbox " + t.mailbox;
  }
  // A comm task that moved nothing still says "sent 0 files, 0 bytes"; a task with neither comm
  // facts nor files leaves the part out.
  if (t.comm || !t.sent.empty() || !t.received.empty()) {
    s += "; sent " + plural(static_cast<int64_t>(t.sent.size()), "file", "files") + ", " +
         plural(total(t.sent), "byte", "bytes");
    s += "; received " + plural(static_cast<int64_t>(t.received.size()), "file", "files") + ", " +
         plural(total(t.received), "byte", "bytes");
  }
  if (t.comm) {
    s += "; " + plural(t.dials, "dial", "dials") + ", " + plural(t.retries, "retry", "retries");
    if (t.session_seconds >= 0) s += "; session " + std::to_string(t.session_seconds) + " s";
  }
  if (t.update) {
    s += "; kit " + (t.kit.empty() ? std::string("?") : t.kit) + ": nodes " +
         std::to_string(t.nodes_added) + " added, " + std::to_string(t.nodes_changed) +
         " changed, " + std::to_string(t.nodes_deleted) + " deleted; files " +
         std::to_string(t.files_installed) + " installed";
    // The report of the kit has named each entry passed over already.
    if (t.files_passed_over) s += ", " + std::to_string(t.files_passed_over) + " passed over";
  }
  // Zero statements is a result and is printed; -1, the mark of a task that is no JCL task, is
  // not.
  if (t.statements >= 0) s += "; " + plural(t.statements, "statement", "statements") + " written";
  char took[32];
  snprintf(took, sizeof took, "%.1f", t.seconds);
  s += "; " + std::string(took) + " s";
  if (t.exit >= 0) s += ", exit status " + std::to_string(t.exit);
  return s;
}

std::string night_task_json(const NightTask& t, const std::string& run, const std::string& night) {
  Json j;
  j["schema"] = NIGHT_SCHEMA;
  j["type"] = "task";
  j["run"] = run;
  j["night"] = utf8(night);
  j["index"] = t.index;
  j["task"] = t.id;
  j["program"] = utf8(t.program);
  j["node"] = or_null(utf8(t.node));
  j["dir"] = or_null(utf8(t.dir));
  j["network"] = or_null(utf8(t.network));
  j["mailbox"] = or_null(utf8(t.mailbox));
  j["start"] = night_iso_time(t.start);
  j["end"] = night_iso_time(t.end);
  // Rounds to tenths by adding one half before the cut: 12.36 gives 123.6 + 0.5 = 124.1, cut to
  // 124, written as 12.4.
  j["seconds"] = static_cast<double>(static_cast<int64_t>(t.seconds * 10 + 0.5)) / 10;
  j["outcome"] = t.outcome;
  j["exit"] = t.exit >= 0 ? Json(t.exit) : Json(nullptr);
  j["message"] = t.message ? Json(t.message) : Json(nullptr);
  // An "ok" task gets null here even if a reason was gathered; night_summary_line prints a reason
  // whatever the outcome.
  j["reason"] = t.outcome == "ok" ? Json(nullptr) : or_null(utf8(t.reason));
  j["sent"] = files_json(t.sent);
  j["received"] = files_json(t.received);
  j["dials"] = t.dials;
  j["retries"] = t.retries;
  // Without update facts the member is null rather than an object of zeros. The report's task_of
  // tests for an object to know whether a kit was involved.
  if (t.update) {
    Json names = Json::array();
    for (const std::string& n : t.passed_over) names.push_back(utf8(n));
    j["update"] = {{"kit", utf8(t.kit)},
                   {"nodes_added", t.nodes_added},
                   {"nodes_changed", t.nodes_changed},
                   {"nodes_deleted", t.nodes_deleted},
                   {"files_installed", t.files_installed},
                   {"files_passed_over", t.files_passed_over},
                   {"passed_over", names}};
  } else {
    j["update"] = nullptr;
  }
  j["jcl"] = t.statements >= 0 ? Json({{"statements", t.statements}}) : Json(nullptr);
  // dump() without an indent writes no line breaks and escapes those inside strings, which keeps
  // the rule of one object per line.
  return j.dump();
}

std::string night_run_json(const std::string& run, const std::string& night, time_t start,
                           time_t end, double seconds, int exit, int signal, int tasks) {
  Json j;
  j["schema"] = NIGHT_SCHEMA;
  j["type"] = "run";
  j["run"] = run;
  j["night"] = utf8(night);
  j["start"] = night_iso_time(start);
  j["end"] = night_iso_time(end);
  j["seconds"] = static_cast<double>(static_cast<int64_t>(seconds * 10 + 0.5)) / 10;
  j["exit"] = exit;
  // Null stands for no signal; the report reads null as 0 again.
  j["signal"] = signal ? Json(signal) : Json(nullptr);
  j["tasks"] = tasks;
  return j.dump();
}

bool night_append(const std::string& dos_path, const std::string& line, std::string* error) {
  // Opened as the log is: from its directory, never through a link, only a
  // regular file with one link; made when missing (a second run that makes
  // it at the same moment opens the one made).
  const char* path = dos_path.c_str();
  dos_clear_errno();
  int h = dos_open(path, DOS_O_WRITE | DOS_SH_DENYNONE);
  if (h < 0 && !dos_exists(path)) {
    h = dos_create_new(path);
    if (h < 0 && dos_exists(path)) h = dos_open(path, DOS_O_WRITE | DOS_SH_DENYNONE);
  }
  if (h < 0) {
    *error = "cannot write the night file " + dos_path + ": " + dos_refusal_text(dos_last_errno());
    return false;
  }
  // The line end goes into the same buffer, so the record and its end reach the file in one write.
  // The report takes a last line without it as cut short.
  std::string text = line + "\n";
  // The steps stop at the first that fails. A write that took fewer bytes than asked counts as a
  // failure too, so true means the whole line was written and committed.
  bool ok = dos_seek(h, 0, DOS_SEEK_END) >= 0 &&
            dos_write(h, text.data(), static_cast<uint32_t>(text.size())) ==
                static_cast<int32_t>(text.size()) &&
            dos_commit(h) == 0;
  // The error is read before dos_close, which could change it. The handle is closed whether or not
  // the write went well.
  int err = dos_last_errno();
  if (dos_close(h) != 0) ok = false;
  if (!ok) {
    *error = "cannot write the night file " + dos_path + ": " +
             (err ? dos_refusal_text(err) : std::string("the disk is full"));
    return false;
  }
  return true;
}

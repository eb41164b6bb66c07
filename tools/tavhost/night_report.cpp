// `tavhost report`: reads the night files back and makes the text summary
// and the page.
#include "tools/tavhost/night_report.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/dos/dos.h"
#include "platform/win/clock.h"
#include "tools/tavhost/night.h"

using Json = nlohmann::json;

namespace {

// Past REPORT_PROBLEMS_MAX the texts are dropped and just counted, so a badly damaged file cannot
// fill the report; both outputs end their list with that count.
void problem(NightReport* r, const std::string& text) {
  if (static_cast<int>(r->problems.size()) < REPORT_PROBLEMS_MAX)
    r->problems.push_back(text);
  else
    r->problemsMore++;
}

// Members of the wrong type read as missing.
std::string text_of(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t int_of(const Json& j, const char* key, int64_t absent) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return absent;
  double v = it->get<double>();
  // The bounds are tested on the double before the cast, since casting a value that int64_t cannot
  // hold is undefined. A fraction is cut, 12.9 to 12, and a value out of bounds reads as absent
  // rather than being clamped.
  if (!std::isfinite(v) || v < -1e15 || v > 1e15) return absent;
  return static_cast<int64_t>(v);
}

int small_of(const Json& j, const char* key, int absent) {
  int64_t v = int_of(j, key, absent);
  // A value too large for the int fields gives absent, the same as a missing one. A null exit
  // status therefore reads as the -1 that task_of passes.
  return v < -1000000000 || v > 1000000000 ? absent : static_cast<int>(v);
}

double number_of(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  return std::isfinite(v) ? v : 0;
}

// "sent" / "received": {"bytes": N, "files": [{"name", "bytes"}]}.
void files_of(const Json& j, const char* key, int64_t* bytes, std::vector<ReportFile>* files,
              int* more) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return;
  *bytes = std::max<int64_t>(0, int_of(*it, "bytes", 0));
  auto list = it->find("files");
  if (list == it->end() || !list->is_array()) return;
  // The byte total came from the record itself, not from this list, so it stays complete when the
  // list is cut at REPORT_FILES_MAX. Files past the limit are counted in more, and entries that
  // are not objects are passed over.
  for (const Json& f : *list) {
    if (!f.is_object()) continue;
    if (static_cast<int>(files->size()) >= REPORT_FILES_MAX) {
      (*more)++;
      continue;
    }
    files->push_back({text_of(f, "name"), std::max<int64_t>(0, int_of(f, "bytes", 0))});
  }
}

ReportTask task_of(const Json& j) {
  ReportTask t;
  t.index = small_of(j, "index", 0);
  t.id = small_of(j, "task", 0);
  t.program = text_of(j, "program");
  t.node = text_of(j, "node");
  t.dir = text_of(j, "dir");
  t.network = text_of(j, "network");
  t.mailbox = text_of(j, "mailbox");
  t.start = text_of(j, "start");
  t.end = text_of(j, "end");
  t.seconds = number_of(j, "seconds");
  t.outcome = text_of(j, "outcome");
  // An empty outcome would match nothing later on; "unknown" has a rank of its own and counts as a
  // failure in is_failure.
  if (t.outcome.empty()) t.outcome = "unknown";
  t.exit = small_of(j, "exit", -1);
  t.message = small_of(j, "message", 0);
  t.reason = text_of(j, "reason");
  t.dials = small_of(j, "dials", 0);
  t.retries = small_of(j, "retries", 0);
  files_of(j, "sent", &t.sentBytes, &t.sent, &t.sentMore);
  files_of(j, "received", &t.receivedBytes, &t.received, &t.receivedMore);
  auto u = j.find("update");
  // night_task_json writes null for a task without update facts. Null is no object, so update is
  // then left as it was and no kit is shown.
  if (u != j.end() && u->is_object()) {
    t.update = true;
    t.kit = text_of(*u, "kit");
    t.nodesAdded = small_of(*u, "nodes_added", 0);
    t.nodesChanged = small_of(*u, "nodes_changed", 0);
    t.nodesDeleted = small_of(*u, "nodes_deleted", 0);
    t.filesInstalled = small_of(*u, "files_installed", 0);
    t.filesPassedOver = small_of(*u, "files_passed_over", 0);
  }
  auto jcl = j.find("jcl");
  if (jcl != j.end() && jcl->is_object()) t.statements = small_of(*jcl, "statements", -1);
  return t;
}

// The nights being gathered: the last `keep` by first appearance.
struct Gather {
  // Borrowed from the caller; the nights are changed in place.
  NightReport* r;
  // Must be at least 1, because night_for takes the front night away when the list is full.
  // night_report_read_file clamps it.
  int keep;
  std::set<std::string> dropped;  // runs already let go as older than the kept ones
};

// Finds the night of a run or adds it at the end. The pointer is good until the next call, which
// may add or erase nights and so move them. Null means that the run was let go earlier.
ReportNight* night_for(Gather& g, const std::string& run, const std::string& words) {
  for (ReportNight& n : g.r->nights)
    if (n.run == run) return &n;
  // Without this a late line of a dropped run would come back as the newest night and push out one
  // that should stay.
  if (g.dropped.count(run)) return nullptr;
  // With keep 2 and the nights A and B held, the first line of run C erases A and remembers its
  // id; B and C remain. This relies on the lines coming oldest first.
  if (static_cast<int>(g.r->nights.size()) >= g.keep) {
    g.dropped.insert(g.r->nights.front().run);
    g.r->nights.erase(g.r->nights.begin());
  }
  ReportNight n;
  n.run = run;
  n.night = words;
  // The run id begins with the start time, ahead of the '/', so a night without a run object has a
  // start to show too. An id without '/' is taken whole.
  n.start = run.substr(0, run.find('/'));
  g.r->nights.push_back(n);
  return &g.r->nights.back();
}

void take_line(Gather& g, const std::string& line, const std::string& where) {
  // Blank lines are skipped without a problem, also when they end in CR LF.
  if (line.empty() || line == "\r") return;
  // With false as the third argument the parser throws nothing: bad text gives a discarded value,
  // which the next test catches.
  Json j = Json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    problem(g.r, where + ": not a JSON object");
    return;
  }
  auto schema = j.find("schema");
  if (schema == j.end()) {
    problem(g.r, where + ": no schema");
    return;
  }
  // The schema must be an integer: "1" as a string and 1.0 are refused. It is checked before the
  // other members are read, since another schema may give them other meanings.
  if (!schema->is_number_integer() || schema->get<int64_t>() != NIGHT_SCHEMA) {
    problem(g.r, where + ": schema " + schema->dump() + " is not known (this tavhost reads " +
                     std::to_string(NIGHT_SCHEMA) + ")");
    return;
  }
  std::string type = text_of(j, "type"), run = text_of(j, "run");
  if (run.empty()) {
    problem(g.r, where + ": no run id");
    return;
  }
  // The type is tested before night_for is called, so a line of an unknown type can neither open a
  // night nor push an old one out.
  if (type != "task" && type != "run") {
    problem(g.r, where + ": type " + j.value("type", Json()).dump() + " is not known");
    return;
  }
  ReportNight* n = night_for(g, run, text_of(j, "night"));
  // A line of a night older than those kept is left out by choice, so it is not listed as a
  // problem.
  if (!n) return;
  if (type == "task") {
    // Tasks past the limit are counted but not parsed, and they do not enter the byte and outcome
    // totals.
    if (static_cast<int>(n->tasks.size()) >= REPORT_TASKS_MAX)
      n->tasksMore++;
    else
      n->tasks.push_back(task_of(j));
    return;
  }
  // What follows is the run object, which night_append adds after the tasks. Its arrival marks the
  // night as closed; without it night_end_text says that the run was killed or still goes on.
  n->closed = true;
  // The start from the run id stays when the object has none.
  if (!text_of(j, "start").empty()) n->start = text_of(j, "start");
  n->end = text_of(j, "end");
  n->seconds = number_of(j, "seconds");
  n->exit = small_of(j, "exit", -1);
  n->signal = small_of(j, "signal", 0);
  n->tasksWritten = small_of(j, "tasks", 0);
}

std::string plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Failures first, then what went partly, then the rest.
int outcome_rank(const std::string& o) {
  static const char* const order[] = {"failed",  "killed", "stopped", "partial",
                                      "unknown", "quiet",  "ok"};
  for (int i = 0; i < 7; i++)
    if (o == order[i]) return i;
  // A word not in the list sorts with "unknown", between "partial" and "quiet".
  return 4;
}

bool is_failure(const std::string& o) {
  // Ranks 0 to 2 are failed, killed and stopped. "unknown" is named on its own because it shares
  // rank 4 with unlisted words, and those do not count as failures.
  return outcome_rank(o) <= 2 || o == "unknown";
}

// The pointers lead into n.tasks, so the night must outlive the result and stay unchanged while it
// is used.
std::vector<const ReportTask*> failures_first(const ReportNight& n) {
  std::vector<const ReportTask*> out;
  for (const ReportTask& t : n.tasks) out.push_back(&t);
  // A stable sort keeps tasks of equal rank in the order of the night file.
  std::stable_sort(out.begin(), out.end(), [](const ReportTask* a, const ReportTask* b) {
    return outcome_rank(a->outcome) < outcome_rank(b->outcome);
  });
  return out;
}

std::string node_of(const ReportTask& t) {
  // A task without a node gets a label such as "task 3 (corvo)", so its bytes do not run together
  // with those of other tasks without one.
  return t.node.empty() ? "task " + std::to_string(t.id) + " (" + t.program + ")" : t.node;
}

std::string seconds_text(double s) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f s", s);
  return buf;
}

std::string pad(std::string s, size_t width) {
  // Longer text is left whole, so a long name shifts its row instead of losing letters.
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// What a night's end says: its exit status, or that no run object came.
std::string night_end_text(const ReportNight& n) {
  if (!n.closed) return "no closing record: the run was killed, or is still running";
  std::string s = "ended " + n.end + ", exit status " + std::to_string(n.exit);
  if (n.signal) s += " (signal " + std::to_string(n.signal) + ")";
  // The run object says how many tasks were written. If it says 5 and 4 were found, the text adds
  // "5 tasks were written, 4 read". tasksMore is counted in, so the limit on kept tasks does not
  // look like a loss.
  if (n.tasksWritten != static_cast<int>(n.tasks.size()) + n.tasksMore)
    s += "; " + plural(n.tasksWritten, "task was", "tasks were") + " written, " +
         std::to_string(n.tasks.size() + static_cast<size_t>(n.tasksMore)) + " read";
  return s;
}

struct Totals {
  std::map<std::string, int> outcomes;
  int64_t inBytes = 0, outBytes = 0, inFiles = 0, outFiles = 0;
  int tasks = 0;
};

Totals totals_of(const ReportNight& n) {
  Totals t;
  for (const ReportTask& k : n.tasks) {
    t.outcomes[k.outcome]++;
    t.inBytes += k.receivedBytes;
    t.outBytes += k.sentBytes;
    // Files past the limit are added back, so the count covers them as well: 100 kept and 20 more
    // give 120.
    t.inFiles += static_cast<int64_t>(k.received.size()) + k.receivedMore;
    t.outFiles += static_cast<int64_t>(k.sent.size()) + k.sentMore;
    t.tasks++;
  }
  return t;
}

std::string outcome_word(const std::string& o) {
  if (o == "partial") return "partly installed";
  return o;
}

std::string totals_text(const Totals& t) {
  std::string s = plural(t.tasks, "task", "tasks");
  std::vector<std::pair<int, std::string>> parts;
  // Pairs of rank and word sort by rank first and then by word, which gives a text such as "3
  // tasks: 1 failed, 2 ok". The map alone would sort by the alphabet.
  for (const auto& [o, count] : t.outcomes) parts.push_back({outcome_rank(o), o});
  std::sort(parts.begin(), parts.end());
  for (size_t i = 0; i < parts.size(); i++)
    s += std::string(i ? ", " : ": ") + std::to_string(t.outcomes.at(parts[i].second)) + " " +
         outcome_word(parts[i].second);
  s += "; received " + plural(t.inFiles, "file", "files") + ", " +
       plural(t.inBytes, "byte", "bytes") + "; sent " + plural(t.outFiles, "file", "files") + ", " +
       plural(t.outBytes, "byte", "bytes");
  return s;
}

// "message 573: host key of ... is not the one in ..."; empty for a task
// that went well.
std::string reason_text(const ReportTask& t) {
  if (t.outcome == "ok") return "";
  std::string s = t.message ? "message " + std::to_string(t.message) : "";
  if (!t.reason.empty()) s += (s.empty() ? "" : ": ") + t.reason;
  return s;
}

// Each part begins with "; " so that it can be added straight to a line of the text report. The
// page cuts those two characters off, so the lead must stay the same for both parts.
std::string task_detail(const ReportTask& t) {
  std::string s;
  if (t.update)
    s += "; kit " + (t.kit.empty() ? std::string("?") : t.kit) + ": nodes +" +
         std::to_string(t.nodesAdded) + " ~" + std::to_string(t.nodesChanged) + " -" +
         std::to_string(t.nodesDeleted) + ", files installed " + std::to_string(t.filesInstalled) +
         ", passed over " + std::to_string(t.filesPassedOver);
  if (t.statements >= 0) s += "; " + plural(t.statements, "statement", "statements");
  return s;
}

}  // namespace

bool night_report_read_file(const std::string& linux_path, const std::string& display, int keep,
                            NightReport* r) {
  // O_NOFOLLOW refuses a link as the last part of the path. O_NONBLOCK keeps the open from waiting
  // for a writer when the name is a FIFO; fstat then turns such a file away.
  int fd = open(linux_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // A missing file is no error. It is not put into filesRead, which is how host_report_main
  // notices that there was nothing to read.
  if (fd < 0 && errno == ENOENT) return true;
  if (fd < 0) {
    problem(r, display + ": cannot be read: " + strerror(errno));
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    problem(r, display + ": cannot be read: not a regular file");
    close(fd);
    return false;
  }
  // The flag was needed for the open alone; the reads below are to wait as usual.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  r->filesRead.push_back(display);
  Gather g{r, std::clamp(keep, 1, REPORT_NIGHTS_MAX), {}};
  std::string line;
  bool overlong = false;
  long number = 1;
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      problem(r, display + ":" + std::to_string(number) + ": cannot be read: " + strerror(errno));
      ok = false;
      break;
    }
    if (got == 0) break;
    // A line may run over from one buffer to the next, so line and overlong live outside the read
    // loop and are reset at each line end.
    for (ssize_t i = 0; i < got; i++) {
      char c = buf[i];
      if (c == '\n') {
        // Names the line that ends here, then moves on to the next number. Overlong and blank
        // lines count as well, so the numbers match those of an editor.
        std::string where = display + ":" + std::to_string(number++);
        if (overlong)
          problem(r,
                  where + ": longer than " + std::to_string(REPORT_LINE_MAX) + " bytes, not read");
        else
          take_line(g, line, where);
        line.clear();
        overlong = false;
      } else if (!overlong) {
        // A line of exactly REPORT_LINE_MAX bytes is still read. One byte more drops what was
        // gathered, and the rest is passed over up to the line end, so memory stays bounded.
        if (line.size() >= REPORT_LINE_MAX) {
          overlong = true;
          line.clear();
        } else {
          line += c;
        }
      }
    }
  }
  close(fd);
  // night_append writes the line end together with the line, so text left over here is an
  // unfinished record. After a read error the problem is listed already and this one is left out.
  if (ok && (overlong || !line.empty()))
    problem(r, display + ":" + std::to_string(number) +
                   ": cut short (the night was ended while the line was written), not read");
  return ok;
}

void night_report_read_all(const std::string& night_linux, const std::string& display, int keep,
                           NightReport* r) {
  // NAME.JSL.1 (plain), NAME.JSL.2.gz, ...: the rotated files, by number.
  std::string dir = ".", base = night_linux;
  size_t slash = night_linux.rfind('/');
  if (slash != std::string::npos) {
    // A slash at position 0 means the root directory, where the part before it would be empty.
    dir = slash ? night_linux.substr(0, slash) : "/";
    base = night_linux.substr(slash + 1);
  }
  // Sorted from the highest number down, because the highest is the oldest file. With .3, .2.gz
  // and .1 present, .3 is read, .2.gz is noted as skipped, .1 is read, and the file still being
  // written comes last. night_for needs this order to drop the oldest nights.
  std::map<long, std::pair<std::string, bool>, std::greater<>> rotated;  // number: name, compressed
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      // The name must be the base, a dot and at least one character more, which leaves out the
      // night file itself and its neighbours.
      if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 ||
          name[base.size()] != '.')
        continue;
      std::string rest = name.substr(base.size() + 1);
      bool gz = rest.size() > 3 && rest.compare(rest.size() - 3, 3, ".gz") == 0;
      if (gz) rest.resize(rest.size() - 3);
      // Only digits may remain, six at most, so strtol below cannot overflow; a name such as
      // TAVHOST.JSL.old is passed over.
      if (rest.empty() || rest.size() > 6 ||
          rest.find_first_not_of("0123456789") != std::string::npos)
        continue;
      rotated[strtol(rest.c_str(), nullptr, 10)] = {name, gz};
    }
    closedir(d);
  }
  // display must end in a file name as long as base. Cutting that off C:\TAV\TAVHOST.JSL leaves
  // C:\TAV\, to which the rotated names are added for messages.
  std::string shown_dir = display.substr(0, display.size() - base.size());
  for (const auto& [number, file] : rotated) {
    if (file.second) {
      r->filesSkipped.push_back(shown_dir + file.first);
      continue;
    }
    night_report_read_file(dir + "/" + file.first, shown_dir + file.first, keep, r);
  }
  night_report_read_file(night_linux, display, keep, r);
}

// Writes the nights oldest first, each with its end, its tasks with the failures on top and a
// total, and then what was not read.
std::string night_report_text(const NightReport& r) {
  std::string s;
  for (const ReportNight& n : r.nights) {
    s += "night " + n.start + " (" + (n.night.empty() ? "?" : n.night) + "; run " + n.run +
         "): " + night_end_text(n) + "\n";
    for (const ReportTask* t : failures_first(n)) {
      // Failures and the kit installed in part in capitals: what to look at.
      std::string mark = t->outcome == "partial" ? "PARTIAL" : "";
      if (is_failure(t->outcome))
        for (char ch : t->outcome)
          mark += static_cast<char>(toupper(static_cast<unsigned char>(ch)));
      // Failures show their outcome in capitals, such as FAILED or UNKNOWN, and "partial" shows as
      // PARTIAL; the others keep their small letters.
      std::string head = mark.empty() ? t->outcome : mark;
      s += "  " + pad(head, 8) + " task " + pad(std::to_string(t->id), 3) + " " +
           pad(t->program, 8) + " " + pad(t->node.empty() ? "-" : t->node, 12) + " in " +
           std::to_string(t->receivedBytes) + " B, out " + std::to_string(t->sentBytes) + " B, " +
           plural(t->dials, "dial", "dials") + ", " + plural(t->retries, "retry", "retries") +
           ", " + seconds_text(t->seconds);
      std::string reason = reason_text(*t);
      if (!reason.empty()) s += ": " + reason;
      s += task_detail(*t) + "\n";
    }
    if (n.tasksMore) s += "  (and " + plural(n.tasksMore, "task", "tasks") + " more, not shown)\n";
    s += "  total: " + totals_text(totals_of(n)) + "\n";
  }
  if (r.nights.empty()) s += "no night in the night files\n";
  // With a single night this line would repeat the total just above it.
  if (r.nights.size() > 1) {
    Totals all;
    for (const ReportNight& n : r.nights) {
      // The sums are added up night by night and the outcome counts merged by word, so that
      // totals_text can serve both levels.
      Totals t = totals_of(n);
      for (const auto& [o, c] : t.outcomes) all.outcomes[o] += c;
      all.inBytes += t.inBytes;
      all.outBytes += t.outBytes;
      all.inFiles += t.inFiles;
      all.outFiles += t.outFiles;
      all.tasks += t.tasks;
    }
    s += "total of " + plural(static_cast<int64_t>(r.nights.size()), "night", "nights") + ": " +
         totals_text(all) + "\n";
  }
  for (const std::string& p : r.problems) s += "not read: " + p + "\n";
  if (r.problemsMore) s += "not read: and " + std::to_string(r.problemsMore) + " more lines\n";
  for (const std::string& f : r.filesSkipped)
    s += "not read: " + f + ": compressed (older nights)\n";
  return s;
}

// Both kinds of quote are replaced too, so the result can stand in a quoted attribute such as
// data-run as well as in text. Call it once per text: a second pass would turn "&amp;" into
// "&amp;amp;".
std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Control characters other than tab and line ends are not shown.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
          out += "&#xFFFD;";
        else
          out += c;
    }
  }
  return out;
}

namespace {

// Goes into the page's own style element, so the page needs no second file. The class names are
// given out in night_report_html and its helpers; rename them in both places.
const char page_style[] =
    "body{font-family:sans-serif;margin:1.5em;color:#222;background:#fff}"
    "h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.5em}"
    "table{border-collapse:collapse;width:100%}"
    "th,td{border:1px solid #ccc;padding:.25em .5em;text-align:left;vertical-align:top}"
    "th{background:#eee}td.n{text-align:right;white-space:nowrap}"
    "tr.night td{background:#dde4ee;font-weight:bold}"
    "tr.ok td.outcome{background:#d8f0d8}tr.quiet td.outcome{background:#eef5ee}"
    "tr.failed td,tr.killed td{background:#fbe3e3}tr.failed td.outcome,tr.killed td.outcome"
    "{background:#e05050;color:#fff;font-weight:bold}"
    "tr.stopped td.outcome{background:#ccc}"
    "tr.partial td{background:#fff1d6}tr.partial td.outcome{background:#f0a030;font-weight:bold}"
    "tbody.unclosed tr.night td{background:#f3c4c4}"
    "ul.files{margin:0;padding-left:1.2em;font-size:.9em}"
    ".problems li{color:#a00}svg{vertical-align:middle}";

// text goes in as markup, which lets cells hold lists and drawings. Whatever came from a night
// file must pass through html_escape before the call.
std::string td(const std::string& cls, const std::string& text) {
  return "<td" + (cls.empty() ? std::string() : " class=\"" + cls + "\"") + ">" + text + "</td>";
}

// what serves as both the class and the word before each name, so it must be plain text that needs
// no escaping. A task without files gives no list at all.
std::string file_list(const char* what, const std::vector<ReportFile>& files, int more) {
  if (files.empty() && !more) return "";
  std::string s = "<ul class=\"files " + std::string(what) + "\">";
  for (const ReportFile& f : files)
    s += "<li>" + std::string(what) + " <span class=\"file\">" + html_escape(f.name) + "</span> " +
         std::to_string(f.bytes) + " B</li>";
  if (more) s += "<li>and " + std::to_string(more) + " more</li>";
  return s + "</ul>";
}

// A bar per night (oldest left) of one node's bytes in and out.
std::string sparkline(const std::vector<int64_t>& bytes, const std::vector<std::string>& nights) {
  // Starting at 1 keeps the division below from dividing by zero when no night moved a byte.
  int64_t top = 1;
  for (int64_t b : bytes) top = std::max(top, b);
  const int w = 18, h = 28;
  std::string s = "<svg class=\"spark\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                  std::to_string(w * static_cast<int>(bytes.size())) + "\" height=\"" +
                  std::to_string(h) + "\" role=\"img\">";
  for (size_t i = 0; i < bytes.size(); i++) {
    // Heights are relative to the node's own largest night: with a top of 1000, 500 bytes give 14
    // of 28 pixels. 10 bytes would give 0 and are raised to 1, so that a small night differs from
    // an empty one.
    int bar = bytes[i] ? std::max(1, static_cast<int>(static_cast<double>(bytes[i]) * h / top)) : 0;
    // Each night has a slot 18 wide with a bar of 16 in it, so bars start at 1, 19, 37 and so on.
    // SVG counts y downward, hence h - bar. nights must be as long as bytes and in the same order.
    s += "<rect x=\"" + std::to_string(static_cast<int>(i) * w + 1) + "\" y=\"" +
         std::to_string(h - bar) + "\" width=\"" + std::to_string(w - 2) + "\" height=\"" +
         std::to_string(bar) + "\" fill=\"#4a7ab5\"><title>" + html_escape(nights[i]) + ": " +
         std::to_string(bytes[i]) + " bytes</title></rect>";
  }
  s += "<rect x=\"0\" y=\"" + std::to_string(h - 1) + "\" width=\"" +
       std::to_string(w * static_cast<int>(bytes.size())) + "\" height=\"1\" fill=\"#999\"/>";
  return s + "</svg>";
}

}  // namespace

std::string night_report_html(const NightReport& r, time_t now) {
  std::string s =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>TAV II nights</title><style>";
  s += page_style;
  s += "</style></head><body>\n<h1>TAV II nights</h1>\n<p>Made " +
       html_escape(night_iso_time(now)) + " from " +
       plural(static_cast<int64_t>(r.filesRead.size()), "night file", "night files");
  for (size_t i = 0; i < r.filesRead.size(); i++)
    s += std::string(i ? ", " : ": ") + html_escape(r.filesRead[i]);
  s += "; the last " + plural(static_cast<int64_t>(r.nights.size()), "night", "nights") +
       ", newest first.</p>\n";

  // Bytes per node over the nights.
  std::vector<std::string> order;
  // The map finds a node's row by its label; order beside it keeps the nodes as they were first
  // met, which the map would lose to sorting.
  std::map<std::string, std::vector<int64_t>> per_node;
  std::vector<std::string> labels;
  for (const ReportNight& n : r.nights) labels.push_back(n.start);
  for (size_t i = 0; i < r.nights.size(); i++)
    for (const ReportTask& t : r.nights[i].tasks) {
      std::string node = node_of(t);
      auto& v = per_node[node];
      // An empty vector marks a node not met before. It is then given one place per night, at
      // least one inside this loop, so each node enters order once and nights without it stay 0.
      if (v.empty()) {
        v.assign(r.nights.size(), 0);
        order.push_back(node);
      }
      // Adds rather than sets, because a node may have several tasks in one night.
      v[i] += t.receivedBytes + t.sentBytes;
    }
  if (!order.empty()) {
    s += "<h2>Bytes per node</h2>\n<table id=\"nodes\"><tr><th>Node</th><th>Bytes in and out "
         "per night (oldest left)</th><th>Total</th></tr>\n";
    for (const std::string& node : order) {
      int64_t sum = 0;
      for (int64_t b : per_node[node]) sum += b;
      s += "<tr class=\"node\">" + td("", html_escape(node)) +
           td("", sparkline(per_node[node], labels)) + td("n", std::to_string(sum)) + "</tr>\n";
    }
    s += "</table>\n";
  }

  s += "<h2>Nights</h2>\n<table id=\"nights\"><tr><th>Outcome</th><th>Task</th><th>Node</th>"
       "<th>Network</th><th>In</th><th>Out</th><th>Dials</th><th>Retries</th><th>Time</th>"
       "<th>Reason and files</th></tr>\n";
  // Nights are held oldest first; the page lists the newest at the top, while the bars above run
  // from old to new.
  for (auto it = r.nights.rbegin(); it != r.nights.rend(); ++it) {
    const ReportNight& n = *it;
    Totals tot = totals_of(n);
    int failed = 0, partial = 0;
    for (const ReportTask& t : n.tasks) {
      failed += is_failure(t.outcome);
      partial += t.outcome == "partial";
    }
    std::string cls = "night";
    if (!n.closed) cls += " unclosed";
    if (failed) cls += " has-failed";
    // The mark of the night goes by its worst finding: a failure or a missing run object gives the
    // cross, else a partial outcome the half circle, else the check mark.
    s += "<tbody class=\"" + cls + "\" data-run=\"" + html_escape(n.run) +
         "\">\n<tr class=\"night\">" + "<td colspan=\"10\">" +
         (failed || !n.closed ? "&#x2716; "
          : partial           ? "&#x25D0; "
                              : "&#x2714; ") +
         "Night " + html_escape(n.start) + " &mdash; " + html_escape(n.night) + " &mdash; " +
         html_escape(night_end_text(n)) + " &mdash; " + html_escape(totals_text(tot)) +
         "</td></tr>\n";
    for (const ReportTask* t : failures_first(n)) {
      std::string o = t->outcome;
      // Failures other than "killed" share the row class "failed"; the remaining outcomes use
      // their own word. data-outcome on the row keeps the outcome as it was read.
      std::string row = is_failure(o) ? "failed" : o;
      if (o == "killed") row = "killed";
      std::string mark = is_failure(o)    ? "&#x2716; FAILED"
                         : o == "partial" ? "&#x25D0; PARTLY INSTALLED"
                         : o == "ok"      ? "&#x2714; ok"
                                          : html_escape(o);
      // Replaces the FAILED that the choice above gave these two; an "unknown" outcome keeps it.
      if (o == "killed" || o == "stopped")
        mark = "&#x2716; " + html_escape(o == "killed" ? "KILLED" : "STOPPED");
      std::string network = t->network;
      // Network and mailbox read "CORVO00100, mailbox ABC"; a mailbox without a network stands
      // alone, without the label.
      if (!t->mailbox.empty()) network += (network.empty() ? "" : ", mailbox ") + t->mailbox;
      std::string cell = "<span class=\"reason\">" + html_escape(reason_text(*t)) + "</span>";
      std::string detail = task_detail(*t);
      // Takes off the "; " that task_detail puts first; the text is at least that long when it is
      // not empty.
      if (!detail.empty()) cell += "<div>" + html_escape(detail.substr(2)) + "</div>";
      cell += file_list("received", t->received, t->receivedMore) +
              file_list("sent", t->sent, t->sentMore);
      s += "<tr class=\"task " + html_escape(row) + "\" data-outcome=\"" + html_escape(o) + "\">" +
           td("outcome", mark) + td("", std::to_string(t->id) + " " + html_escape(t->program)) +
           td("", (t->node.empty() ? "&mdash;" : html_escape(t->node)) +
                      (t->dir.empty() ? "" : "<br><small>" + html_escape(t->dir) + "</small>")) +
           td("", html_escape(network)) + td("n", std::to_string(t->receivedBytes)) +
           td("n", std::to_string(t->sentBytes)) + td("n", std::to_string(t->dials)) +
           td("n", std::to_string(t->retries)) + td("n", html_escape(seconds_text(t->seconds))) +
           td("", cell) + "</tr>\n";
    }
    if (n.tasksMore)
      s += "<tr><td colspan=\"10\">and " + plural(n.tasksMore, "task", "tasks") +
           " more, not shown</td></tr>\n";
    s += "</tbody>\n";
  }
  s += "</table>\n";
  if (r.nights.empty()) s += "<p id=\"empty\">No night in the night files.</p>\n";
  if (!r.problems.empty() || !r.filesSkipped.empty()) {
    s += "<h2>Not read</h2>\n<ul class=\"problems\">\n";
    for (const std::string& p : r.problems) s += "<li>" + html_escape(p) + "</li>\n";
    if (r.problemsMore) s += "<li>and " + std::to_string(r.problemsMore) + " more lines</li>\n";
    for (const std::string& f : r.filesSkipped)
      s += "<li>" + html_escape(f) + ": compressed (older nights)</li>\n";
    s += "</ul>\n";
  }
  s += "</body></html>\n";
  return s;
}

namespace {

// Gives the exit status for wrong words, so that host_report_main can return the call directly.
int report_usage(const std::string& what) {
  fprintf(stderr,
          "tavhost: report: %s\nUsage: tavhost [--config FILE] report [--nights N] [--html "
          "FILE]\n",
          what.c_str());
  return 2;
}

// Writes text to path through a new file beside it, flushed, then renamed
// over path: a reader of path sees the old page or the new one, whole.
bool write_page(const std::string& path, const std::string& text, std::string* error) {
  // The new file lies in the same directory because rename cannot cross file systems. The process
  // id keeps two reports at once apart, and O_EXCL makes the open fail if the name exists already.
  std::string temp = path + ".tmp-" + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *error = temp + ": " + strerror(errno);
    return false;
  }
  size_t done = 0;
  // write may take part of the text, so the loop goes on from where it stopped and starts again
  // after a signal. An error or a write of nothing ends it with done short of the size, which
  // makes ok false.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that after a crash path does not name a page whose text had not
  // reached the disk.
  bool ok = done == text.size() && fsync(fd) == 0;
  // Kept at once, since close and unlink may change errno; the later steps replace it only when
  // they are the first to fail.
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    // The unfinished file is removed and the page at path, if there was one, stays as it was.
    unlink(temp.c_str());
    *error = path + ": " + strerror(saved);
  }
  return ok;
}

}  // namespace

// Returns 0 when the report was made, 1 when there was no night file, one could not be read or the
// page could not be written, and 2 for wrong words or a path on no drive.
int host_report_main(const HostConfig& config, const std::vector<std::string>& words) {
  int nights = 7;
  std::string html;
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    if (w == "--nights" || w == "--html") {
      if (i + 1 >= words.size()) return report_usage(w + " needs a value");
      const std::string& v = words[++i];
      if (w == "--html") {
        if (v.empty()) return report_usage("--html: an empty file name");
        html = v;
        continue;
      }
      char* end = nullptr;
      // strtol reports an overflow through errno and does not clear it on success, so an old value
      // would make a good number look bad.
      errno = 0;
      long n = strtol(v.c_str(), &end, 10);
      // An empty value is tested by itself because strtol leaves end at its closing zero, as after
      // a good number. "7x" fails on *end, and 0 fails on the range.
      if (v.empty() || *end || errno || n < 1 || n > REPORT_NIGHTS_MAX)
        return report_usage("--nights: " + v + " is not a number from 1 to " +
                            std::to_string(REPORT_NIGHTS_MAX));
      nights = static_cast<int>(n);
    } else {
      return report_usage("unknown word " + w);
    }
  }
  std::string dos_path = night_file_path(config.log), linux_path;
  if (dos_resolve(dos_path.c_str(), linux_path, true) != 0) {
    fprintf(stderr, "tavhost: report: the night file %s is on no drive of the drive map\n",
            dos_path.c_str());
    return 2;
  }
  NightReport r;
  night_report_read_all(linux_path, dos_path, nights, &r);
  int status = 0;
  // An empty list does not end the command: the text and, if asked for, the page are still made,
  // and the status tells the caller.
  if (r.filesRead.empty()) {
    fprintf(stderr, "tavhost: report: no night file %s (%s): no night has been run yet\n",
            dos_path.c_str(), linux_path.c_str());
    status = 1;
  }
  std::string text = night_report_text(r);
  // The text goes out before the page is tried, so it is not lost when the page cannot be written.
  fputs(text.c_str(), stdout);
  fflush(stdout);
  if (!html.empty()) {
    std::string error;
    if (!write_page(html, night_report_html(r, clock_time()), &error)) {
      fprintf(stderr, "tavhost: report: the page cannot be written: %s\n", error.c_str());
      return 1;
    }
    printf("tavhost: page written: %s\n", html.c_str());
  }
  // The status depends on the wording of the problems made in night_report_read_file, so ": cannot
  // be read" must stay in those texts. Lines that were cut short, too long or not understood are
  // listed but leave the status alone.
  for (const std::string& p : r.problems)
    if (p.find(": cannot be read") != std::string::npos) status = 1;
  return status;
}

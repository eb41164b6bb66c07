// Scenario parsing: INI text into a SimScenario (format in README.md).
#include "sim_scenario.h"

#include <ini.h>
#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "sim_network.h"

namespace {

// Turns INI text into a SimScenario in two passes. The INI parser hands each entry to on_entry,
// which tries it through apply on throwaway objects and, if it is accepted, stores it in
// ParseState. Once the whole text has passed, sim_parse_scenario applies the stored entries to the
// real scenario, common sections first and numbered attempts second. What an attempt inherits
// therefore does not depend on the order of sections, and a refused text leaves the caller's
// scenario untouched. sim_attempt later picks the plan for a dial number.
struct Entry {
  std::string section, key, value;
};

// Carried through the INI parser as its user pointer: the accepted entries in text order, and the
// message of the first refused one.
struct ParseState {
  std::vector<Entry> entries;
  std::string error;
};

bool is(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

bool parse_seconds(const std::string& v, int64_t* ms) {
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  // Writing !(d >= 0) also refuses NaN, which a plain d < 0 would let through. The upper limit
  // keeps the milliseconds well inside int64_t. "2.5" gives 2500.
  if (end == v.c_str() || *end != '\0' || !(d >= 0) || d > 1e9) return false;
  *ms = int64_t(std::llround(d * 1000));
  return true;
}

bool parse_count(const std::string& v, int64_t* n) {
  char* end = nullptr;
  long long x = std::strtoll(v.c_str(), &end, 10);
  if (end == v.c_str() || *end != '\0' || x < 0) return false;
  *n = x;
  return true;
}

bool parse_bool(const std::string& v, bool* b) {
  if (is(v, "yes") || is(v, "true") || v == "1") return *b = true, true;
  if (is(v, "no") || is(v, "false") || v == "0") return *b = false, true;
  return false;
}

// Reads "none", "online <seconds>", or "send|receive <index> [<bytes>]". "send 2 500" means the
// second send once 500 bytes have gone through; without the byte count it is 0. With `send_only`,
// the online and receive forms are refused. *p changes only on success.
bool parse_point(const std::string& v, SimPoint* p, bool send_only) {
  std::istringstream in(v);
  std::string side, a, b, extra;
  in >> side >> a >> b >> extra;
  SimPoint q;
  // Stores an empty point, which lets a [dial N] section cancel a drop or abort inherited from
  // [dial].
  if (is(side, "none") && a.empty()) return *p = q, true;
  if (!extra.empty() || a.empty()) return false;
  if (is(side, "online") && !send_only) {
    q.side = SIM_AT_ONLINE;
    if (!b.empty() || !parse_seconds(a, &q.ms)) return false;
    return *p = q, true;
  }
  if (is(side, "send"))
    q.side = SIM_AT_SEND;
  else if (is(side, "receive") && !send_only)
    q.side = SIM_AT_RECEIVE;
  else
    return false;
  int64_t index = 0;
  if (!parse_count(a, &index) || index < 1 || index > 1000000) return false;
  q.index = int(index);
  if (!b.empty() && !parse_count(b, &q.bytes)) return false;
  return *p = q, true;
}

bool parse_result(const std::string& v, SimDialResult* r) {
  static const struct {
    const char* name;
    SimDialResult result;
  } names[] = {{"answer", SIM_ANSWER}, {"noanswer", SIM_NOANSWER}, {"busy", SIM_BUSY},
               {"notone", SIM_NOTONE}, {"error", SIM_ERROR},       {"invalid", SIM_INVALID}};
  for (const auto& n : names) {
    if (is(v, n.name)) return *r = n.result, true;
  }
  return false;
}

// Section "dial N": the attempt number, or 0 for anything else.
int attempt_number(const std::string& section) {
  if (section.size() < 6 || strncasecmp(section.c_str(), "dial ", 5) != 0) return 0;
  int64_t n = 0;
  // A bad number such as "dial 0" or "dial x" gives -1, not 0, so that it is not mistaken for a
  // common section; on_entry then has it refused as an unknown section.
  if (!parse_count(section.substr(5), &n) || n < 1 || n > 1000000) return -1;
  return int(n);
}

std::string resolve_path(const std::string& base, const std::string& p) {
  // An empty base leaves the path as written, which is how on_entry checks entries without knowing
  // the directory.
  if (p.empty() || p[0] == '/' || base.empty()) return p;
  return (std::filesystem::path(base) / p).string();
}

// Applies one entry; returns an empty string or what is wrong with it.
std::string apply(const Entry& e, const std::string& base, SimScenario* sc, SimAttempt* at) {
  // `at` is the attempt that dial keys write to. The caller chooses it from the section name, and
  // null means the section is not a dial section, so it ends as unknown.
  const std::string& k = e.key;
  const std::string& v = e.value;
  bool ok = true;
  if (is(e.section, "line")) {
    if (is(k, "dial_time"))
      ok = parse_seconds(v, &sc->dial_ms);
    else if (is(k, "turnaround"))
      ok = parse_seconds(v, &sc->turnaround_ms);
    else if (is(k, "send_rate"))
      ok = parse_count(v, &sc->send_rate);
    else if (is(k, "receive_rate"))
      ok = parse_count(v, &sc->receive_rate);
    else if (is(k, "status_delay")) {
      int64_t ms = 0;
      // Written in whole milliseconds from 0 to 1000, unlike dial_time and turnaround, which are
      // in seconds.
      ok = parse_count(v, &ms) && ms <= 1000;
      sc->status_delay_ms = int(ms);
    } else
      return "unknown key " + k + " in [line]";
  } else if (is(e.section, "network")) {
    if (is(k, "network"))
      sc->network = v, ok = sim_network_named(v) != nullptr;
    else if (is(k, "mailboxes"))
      sc->mailboxes = resolve_path(base, v), ok = !v.empty();
    else if (is(k, "mailbox"))
      sc->mailbox = v;
    else if (is(k, "trace"))
      sc->trace = resolve_path(base, v), ok = !v.empty();
    else if (is(k, "deliver_after_data"))
      ok = parse_bool(v, &sc->deliver_after_data);
    else
      return "unknown key " + k + " in [network]";
  } else if (is(e.section, "sftp")) {
    std::string err = sim_sftp_setting(&sc->sftp, k, v, base);
    if (!err.empty()) return k + " in [sftp]: " + err;
  } else if (at) {
    if (is(k, "result"))
      ok = parse_result(v, &at->result);
    else if (is(k, "answer_after"))
      ok = parse_seconds(v, &at->answer_after_ms);
    else if (is(k, "drop"))
      ok = parse_point(v, &at->drop, false);
    else if (is(k, "abort"))
      ok = parse_point(v, &at->abort, false);
    else if (is(k, "error"))
      ok = parse_point(v, &at->error, true);
    else
      return "unknown key " + k + " in [" + e.section + "]";
  } else {
    return "unknown section [" + e.section + "]";
  }
  return ok ? "" : "bad value \"" + v + "\" for " + k;
}

// Called by the INI parser for each key; returning 0 marks the line as failed.
int on_entry(void* user, const char* section, const char* key, const char* value) {
  auto* st = static_cast<ParseState*>(user);
  Entry e{section, key, value ? value : ""};
  // Check the entry on scratch copies now, so that the error names its line.
  SimScenario scratch;
  SimAttempt at;
  bool dial = is(e.section, "dial") || attempt_number(e.section) > 0;
  std::string err = apply(e, "", &scratch, dial ? &at : nullptr);
  if (!err.empty()) {
    // The parser by default reads on after a refused entry, so later failures must not replace the
    // first message.
    if (st->error.empty()) st->error = err;
    return 0;
  }
  st->entries.push_back(std::move(e));
  return 1;
}

}  // namespace

bool sim_parse_scenario(const std::string& text, const std::string& base_dir, SimScenario* out,
                        std::string* error) {
  ParseState st;
  int line = ini_parse_string(text.c_str(), on_entry, &st);
  // A nonzero result is the number of the first failing line. The message is empty when the parser
  // itself could not read the line, and then the number stands alone.
  if (line != 0) {
    if (error) {
      *error = "scenario line " + std::to_string(line);
      if (!st.error.empty()) *error += ": " + st.error;
    }
    return false;
  }
  SimScenario sc;
  // Places the default directory under base_dir too; a mailboxes key replaces it in the loop
  // below.
  if (!base_dir.empty()) sc.mailboxes = resolve_path(base_dir, sc.mailboxes);
  // [line], [network] and [dial] first; every [dial N] starts from [dial].
  for (const Entry& e : st.entries) {
    // The result of apply can be ignored, since on_entry accepted the same entry.
    if (attempt_number(e.section) == 0) apply(e, base_dir, &sc, &sc.dial);
  }
  for (const Entry& e : st.entries) {
    int n = attempt_number(e.section);
    if (n <= 0) continue;
    auto it = sc.attempts.find(n);
    // The first key of a [dial N] copies the finished [dial]; later keys change that copy. With
    // answer_after = 5 in [dial] and result = busy in [dial 2], attempt 2 is busy and keeps 5000
    // ms, even if [dial] comes last in the text.
    if (it == sc.attempts.end()) it = sc.attempts.emplace(n, sc.dial).first;
    apply(e, base_dir, &sc, &it->second);
  }
  *out = sc;
  return true;
}

bool sim_load_scenario(const std::string& path, SimScenario* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read scenario " + path;
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string base = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent directory, so "." stands in for it.
  if (!sim_parse_scenario(ss.str(), base.empty() ? "." : base, out, error)) {
    if (error) *error = path + ": " + *error;
    return false;
  }
  return true;
}

// The reference points into `sc` and is valid only while `sc` lives and its attempts are not
// replaced.
const SimAttempt& sim_attempt(const SimScenario& sc, int n) {
  auto it = sc.attempts.find(n);
  return it == sc.attempts.end() ? sc.dial : it->second;
}

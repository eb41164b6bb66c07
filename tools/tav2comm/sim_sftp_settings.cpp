// Reading the SFTP service's settings (see sim_sftp_settings.h).
#include "sim_sftp_settings.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace {

// Checks and stores the SFTP settings one key at a time. sim_sftp_setting is the single place that
// knows the keys; the scenario parser calls it for [sftp] entries, and sim_sftp_parse_lines calls
// it for plain "key = value" text. Both get an empty string for success or a short reason, to
// which they add the key. Because settings arrive singly, sim_sftp_settings_missing checks
// afterwards that the required ones are there.
bool is(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

std::string trim(const std::string& s) {
  // Stripping '\r' lets text with CR LF line ends parse like any other.
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::string local_path(const std::string& base, const std::string& p) {
  if (p.empty() || p[0] == '/' || base.empty()) return p;
  return (std::filesystem::path(base) / p).string();
}

// A whole number, with a K, M or G suffix (powers of 1024) when `units`;
// false for anything else or a value past 2^62.
bool whole_number(const std::string& v, bool units, int64_t* out) {
  size_t digits = std::min(v.find_first_not_of("0123456789"), v.size());
  // At most 18 digits keeps the number below 10^18, so strtoll cannot overflow.
  if (digits == 0 || digits > 18) return false;
  int64_t n = std::strtoll(v.substr(0, digits).c_str(), nullptr, 10);
  int shift = 0;
  if (digits < v.size()) {
    std::string unit = v.substr(digits);
    if (!units || unit.size() != 1) return false;
    char u = char(std::toupper((unsigned char)unit[0]));
    shift = u == 'K' ? 10 : u == 'M' ? 20 : u == 'G' ? 30 : -1;
    // The limit is tested before shifting, so the shift cannot overflow. For "4G" the shift is 30,
    // 4 is under 2^32, and the result is 4294967296.
    if (shift < 0 || n > (int64_t(1) << (62 - shift))) return false;
  }
  *out = n << shift;
  return true;
}

}  // namespace

// Each check comes before its assignment, so a refused value leaves *s as it was. Relative
// key_file and known_hosts paths are taken from `base_dir`.
std::string sim_sftp_setting(SimSftpSettings* s, const std::string& key, const std::string& value,
                             const std::string& base_dir) {
  const std::string& v = value;
  if (is(key, "server")) {
    if (v.empty() || v.find_first_of(" \t") != std::string::npos) return "not a host name";
    s->server = v;
  } else if (is(key, "port")) {
    char* end = nullptr;
    long p = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || p < 1 || p > 65535) return "not a number from 1 to 65535";
    s->port = int(p);
  } else if (is(key, "user")) {
    if (v.empty() || v.find_first_of(" \t:@") != std::string::npos) return "not a user name";
    s->user = v;
  } else if (is(key, "key_file")) {
    if (v.empty()) return "no file named";
    s->key_file = local_path(base_dir, v);
  } else if (is(key, "known_hosts")) {
    if (v.empty()) return "no file named";
    s->known_hosts = local_path(base_dir, v);
  } else if (is(key, "root")) {
    // Not joined to `base_dir`, unlike the file settings. Trailing slashes go, but a lone "/"
    // stays: "/data//" becomes "/data".
    s->root = v;
    while (s->root.size() > 1 && s->root.back() == '/') s->root.pop_back();
  } else if (is(key, "connect_timeout")) {
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    // !(d > 0) refuses zero, negative values and NaN together.
    if (v.empty() || *end != '\0' || !(d > 0) || d > 3600)
      return "not a number of seconds from above 0 to 3600";
    s->connect_timeout_ms = int64_t(std::llround(d * 1000));
    // A tiny value such as 0.0001 rounds to 0 ms; raising it to 1 keeps the timeout above zero, as
    // the check promised.
    if (s->connect_timeout_ms < 1) s->connect_timeout_ms = 1;
  } else if (is(key, "max_waiting_names")) {
    int64_t n = 0;
    if (!whole_number(v, false, &n) || n < 1) return "not a number of names from 1 up";
    s->max_waiting_names = n;
  } else if (is(key, "max_mail_bytes")) {
    int64_t n = 0;
    // Suffixes are allowed here but not for max_waiting_names: "10M" gives 10485760.
    if (!whole_number(v, true, &n) || n < 1)
      return "not a number of bytes from 1 up (with K, M or G for KiB, MiB or GiB)";
    s->max_mail_bytes = n;
  } else if (is(key, "accept_new_host_key")) {
    if (is(v, "yes") || is(v, "true") || v == "1")
      s->accept_new_host_key = true;
    else if (is(v, "no") || is(v, "false") || v == "0")
      s->accept_new_host_key = false;
    else
      return "not yes or no";
  } else {
    return "unknown key";
  }
  return "";
}

// Names the first required setting that is empty, or returns an empty string when all four are
// set. It does not look at whether the files exist.
std::string sim_sftp_settings_missing(const SimSftpSettings& s) {
  if (s.server.empty()) return "no server is set";
  if (s.user.empty()) return "no user is set";
  if (s.key_file.empty()) return "no key_file is set";
  if (s.known_hosts.empty()) return "no known_hosts file is set";
  return "";
}

// Stops at the first bad line, but settings from the lines before it stay in *s. The empty base
// directory leaves relative paths as written.
std::string sim_sftp_parse_lines(const std::string& text, SimSftpSettings* s) {
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); n++) {
    line = trim(line);
    // Blank and comment lines still count in `n`, so a message gives the line's true place in the
    // text. A ';' or '#' further along a line is part of the value.
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    // Splits at the first '=', so a value may itself contain one.
    size_t eq = line.find('=');
    if (eq == std::string::npos) return "line " + std::to_string(n) + ": not key = value";
    std::string key = trim(line.substr(0, eq));
    std::string err = sim_sftp_setting(s, key, trim(line.substr(eq + 1)), "");
    if (!err.empty()) return "line " + std::to_string(n) + ": " + key + ": " + err;
  }
  return "";
}

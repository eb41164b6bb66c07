// The SFTP store (see sim_store.h): the mailboxes are directories under
// SimSftpSettings::root on an SFTP server, reached with libssh. The dial
// connects, checks the server's key against the known-hosts file and signs
// on with the user's key; the session lasts until the line goes down.
//
// Every request to the server has a deadline, the settings' connect_timeout
// in real time: libssh waits without one while it sends or awaits an answer,
// so a timer signal shuts the connection's socket down when a request is
// still unanswered at its deadline; the call then fails, the connection
// counts as lost and the line drops. What the server sends is capped: a
// listing at max_waiting_names names, a waiting file at max_mail_bytes, and
// a waiting file is streamed to the node in pieces, never held whole.
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "dos.h"
#include "sim_store.h"

struct SimSftpConn {
  ssh_session ssh = nullptr;
  sftp_session sftp = nullptr;
  bool can_fsync = false;   // the server offers fsync@openssh.com
  bool timed_out = false;   // a request passed its deadline: the connection is gone
  int known_hosts_fd = -1;  // the checked known-hosts file, while the dial runs
};

namespace {

constexpr size_t CHUNK = 32768;  // bytes per read or write request
constexpr int READ_AHEAD = 16;   // read requests in flight while a file comes down
// The files a listing of the mailbox's own folders (filed/) may give.
constexpr size_t MAX_OWN_FILES = 1000000;

// ---- Deadlines ----------------------------------------------------------------

// The socket the armed deadline shuts down, and whether it did. Written by
// the signal handler, read after the call it interrupted.
volatile sig_atomic_t deadline_socket = -1;
volatile sig_atomic_t deadline_struck = 0;
timer_t deadline_timer;
bool deadline_ready = false;

void on_deadline(int) {
  int fd = deadline_socket;
  if (fd >= 0) {
    shutdown(fd, SHUT_RDWR);
    deadline_struck = 1;
  }
}

// The timer signal and its handler, made once per process; false when the
// system refuses them (requests then have no deadline but libssh's own).
bool deadline_setup() {
  if (deadline_ready) return true;
  struct sigaction sa {};
  sa.sa_handler = on_deadline;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGRTMIN, &sa, nullptr) != 0) return false;
  struct sigevent ev {};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = SIGRTMIN;
  if (timer_create(CLOCK_MONOTONIC, &ev, &deadline_timer) != 0) return false;
  deadline_ready = true;
  return true;
}

void deadline_set(int64_t ms) {
  struct itimerspec t {};
  t.it_value.tv_sec = time_t(ms / 1000);
  t.it_value.tv_nsec = long(ms % 1000) * 1000000L;
  timer_settime(deadline_timer, 0, &t, nullptr);
}

// One request, or a short run of them that must finish together: armed
// for connect_timeout from its start, disarmed at its end. A request that
// struck its deadline leaves the connection marked timed out.
struct Deadline {
  SimStore* s;
  explicit Deadline(SimStore* store) : s(store) {
    if (!s->conn || !s->conn->ssh || !deadline_setup()) return;
    int fd = ssh_get_fd(s->conn->ssh);
    if (fd < 0) return;
    deadline_struck = 0;
    deadline_socket = fd;
    deadline_set(s->sftp.connect_timeout_ms);
  }
  // Starts the deadline again: the next request of a run.
  void again() {
    if (deadline_socket >= 0) deadline_set(s->sftp.connect_timeout_ms);
  }
  ~Deadline() {
    if (deadline_socket < 0) return;
    deadline_set(0);
    deadline_socket = -1;
    if (deadline_struck && s->conn) s->conn->timed_out = true;
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
};

// Whether a request of the connection passed its deadline (the connection
// is then gone).
bool timed_out(const SimStore* s) {
  return s->conn && (s->conn->timed_out || deadline_struck);
}

int64_t real_ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

void close_known_hosts(SimSftpConn* c) {
  if (c->known_hosts_fd >= 0) close(c->known_hosts_fd);
  c->known_hosts_fd = -1;
}

void close_conn(SimStore* s) {
  SimSftpConn* c = s->conn;
  if (!c) return;
  close_known_hosts(c);
  if (c->sftp) sftp_free(c->sftp);
  if (c->ssh) {
    if (ssh_is_connected(c->ssh)) ssh_disconnect(c->ssh);
    ssh_free(c->ssh);
  }
  delete c;
  s->conn = nullptr;
}

// What went wrong with the last request, for the trace.
std::string sftp_why(SimStore* s) {
  if (!s->conn) return "the connection is closed";
  if (timed_out(s)) {
    char secs[32];
    snprintf(secs, sizeof secs, "%.3g", double(s->sftp.connect_timeout_ms) / 1000);
    return std::string("the server did not answer within connect_timeout = ") + secs +
           " s; the connection is given up";
  }
  if (!ssh_is_connected(s->conn->ssh)) return "the connection was lost";
  switch (sftp_get_error(s->conn->sftp)) {
    case SSH_FX_NO_SUCH_FILE:
      return "no such file";
    case SSH_FX_PERMISSION_DENIED:
      return "permission denied";
    case SSH_FX_CONNECTION_LOST:
    case SSH_FX_NO_CONNECTION:
      return "the connection was lost";
    default: {
      const char* e = ssh_get_error(s->conn->ssh);
      return e && *e ? e : "the server refused it";
    }
  }
}

// The private key file, by the secret-file rule (dos_open_secret_linux: no
// link, this user's, no access for group or others): its text in *text, or
// what is wrong with it. The text is read into room made beforehand, so
// that no copy of it is left behind in freed memory.
std::string read_key_file(const std::string& path, std::string* text) {
  std::string problem;
  int fd = dos_open_secret_linux(path.c_str(), DOS_SECRET_PRIVATE, false, &problem);
  if (fd < 0) return "the key file " + path + ": " + problem;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size > 65536) {
    close(fd);
    return "the key file " + path + " is too long for a key";
  }
  text->reserve(size_t(st.st_size) + 4096);
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) problem = std::string("cannot be read: ") + strerror(errno);
    if (n <= 0 || text->size() + size_t(n) > text->capacity()) break;
    text->append(buf, size_t(n));
  }
  explicit_bzero(buf, sizeof buf);
  close(fd);
  return problem.empty() ? "" : "the key file " + path + " " + problem;
}

// The server's key as its SHA-256 fingerprint, for the trace.
std::string server_fingerprint(ssh_session ssh) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(ssh, &key) != SSH_OK) return "?";
  unsigned char* hash = nullptr;
  size_t len = 0;
  std::string out = "?";
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) == SSH_OK) {
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    if (text) out = text;
    ssh_string_free_char(text);
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_key_free(key);
  return out;
}

// Checks the server's key against the known-hosts file: empty when known
// (or added on first use where allowed), else why it is refused.
std::string check_host_key(SimStore* s) {
  ssh_session ssh = s->conn->ssh;
  std::string where = s->sftp.server + " port " + std::to_string(s->sftp.port);
  switch (ssh_session_is_known_server(ssh)) {
    case SSH_KNOWN_HOSTS_OK:
      return "";
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return "host key check failed: the key of " + where + " (" + server_fingerprint(ssh) +
             ") is not the one in " + s->sftp.known_hosts + "; connection refused";
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
      if (s->sftp.accept_new_host_key) {
        if (ssh_session_update_known_hosts(ssh) != SSH_OK)
          return "the key of " + where + " cannot be added to " + s->sftp.known_hosts;
        return "";
      }
      return "host key check failed: " + where + " (" + server_fingerprint(ssh) + ") is not in " +
             s->sftp.known_hosts + "; connection refused";
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return "host key check failed: " + s->sftp.known_hosts + " cannot be read";
  }
}

SimStoreDial sftp_connect(SimStore* s, std::string* why) {
  close_conn(s);
  const SimSftpSettings& st = s->sftp;
  std::string missing = sim_sftp_settings_missing(st);
  if (!missing.empty()) {
    *why = "the SFTP service is not configured: " + missing;
    return SIM_STORE_ERROR;
  }
  // The key is read first: a key file open to others is refused before
  // anything goes to the server.
  std::string key_text;
  std::string problem = read_key_file(st.key_file, &key_text);
  ssh_key key = nullptr;
  if (problem.empty() &&
      ssh_pki_import_privkey_base64(key_text.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK)
    problem = "the key file " + st.key_file +
              " holds no private key that can be used without a passphrase";
  explicit_bzero(key_text.data(), key_text.size());
  if (!problem.empty()) {
    *why = problem;
    return SIM_STORE_ERROR;
  }

  s->conn = new SimSftpConn;
  deadline_struck = 0;
  // The known-hosts file by the secret-file rule as well (no link, this
  // user's, nobody else may write it), made owner-only when an unknown key
  // may be added to a missing one. The ssh library reads and adds to the
  // very file checked, through its descriptor.
  std::string known_hosts = st.known_hosts;
  int kh = dos_open_secret_linux(st.known_hosts.c_str(), DOS_SECRET_TRUSTED, st.accept_new_host_key,
                                 &problem);
  if (kh < 0 && problem != "there is no such file") {
    ssh_key_free(key);
    close_conn(s);
    *why = "the known-hosts file " + st.known_hosts + ": " + problem;
    return SIM_STORE_ERROR;
  }
  problem.clear();
  if (kh >= 0) {
    s->conn->known_hosts_fd = kh;
    known_hosts = "/proc/self/fd/" + std::to_string(kh);
  }
  ssh_session ssh = s->conn->ssh = ssh_new();
  int port = st.port;
  long secs = long(st.connect_timeout_ms / 1000), usecs = long(st.connect_timeout_ms % 1000) * 1000;
  bool no = false;
  int nodelay = 1;  // each request waits for its answer: no small packet may linger
  int verbosity = SSH_LOG_NOLOG;
  // Only the settings count: no ssh configuration file of this machine or
  // user, no keys from an agent or ~/.ssh, no system-wide known hosts.
  bool options_ok = ssh && ssh_options_set(ssh, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
                    ssh_options_set(ssh, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) == SSH_OK &&
                    ssh_options_set(ssh, SSH_OPTIONS_HOST, st.server.c_str()) == SSH_OK &&
                    ssh_options_set(ssh, SSH_OPTIONS_PORT, &port) == SSH_OK &&
                    ssh_options_set(ssh, SSH_OPTIONS_USER, st.user.c_str()) == SSH_OK &&
                    ssh_options_set(ssh, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str()) == SSH_OK &&
                    ssh_options_set(ssh, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
                    ssh_options_set(ssh, SSH_OPTIONS_NODELAY, &nodelay) == SSH_OK &&
                    ssh_options_set(ssh, SSH_OPTIONS_TIMEOUT, &secs) == SSH_OK &&
                    ssh_options_set(ssh, SSH_OPTIONS_TIMEOUT_USEC, &usecs) == SSH_OK;
  if (!options_ok) {
    ssh_key_free(key);
    close_conn(s);
    *why = "the SFTP settings are refused by the ssh library";
    return SIM_STORE_ERROR;
  }
  std::string where = st.server + " port " + std::to_string(st.port);
  if (ssh_connect(ssh) != SSH_OK) {
    *why = "no answer from " + where + ": " + ssh_get_error(ssh);
    ssh_key_free(key);
    close_conn(s);
    return SIM_STORE_NO_ANSWER;
  }
  problem = check_host_key(s);
  if (problem.empty()) {
    Deadline d(s);
    if (ssh_userauth_publickey(ssh, nullptr, key) != SSH_AUTH_SUCCESS)
      problem = "authentication failed: " + where + " does not accept the key of " + st.key_file +
                " for the user " + st.user;
  }
  ssh_key_free(key);
  if (problem.empty()) {
    Deadline d(s);
    s->conn->sftp = sftp_new(ssh);
    if (!s->conn->sftp || sftp_init(s->conn->sftp) != SSH_OK)
      problem = "the server " + where + " offers no SFTP service";
  }
  if (timed_out(s)) {
    // Connected, and then silent: as a server that never answered.
    *why = "no answer from " + where + ": " + sftp_why(s);
    close_conn(s);
    return SIM_STORE_NO_ANSWER;
  }
  if (!problem.empty()) {
    *why = problem;
    close_conn(s);
    return SIM_STORE_ERROR;
  }
  close_known_hosts(s->conn);
  s->conn->can_fsync = sftp_extension_supported(s->conn->sftp, "fsync@openssh.com", "1") != 0;
  *why = "signed on to " + where + " as " + st.user + "; server key " + server_fingerprint(ssh);
  return SIM_STORE_UP;
}

void sftp_disconnect(SimStore* s) {
  close_conn(s);
}

// Whether a name from the server is a plain name of its folder: one with a
// '/' would reach another folder, ".." the one above.
bool plain_name(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

// The names in remote directory `dir` (without "." and ".."), each with its
// size when `sizes` is given; at most `cap` entries of the listing are
// read (*capped then says the listing went on). False when it cannot be
// listed (a missing directory is listed as empty when missing_is_empty).
bool list_dir(SimStore* s, const std::string& dir, bool regular_only, bool dirs_only,
              std::vector<std::string>* names, std::string* error, bool missing_is_empty = true,
              int64_t cap = INT64_MAX, std::vector<int64_t>* sizes = nullptr,
              bool* capped = nullptr) {
  names->clear();
  if (sizes) sizes->clear();
  if (capped) *capped = false;
  Deadline d(s);
  sftp_dir dh = sftp_opendir(s->conn->sftp, dir.empty() ? "." : dir.c_str());
  if (!dh) {
    if (missing_is_empty && !timed_out(s) && sftp_get_error(s->conn->sftp) == SSH_FX_NO_SUCH_FILE)
      return true;
    *error = "cannot list " + dir + ": " + sftp_why(s);
    return false;
  }
  int64_t read = 0;
  bool cut = false;
  for (;;) {
    if (read >= cap) {
      cut = true;
      break;
    }
    d.again();
    sftp_attributes a = sftp_readdir(s->conn->sftp, dh);
    if (!a) break;
    read++;
    std::string name = a->name ? a->name : "";
    bool keep = plain_name(name) && (!regular_only || a->type == SSH_FILEXFER_TYPE_REGULAR) &&
                (!dirs_only || a->type == SSH_FILEXFER_TYPE_DIRECTORY);
    if (keep) {
      names->push_back(name);
      if (sizes) sizes->push_back(a->flags & SSH_FILEXFER_ATTR_SIZE ? int64_t(a->size) : -1);
    }
    sftp_attributes_free(a);
  }
  bool ok = cut || sftp_dir_eof(dh) != 0;
  d.again();
  sftp_closedir(dh);
  if (!ok || timed_out(s)) {
    *error = "cannot list " + dir + ": " + sftp_why(s);
    return false;
  }
  if (capped) *capped = cut;
  return true;
}

bool exists(SimStore* s, const std::string& path) {
  Deadline d(s);
  sftp_attributes a = sftp_stat(s->conn->sftp, path.c_str());
  if (!a) return false;
  sftp_attributes_free(a);
  return true;
}

bool make_dir(SimStore* s, const std::string& path, std::string* error) {
  bool made;
  {
    Deadline d(s);
    made = sftp_mkdir(s->conn->sftp, path.c_str(), 0755) == 0;
  }
  if (made || (!timed_out(s) && exists(s, path))) return true;
  *error = "cannot create " + path + ": " + sftp_why(s);
  return false;
}

// Whether the connection still serves requests.
bool alive(const SimStore* s) {
  return s->conn && !timed_out(s) && ssh_is_connected(s->conn->ssh);
}

// A small remote file (at most `limit` bytes) into *out.
bool read_remote(SimStore* s, const std::string& path, std::string* out, std::string* error,
                 size_t limit) {
  Deadline d(s);
  sftp_file f = sftp_open(s->conn->sftp, path.c_str(), O_RDONLY, 0);
  if (!f) {
    *error = "cannot open " + path + ": " + sftp_why(s);
    return false;
  }
  std::vector<char> buf(CHUNK);
  bool ok = true;
  for (;;) {
    d.again();
    ssize_t n = sftp_read(f, buf.data(), buf.size());
    if (n < 0 || out->size() + size_t(n > 0 ? n : 0) > limit) {
      *error = "cannot read " + path + ": " + (n < 0 ? sftp_why(s) : "it is too long");
      ok = false;
      break;
    }
    if (n == 0) break;
    out->append(buf.data(), size_t(n));
  }
  explicit_bzero(buf.data(), buf.size());
  d.again();
  sftp_close(f);
  return ok;
}

std::string sftp_mailbox(SimStore* s, const std::string& id) {
  if (!alive(s)) return "";
  std::vector<std::string> names;
  std::string err;
  bool capped = false;
  if (!list_dir(s, s->sftp.root, false, true, &names, &err, true, s->sftp.max_waiting_names,
                nullptr, &capped))
    return "";
  for (const std::string& n : names) {
    if (strcasecmp(n.c_str(), id.c_str()) == 0) return join(s->sftp.root, n);
  }
  return join(s->sftp.root, id);
}

bool sftp_signon_accepted(SimStore* s, const std::string& mailbox, const std::string& id,
                          const std::string& password, std::string* why) {
  std::string text, err;
  if (!alive(s) || !read_remote(s, join(mailbox, "signon"), &text, &err, 4096)) {
    explicit_bzero(text.data(), text.size());
    *why = "the mailbox has no sign-on";
    return false;
  }
  bool ok = sim_signon_matches(text, id, password, why);
  explicit_bzero(text.data(), text.size());
  return ok;
}

// Writes `data` into the new remote file `path` and flushes it where the
// server can: 0, EEXIST when the name is taken, or -1 with *error set.
int write_new_remote(SimStore* s, const std::string& path, const std::string& data,
                     std::string* error) {
  sftp_file f;
  {
    Deadline d(s);
    f = sftp_open(s->conn->sftp, path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  }
  if (!f) {
    if (alive(s) && exists(s, path)) return EEXIST;
    *error = "cannot create " + path + ": " + sftp_why(s);
    return -1;
  }
  Deadline d(s);
  size_t done = 0;
  while (done < data.size()) {
    d.again();
    ssize_t n = sftp_write(f, data.data() + done, std::min(CHUNK, data.size() - done));
    if (n <= 0) break;
    done += size_t(n);
  }
  d.again();
  bool ok = done == data.size() && (!s->conn->can_fsync || sftp_fsync(f) == 0);
  if (!ok) *error = "cannot write " + path + ": " + sftp_why(s);
  d.again();
  if (sftp_close(f) != 0 && ok) {
    *error = "cannot write " + path + ": " + sftp_why(s);
    ok = false;
  }
  if (ok && timed_out(s)) {
    *error = "cannot write " + path + ": " + sftp_why(s);
    ok = false;
  }
  return ok ? 0 : -1;
}

int remote_rename(SimStore* s, const std::string& from, const std::string& to) {
  Deadline d(s);
  return sftp_rename(s->conn->sftp, from.c_str(), to.c_str());
}

void remote_unlink(SimStore* s, const std::string& path) {
  if (!alive(s)) return;
  Deadline d(s);
  sftp_unlink(s->conn->sftp, path.c_str());
}

std::string sftp_file_data(SimStore* s, const std::string& mailbox, const std::string& data,
                           std::string* error) {
  if (!alive(s)) {
    *error = "cannot file the data: the connection is closed";
    return "";
  }
  auto began = std::chrono::steady_clock::now();
  std::string filed = join(mailbox, "filed");
  if (!make_dir(s, mailbox, error) || !make_dir(s, filed, error)) return "";
  std::vector<std::string> names, beside;
  if (!list_dir(s, filed, false, false, &names, error) ||
      !list_dir(s, mailbox, false, false, &beside, error))
    return "";
  names.insert(names.end(), beside.begin(), beside.end());
  int number = sim_next_filed_number(names);
  for (int tries = 0; tries < 1000; tries++, number++) {
    std::string name = sim_filed_name(number);
    std::string part = join(mailbox, name + ".part");
    int rc = write_new_remote(s, part, data, error);
    if (rc == EEXIST) continue;
    if (rc != 0) {
      remote_unlink(s, part);
      return "";
    }
    std::string to = join(filed, name);
    // The server's rename never replaces a file: a name taken meanwhile
    // fails, and the next number is tried.
    if (remote_rename(s, part, to) == 0 && !timed_out(s)) {
      s->transfer_ms = real_ms_since(began);
      return s->sftp.server + ":" + to;
    }
    bool taken = alive(s) && exists(s, to);
    *error = "cannot rename " + part + " into " + filed + ": " + sftp_why(s);
    remote_unlink(s, part);
    if (!taken) return "";
  }
  *error = "no free name in " + filed;
  return "";
}

std::string bytes_text(int64_t n) {
  return std::to_string(n) + " bytes";
}

bool sftp_collect_waiting(SimStore* s, const std::string& mailbox, SimWaiting* out,
                          std::string* error) {
  *out = SimWaiting();
  if (!alive(s)) {
    *error = "cannot read the mailbox: the connection is closed";
    return false;
  }
  std::string dir = join(mailbox, "waiting");
  std::vector<std::string> names;
  std::vector<int64_t> sizes;
  bool capped = false;
  if (!list_dir(s, dir, true, false, &names, error, true, s->sftp.max_waiting_names, &sizes,
                &capped))
    return false;
  SimWaiting w;
  if (capped)
    w.left.push_back("the listing of " + dir +
                     " is cut at max_waiting_names = " + std::to_string(s->sftp.max_waiting_names) +
                     " names; the files beyond stay waiting");
  std::vector<size_t> order;
  for (size_t i = 0; i < names.size(); i++)
    if (names[i][0] != '.') order.push_back(i);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  for (size_t i : order) {
    const std::string& n = names[i];
    if (sizes[i] < 0 || sizes[i] > s->sftp.max_mail_bytes) {
      w.left.push_back(join(dir, n) + " stays waiting: " +
                       (sizes[i] < 0 ? std::string("the server gives no size")
                                     : bytes_text(sizes[i]) + ", over max_mail_bytes = " +
                                           bytes_text(s->sftp.max_mail_bytes)));
      continue;
    }
    w.names.push_back(n);
    w.sizes.push_back(sizes[i]);
    w.bytes += sizes[i];
  }
  *out = std::move(w);
  return true;
}

// Streams the remote file `path` of `size` bytes to fd, READ_AHEAD requests
// in flight. Empty, or what failed (*write_error: the errno of a failed
// write to fd).
std::string fetch_one(SimStore* s, const std::string& path, int64_t size, int fd,
                      std::vector<char>& buf, int* write_error) {
  Deadline d(s);
  sftp_file f = sftp_open(s->conn->sftp, path.c_str(), O_RDONLY, 0);
  if (!f) return "cannot open " + path + ": " + sftp_why(s);
  std::deque<int> asked;  // the requests in flight, in file order
  int64_t requested = 0, got = 0;
  std::string problem;
  // One request more than the size asks: its empty answer proves the end.
  auto ask = [&]() {
    while (asked.size() < size_t(READ_AHEAD) && requested <= size) {
      int id = sftp_async_read_begin(f, uint32_t(CHUNK));
      if (id < 0) return false;
      asked.push_back(id);
      requested += int64_t(CHUNK);
    }
    return true;
  };
  bool at_end = false;
  while (problem.empty() && !at_end) {
    d.again();
    if (!ask()) {
      problem = "cannot read " + path + ": " + sftp_why(s);
      break;
    }
    if (asked.empty()) break;
    int id = asked.front();
    asked.pop_front();
    int n = sftp_async_read(f, buf.data(), uint32_t(CHUNK), uint32_t(id));
    if (n < 0) {
      problem = "cannot read " + path + ": " + sftp_why(s);
    } else if (n == 0) {
      at_end = true;
    } else if (got + n > size) {
      problem =
          path + " changed while it was read (longer than its listed " + bytes_text(size) + ")";
    } else if ((*write_error = sim_write_all(fd, buf.data(), size_t(n))) != 0) {
      problem = strerror(*write_error);
    } else {
      got += n;
      // A short answer before the end: the rest is asked for in order, so
      // the answers after it no longer fit; start again from here.
      if (n < int(CHUNK) && got < size) {
        while (!asked.empty()) {
          d.again();
          sftp_async_read(f, buf.data(), uint32_t(CHUNK), uint32_t(asked.front()));
          asked.pop_front();
        }
        d.again();
        if (sftp_seek64(f, uint64_t(got)) != 0) problem = "cannot read " + path;
        requested = got;
      }
    }
  }
  // Answers still owed are taken and dropped before the file is closed.
  while (!asked.empty() && alive(s)) {
    d.again();
    sftp_async_read(f, buf.data(), uint32_t(CHUNK), uint32_t(asked.front()));
    asked.pop_front();
  }
  d.again();
  sftp_close(f);
  if (problem.empty() && timed_out(s)) problem = "cannot read " + path + ": " + sftp_why(s);
  if (problem.empty() && got != size)
    problem = path + " changed while it was read (" + bytes_text(got) + ", listed with " +
              bytes_text(size) + ")";
  return problem;
}

int sftp_fetch_waiting(SimStore* s, const std::string& mailbox, const SimWaiting& w, int fd,
                       std::string* error) {
  if (!alive(s)) {
    *error = "cannot read the mailbox: the connection is closed";
    return -1;
  }
  auto began = std::chrono::steady_clock::now();
  std::string dir = join(mailbox, "waiting");
  std::vector<char> buf(CHUNK);
  for (size_t i = 0; i < w.names.size(); i++) {
    int write_error = 0;
    std::string problem = fetch_one(s, join(dir, w.names[i]), w.sizes[i], fd, buf, &write_error);
    if (!problem.empty()) {
      *error = problem;
      return write_error ? write_error : -1;
    }
  }
  s->transfer_ms = real_ms_since(began);
  return 0;
}

bool sftp_mark_delivered(SimStore* s, const std::string& mailbox,
                         const std::vector<std::string>& names, std::string* error) {
  if (!alive(s)) {
    *error = "cannot move the delivered mail: the connection is closed";
    return false;
  }
  std::string dir = join(mailbox, "delivered");
  if (!make_dir(s, dir, error)) return false;
  for (const std::string& name : names) {
    std::string from = join(join(mailbox, "waiting"), name);
    bool moved = false;
    for (int n = 0; n < 1000 && !moved; n++) {
      std::string to = join(dir, n == 0 ? name : name + "." + std::to_string(n));
      if (remote_rename(s, from, to) == 0 && !timed_out(s)) {
        moved = true;
      } else if (!alive(s) || !exists(s, to)) {
        *error = "cannot move " + from + ": " + sftp_why(s);
        return false;
      }
    }
    if (!moved) {
      *error = "cannot move " + from + ": no free name in " + dir;
      return false;
    }
  }
  return true;
}

bool sftp_connected(const SimStore* s) {
  return alive(s);
}

// ---- The mailbox's own files (the filed index) ----

bool sftp_list_files(SimStore* s, const std::string& mailbox, const char* folder,
                     std::vector<SimBoxFile>* out, std::string* error) {
  out->clear();
  if (!alive(s)) {
    *error = "cannot list the mailbox: the connection is closed";
    return false;
  }
  std::string dir = join(mailbox, folder);
  Deadline d(s);
  sftp_dir dh = sftp_opendir(s->conn->sftp, dir.c_str());
  if (!dh) {
    if (!timed_out(s) && sftp_get_error(s->conn->sftp) == SSH_FX_NO_SUCH_FILE) return true;
    *error = "cannot list " + dir + ": " + sftp_why(s);
    return false;
  }
  bool ok = true;
  for (;;) {
    if (out->size() >= MAX_OWN_FILES) {
      *error = "cannot list " + dir + ": more than " + std::to_string(MAX_OWN_FILES) + " files";
      ok = false;
      break;
    }
    d.again();
    sftp_attributes a = sftp_readdir(s->conn->sftp, dh);
    if (!a) break;
    if (a->name && a->type == SSH_FILEXFER_TYPE_REGULAR && plain_name(a->name))
      out->push_back({a->name, int64_t(a->mtime)});
    sftp_attributes_free(a);
  }
  if (ok && sftp_dir_eof(dh) == 0) {
    *error = "cannot list " + dir + ": " + sftp_why(s);
    ok = false;
  }
  d.again();
  sftp_closedir(dh);
  if (ok && timed_out(s)) {
    *error = "cannot list " + dir + ": " + sftp_why(s);
    ok = false;
  }
  return ok;
}

bool sftp_read_file(SimStore* s, const std::string& mailbox, const std::string& rel, SimChunkFn fn,
                    void* ctx, bool* missing, std::string* error) {
  *missing = false;
  if (!alive(s)) {
    *error = "cannot read the mailbox: the connection is closed";
    return false;
  }
  std::string path = join(mailbox, rel);
  Deadline d(s);
  sftp_file f = sftp_open(s->conn->sftp, path.c_str(), O_RDONLY, 0);
  if (!f) {
    *missing = !timed_out(s) && sftp_get_error(s->conn->sftp) == SSH_FX_NO_SUCH_FILE;
    *error = "cannot open " + path + ": " + sftp_why(s);
    return false;
  }
  std::vector<char> buf(CHUNK);
  for (;;) {
    d.again();
    ssize_t n = sftp_read(f, buf.data(), buf.size());
    if (n < 0 || (n == 0 && timed_out(s))) *error = "cannot read " + path + ": " + sftp_why(s);
    if (n <= 0) {
      d.again();
      sftp_close(f);
      return n == 0 && !timed_out(s);
    }
    fn(ctx, buf.data(), size_t(n));
  }
}

bool sftp_append_file(SimStore* s, const std::string& mailbox, const std::string& rel,
                      const std::string& text, std::string* error) {
  if (!alive(s)) {
    *error = "cannot write the mailbox: the connection is closed";
    return false;
  }
  std::string path = join(mailbox, rel);
  Deadline d(s);
  sftp_file f = sftp_open(s->conn->sftp, path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!f) {
    *error = "cannot open " + path + ": " + sftp_why(s);
    return false;
  }
  d.again();
  bool ok = sftp_write(f, text.data(), text.size()) == ssize_t(text.size());
  d.again();
  ok = ok && (!s->conn->can_fsync || sftp_fsync(f) == 0);
  if (!ok) *error = "cannot append to " + path + ": " + sftp_why(s);
  d.again();
  if ((sftp_close(f) != 0 || timed_out(s)) && ok) {
    *error = "cannot append to " + path + ": " + sftp_why(s);
    ok = false;
  }
  return ok;
}

}  // namespace

const SimStoreOps sim_store_sftp = {
    "sftp",
    sftp_connect,
    sftp_disconnect,
    sftp_connected,
    sftp_mailbox,
    sftp_signon_accepted,
    sftp_file_data,
    sftp_collect_waiting,
    sftp_fetch_waiting,
    sftp_mark_delivered,
    sftp_list_files,
    sftp_read_file,
    sftp_append_file,
};

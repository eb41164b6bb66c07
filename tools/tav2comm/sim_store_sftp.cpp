// The SFTP store (see sim_store.h): the mailboxes are directories under
// SimSftpSettings::root on an SFTP server, reached with libssh. The dial
// connects, checks the server's key against the known-hosts file and signs
// on with the user's key; the session lasts until the line goes down.
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sim_store.h"

struct SimSftpConn {
  ssh_session ssh = nullptr;
  sftp_session sftp = nullptr;
  bool can_fsync = false;  // the server offers fsync@openssh.com
};

namespace {

constexpr size_t CHUNK = 32768;  // bytes per read or write request

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

void close_conn(SimStore* s) {
  SimSftpConn* c = s->conn;
  if (!c) return;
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

// The private key file: a regular file of this user that group and others
// cannot read or write. Its text in *text, or what is wrong with it.
std::string read_key_file(const std::string& path, std::string* text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return "the key file " + path + " cannot be opened: " + strerror(errno);
  struct stat st;
  std::string problem;
  if (fstat(fd, &st) != 0) {
    problem = std::string("cannot be examined: ") + strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "is not a regular file";
  } else if (st.st_uid != geteuid()) {
    problem = "belongs to another user";
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    problem = std::string("may be read or written by others than its owner (mode ") + mode +
              "; it must be 0600 or stricter)";
  } else if (st.st_size > 65536) {
    problem = "is too long for a key";
  } else {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = std::string("cannot be read: ") + strerror(errno);
      if (n <= 0) break;
      text->append(buf, size_t(n));
    }
    explicit_bzero(buf, sizeof buf);
  }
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
  ssh_session ssh = s->conn->ssh = ssh_new();
  int port = st.port;
  long secs = long(st.connect_timeout_ms / 1000), usecs = long(st.connect_timeout_ms % 1000) * 1000;
  bool no = false;
  int nodelay = 1;  // each request waits for its answer: no small packet may linger
  int verbosity = SSH_LOG_NOLOG;
  // Only the settings count: no ssh configuration file of this machine or
  // user, no keys from an agent or ~/.ssh, no system-wide known hosts.
  bool options_ok =
      ssh && ssh_options_set(ssh, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
      ssh_options_set(ssh, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) == SSH_OK &&
      ssh_options_set(ssh, SSH_OPTIONS_HOST, st.server.c_str()) == SSH_OK &&
      ssh_options_set(ssh, SSH_OPTIONS_PORT, &port) == SSH_OK &&
      ssh_options_set(ssh, SSH_OPTIONS_USER, st.user.c_str()) == SSH_OK &&
      ssh_options_set(ssh, SSH_OPTIONS_KNOWNHOSTS, st.known_hosts.c_str()) == SSH_OK &&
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
  if (problem.empty() && ssh_userauth_publickey(ssh, nullptr, key) != SSH_AUTH_SUCCESS)
    problem = "authentication failed: " + where + " does not accept the key of " + st.key_file +
              " for the user " + st.user;
  ssh_key_free(key);
  if (problem.empty()) {
    s->conn->sftp = sftp_new(ssh);
    if (!s->conn->sftp || sftp_init(s->conn->sftp) != SSH_OK)
      problem = "the server " + where + " offers no SFTP service";
  }
  if (!problem.empty()) {
    *why = problem;
    close_conn(s);
    return SIM_STORE_ERROR;
  }
  s->conn->can_fsync = sftp_extension_supported(s->conn->sftp, "fsync@openssh.com", "1") != 0;
  *why = "signed on to " + where + " as " + st.user + "; server key " + server_fingerprint(ssh);
  return SIM_STORE_UP;
}

void sftp_disconnect(SimStore* s) {
  close_conn(s);
}

// The names in remote directory `dir` (without "." and ".."); false when it
// cannot be listed (a missing directory is listed as empty when
// missing_is_empty).
bool list_dir(SimStore* s, const std::string& dir, bool regular_only, bool dirs_only,
              std::vector<std::string>* names, std::string* error, bool missing_is_empty = true) {
  names->clear();
  sftp_dir d = sftp_opendir(s->conn->sftp, dir.empty() ? "." : dir.c_str());
  if (!d) {
    if (missing_is_empty && sftp_get_error(s->conn->sftp) == SSH_FX_NO_SUCH_FILE) return true;
    *error = "cannot list " + dir + ": " + sftp_why(s);
    return false;
  }
  while (sftp_attributes a = sftp_readdir(s->conn->sftp, d)) {
    std::string name = a->name ? a->name : "";
    bool keep = name != "." && name != ".." &&
                (!regular_only || a->type == SSH_FILEXFER_TYPE_REGULAR) &&
                (!dirs_only || a->type == SSH_FILEXFER_TYPE_DIRECTORY);
    sftp_attributes_free(a);
    if (keep) names->push_back(name);
  }
  bool ok = sftp_dir_eof(d) != 0;
  sftp_closedir(d);
  if (!ok) *error = "cannot list " + dir + ": " + sftp_why(s);
  return ok;
}

bool exists(SimStore* s, const std::string& path) {
  sftp_attributes a = sftp_stat(s->conn->sftp, path.c_str());
  if (!a) return false;
  sftp_attributes_free(a);
  return true;
}

bool make_dir(SimStore* s, const std::string& path, std::string* error) {
  if (sftp_mkdir(s->conn->sftp, path.c_str(), 0755) == 0 || exists(s, path)) return true;
  *error = "cannot create " + path + ": " + sftp_why(s);
  return false;
}

bool read_remote(SimStore* s, const std::string& path, std::string* out, std::string* error) {
  sftp_file f = sftp_open(s->conn->sftp, path.c_str(), O_RDONLY, 0);
  if (!f) {
    *error = "cannot open " + path + ": " + sftp_why(s);
    return false;
  }
  std::vector<char> buf(CHUNK);
  for (;;) {
    ssize_t n = sftp_read(f, buf.data(), buf.size());
    if (n < 0) {
      *error = "cannot read " + path + ": " + sftp_why(s);
      sftp_close(f);
      return false;
    }
    if (n == 0) break;
    out->append(buf.data(), size_t(n));
  }
  sftp_close(f);
  return true;
}

std::string sftp_mailbox(SimStore* s, const std::string& id) {
  if (!s->conn) return "";
  std::vector<std::string> names;
  std::string err;
  if (!list_dir(s, s->sftp.root, false, true, &names, &err)) return "";
  for (const std::string& n : names) {
    if (strcasecmp(n.c_str(), id.c_str()) == 0) return join(s->sftp.root, n);
  }
  return join(s->sftp.root, id);
}

bool sftp_signon_accepted(SimStore* s, const std::string& mailbox, const std::string& id,
                          const std::string& password, std::string* why) {
  std::string text, err;
  if (!s->conn || !read_remote(s, join(mailbox, "signon"), &text, &err)) {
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
  sftp_file f = sftp_open(s->conn->sftp, path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!f) {
    if (ssh_is_connected(s->conn->ssh) && exists(s, path)) return EEXIST;
    *error = "cannot create " + path + ": " + sftp_why(s);
    return -1;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = sftp_write(f, data.data() + done, std::min(CHUNK, data.size() - done));
    if (n <= 0) break;
    done += size_t(n);
  }
  bool ok = done == data.size() && (!s->conn->can_fsync || sftp_fsync(f) == 0);
  if (!ok) *error = "cannot write " + path + ": " + sftp_why(s);
  if (sftp_close(f) != 0 && ok) {
    *error = "cannot write " + path + ": " + sftp_why(s);
    ok = false;
  }
  return ok ? 0 : -1;
}

std::string sftp_file_data(SimStore* s, const std::string& mailbox, const std::string& data,
                           std::string* error) {
  if (!s->conn) {
    *error = "cannot file the data: the connection is closed";
    return "";
  }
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
      if (ssh_is_connected(s->conn->ssh)) sftp_unlink(s->conn->sftp, part.c_str());
      return "";
    }
    std::string to = join(filed, name);
    // The server's rename never replaces a file: a name taken meanwhile
    // fails, and the next number is tried.
    if (sftp_rename(s->conn->sftp, part.c_str(), to.c_str()) == 0) return s->sftp.server + ":" + to;
    bool taken = ssh_is_connected(s->conn->ssh) && exists(s, to);
    *error = "cannot rename " + part + " into " + filed + ": " + sftp_why(s);
    if (ssh_is_connected(s->conn->ssh)) sftp_unlink(s->conn->sftp, part.c_str());
    if (!taken) return "";
  }
  *error = "no free name in " + filed;
  return "";
}

bool sftp_collect_waiting(SimStore* s, const std::string& mailbox, SimWaiting* out,
                          std::string* error) {
  *out = SimWaiting();
  if (!s->conn) {
    *error = "cannot read the mailbox: the connection is closed";
    return false;
  }
  std::string dir = join(mailbox, "waiting");
  std::vector<std::string> names;
  if (!list_dir(s, dir, true, false, &names, error)) return false;
  // The names come from the server: one that is not a plain name in
  // waiting/ (a '/' in it would reach another folder, ".." above the
  // mailbox) is not mail of this mailbox and stays where it is.
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& n) {
                               return n.empty() || n[0] == '.' || n.find('/') != std::string::npos;
                             }),
              names.end());
  std::sort(names.begin(), names.end());
  SimWaiting w;
  for (const std::string& n : names) {
    if (!read_remote(s, join(dir, n), &w.data, error)) return false;
    w.names.push_back(n);
  }
  *out = std::move(w);
  return true;
}

bool sftp_mark_delivered(SimStore* s, const std::string& mailbox,
                         const std::vector<std::string>& names, std::string* error) {
  if (!s->conn) {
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
      if (sftp_rename(s->conn->sftp, from.c_str(), to.c_str()) == 0) {
        moved = true;
      } else if (!ssh_is_connected(s->conn->ssh) || !exists(s, to)) {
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
  return s->conn && ssh_is_connected(s->conn->ssh);
}

// ---- The mailbox's own files (the filed index) ----

bool sftp_list_files(SimStore* s, const std::string& mailbox, const char* folder,
                     std::vector<SimBoxFile>* out, std::string* error) {
  out->clear();
  if (!s->conn) {
    *error = "cannot list the mailbox: the connection is closed";
    return false;
  }
  std::string dir = join(mailbox, folder);
  sftp_dir d = sftp_opendir(s->conn->sftp, dir.c_str());
  if (!d) {
    if (sftp_get_error(s->conn->sftp) == SSH_FX_NO_SUCH_FILE) return true;
    *error = "cannot list " + dir + ": " + sftp_why(s);
    return false;
  }
  while (sftp_attributes a = sftp_readdir(s->conn->sftp, d)) {
    if (a->name && a->type == SSH_FILEXFER_TYPE_REGULAR && !strchr(a->name, '/'))
      out->push_back({a->name, int64_t(a->mtime)});
    sftp_attributes_free(a);
  }
  bool ok = sftp_dir_eof(d) != 0;
  sftp_closedir(d);
  if (!ok) *error = "cannot list " + dir + ": " + sftp_why(s);
  return ok;
}

bool sftp_read_file(SimStore* s, const std::string& mailbox, const std::string& rel, SimChunkFn fn,
                    void* ctx, bool* missing, std::string* error) {
  *missing = false;
  if (!s->conn) {
    *error = "cannot read the mailbox: the connection is closed";
    return false;
  }
  std::string path = join(mailbox, rel);
  sftp_file f = sftp_open(s->conn->sftp, path.c_str(), O_RDONLY, 0);
  if (!f) {
    *missing = sftp_get_error(s->conn->sftp) == SSH_FX_NO_SUCH_FILE;
    *error = "cannot open " + path + ": " + sftp_why(s);
    return false;
  }
  std::vector<char> buf(CHUNK);
  for (;;) {
    ssize_t n = sftp_read(f, buf.data(), buf.size());
    if (n < 0) *error = "cannot read " + path + ": " + sftp_why(s);
    if (n <= 0) {
      sftp_close(f);
      return n == 0;
    }
    fn(ctx, buf.data(), size_t(n));
  }
}

bool sftp_append_file(SimStore* s, const std::string& mailbox, const std::string& rel,
                      const std::string& text, std::string* error) {
  if (!s->conn) {
    *error = "cannot write the mailbox: the connection is closed";
    return false;
  }
  std::string path = join(mailbox, rel);
  sftp_file f = sftp_open(s->conn->sftp, path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!f) {
    *error = "cannot open " + path + ": " + sftp_why(s);
    return false;
  }
  bool ok = sftp_write(f, text.data(), text.size()) == ssize_t(text.size()) &&
            (!s->conn->can_fsync || sftp_fsync(f) == 0);
  if (!ok) *error = "cannot append to " + path + ": " + sftp_why(s);
  if (sftp_close(f) != 0 && ok) {
    *error = "cannot append to " + path + ": " + sftp_why(s);
    ok = false;
  }
  return ok;
}

}  // namespace

const SimStoreOps sim_store_sftp = {
    "sftp",          sftp_connect,         sftp_disconnect,
    sftp_connected,  sftp_mailbox,         sftp_signon_accepted,
    sftp_file_data,  sftp_collect_waiting, sftp_mark_delivered,
    sftp_list_files, sftp_read_file,       sftp_append_file,
};

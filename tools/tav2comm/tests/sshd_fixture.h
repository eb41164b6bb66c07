// A real OpenSSH server for the tests: `sshd` from openssh-server, started
// on a free loopback port with a host key and user keys the fixture makes
// itself (ssh-keygen), its own configuration, authorized-keys file and log,
// and the current user as the SFTP user (the internal-sftp subsystem). No
// file of the system's ssh configuration is read or changed. It runs in a
// process group of its own, which stop() ends; a test proxy (TestProxy) can
// stand between the engine and the server to cut the connection or kill
// the server once a number of bytes has gone through.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/hostlib/tests/run_program.h"

// The loopback address with `port`.
inline sockaddr_in test_loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  return a;
}

// A socket listening on a free loopback port, that port in *port; -1 when
// the system refuses one. The caller closes it.
inline int test_listen_loopback(int* port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = test_loopback(0);
  socklen_t len = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

// A loopback port that was free a moment ago, for a server that binds it
// itself. It is taken at random below the range from which the system gives
// ports to outgoing connections (32768 up), so that no connection of a test
// running beside this one is given it before the server binds it; a port
// that another server took meanwhile makes the server's start fail, and
// TestSshd::start tries another.
inline int test_free_port() {
  static unsigned next = unsigned(getpid()) * 7919u + unsigned(time(nullptr));
  for (int tries = 0; tries < 100; tries++) {
    next = next * 1103515245u + 12345u;
    int port = 20000 + int((next >> 8) % 12000u);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = test_loopback(port);
    bool free = s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (s >= 0) close(s);
    if (free) return port;
  }
  return 0;
}

inline std::string test_file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TestSshd {
  std::filesystem::path dir;  // its keys, configuration and log
  int port = 0;
  pid_t pid = -1;        // the listener; also its process group
  int log_fd = -1;       // read end of its standard error
  std::string log_text;  // what it has written so far (read by log())
  std::string user;      // the SFTP user: the current one

  // Where the keys are: the server's, the user's that it accepts, and one
  // it does not know.
  std::filesystem::path host_key() const { return dir / "host_key"; }
  std::filesystem::path user_key() const { return dir / "user_key"; }
  std::filesystem::path other_key() const { return dir / "other_key"; }

  // Makes the keys and the configuration in `d` and starts the server on a
  // free port. Returns an empty string, or why it cannot run here.
  std::string start(const std::filesystem::path& d) {
    dir = d;
    if (access("/usr/sbin/sshd", X_OK) != 0) return "/usr/sbin/sshd is not installed";
    std::filesystem::create_directories(dir);
    passwd* pw = getpwuid(geteuid());
    if (!pw) return "the current user has no name";
    user = pw->pw_name;
    std::string out;
    for (const char* k : {"host_key", "user_key", "other_key", "new_host_key"}) {
      std::string path = (dir / k).string();
      if (run_program({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", k, "-f", path},
                      (dir / "keygen.txt").string(), &out) != 0)
        return "ssh-keygen failed: " + out;
    }
    std::filesystem::copy_file(dir / "user_key.pub", dir / "authorized_keys");
    // The server's privilege separation directory, which it cannot be told
    // to look for elsewhere; it holds nothing.
    if (geteuid() == 0) {
      mkdir("/run/sshd", 0755);
    }
    // A port another program took between its choice and the bind: another.
    std::string why;
    for (int tries = 0; tries < 10; tries++) {
      port = test_free_port();
      why = restart();
      if (why.find("Address already in use") == std::string::npos) break;
    }
    return why;
  }

  // The server's configuration: listens on loopback only, keys only.
  void write_config() {
    std::ofstream(dir / "sshd_config")
        << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << host_key().string()
        << "\nAuthorizedKeysFile " << (dir / "authorized_keys").string()
        << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
           "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nUsePAM no\n"
           "StrictModes no\nPidFile none\nMaxStartups 100\nSubsystem sftp internal-sftp\n";
  }

  // Starts the server again on the same port with the same keys (after
  // stop(), or after a test killed it). Returns an empty string or why not.
  std::string restart() {
    stop();
    write_config();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
    fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      dup2(fds[1], 2);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir / "sshd_config").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid, pid);
    close(fds[1]);
    log_fd = fds[0];
    fcntl(log_fd, F_SETFL, O_NONBLOCK);
    // It says when it listens; ten seconds at most.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log().find("Server listening on") == std::string::npos) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                         until - std::chrono::steady_clock::now())
                         .count());
      pollfd p{log_fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0 || (p.revents & POLLHUP && !(p.revents & POLLIN))) {
        std::string why = "sshd did not start: " + log();
        stop();
        return why;
      }
    }
    return "";
  }

  // Everything the server wrote to its standard error so far.
  const std::string& log() {
    char buf[4096];
    ssize_t n;
    while (log_fd >= 0 && (n = read(log_fd, buf, sizeof buf)) > 0) log_text.append(buf, size_t(n));
    return log_text;
  }

  // Kills the server and every session process it forked.
  void stop() {
    if (pid > 0) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (log_fd >= 0) {
      log();
      close(log_fd);
      log_fd = -1;
    }
  }

  // A known-hosts file that knows `key`'s public half as the key of the
  // server on its port and on `also_port` (a proxy before it), when given.
  void write_known_hosts(const std::filesystem::path& to, const std::filesystem::path& key,
                         int also_port = 0) const {
    std::string pub = test_file_text(key.string() + ".pub");
    std::ofstream out(to);
    out << "[127.0.0.1]:" << port << " " << pub;
    if (also_port) out << "[127.0.0.1]:" << also_port << " " << pub;
  }
};

// A TCP proxy between the engine and the server, in a child process: it
// takes one connection on its own loopback port, forwards it to `to_port`,
// and once `limit` bytes have gone the way it watches (upload: engine to
// server; otherwise server to engine) it cuts the connection, killing the
// server's process group first when `kill_group` is above 0; or, with
// `stall`, it becomes a black hole: both connections stay open and nothing
// more is read or forwarded either way. It ends by itself after 120 seconds.
struct TestProxy {
  int port = 0;
  pid_t pid = -1;

  void start(int to_port, long limit, bool upload, pid_t kill_group, bool stall = false) {
    int ls = test_listen_loopback(&port);
    pid = fork();
    if (pid != 0) {
      close(ls);
      return;
    }
    alarm(120);
    int c = accept(ls, nullptr, nullptr);
    close(ls);  // a second dial finds nobody
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = test_loopback(to_port);
    if (c < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
    long watched = 0;
    char buf[16384];
    for (;;) {
      pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
      if (poll(p, 2, -1) <= 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; i++) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          done = true;
          break;
        }
        bool counted = (i == 0) == upload;
        if (counted && watched + n > limit) {
          if (stall) {
            for (;;) pause();  // until stop() or the alarm
          }
          if (kill_group > 0) kill(-kill_group, SIGKILL);
          done = true;
          break;
        }
        if (counted) watched += n;
        if (write(p[1 - i].fd, buf, size_t(n)) != n) done = true;
      }
      if (done) break;
    }
    _exit(0);
  }

  void stop() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

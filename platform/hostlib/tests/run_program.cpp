// Test support: a program of the build run as a child process (fork, exec,
// wait) with its output captured in a file.
#include "platform/hostlib/tests/run_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

// Locates a built program and runs it to its end: the child redirects its streams, edits its own
// environment and execs, while the parent waits and only then reads the output file.
std::string test_program_path(const std::string& name) {
  const char* dir = getenv("TAV_BIN_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

int run_program(const std::vector<std::string>& words, const std::string& outfile, std::string* out,
                const std::vector<std::string>& env) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    for (const std::string& e : env) {
      size_t eq = e.find('=');
      if (eq == std::string::npos)
        unsetenv(e.c_str());
      else
        setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
    }
    // execv takes writable char pointers, so argv points into a copy of the words that lasts until
    // the exec.
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (std::string& w : copy) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the atexit handlers and stdio buffers inherited
    // from the parent.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream f(outfile, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  *out = s.str();
  // A child ended by signal 9 gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The run lock outlives the host that took it while a program it started runs.
#include "tools/tavhost/run_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/dos/dos.h"

namespace {

// A host that takes the lock, starts a program and dies at once (as a killed
// tavhost does): the product stays held until that program has ended too.
TEST(RunLock, TheProgramsOfARunKeepTheProductHeldAfterItsHostDied) {
  char tmpl[] = "/tmp/runlock-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  std::filesystem::create_directory(dir / "TAV");
  ASSERT_EQ(dos_set_drive_map(("C=" + dir.string()).c_str()), 0);
  int pipe_fd[2];
  ASSERT_EQ(pipe(pipe_fd), 0);
  pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    std::string text;
    if (host_take_run_lock("C:\\TAV\\", &text) != HOST_LOCK_TAKEN) _exit(1);
    pid_t program = fork();
    if (program == 0) {
      close(pipe_fd[0]);
      close(pipe_fd[1]);
      execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (write(pipe_fd[1], &program, sizeof program) != sizeof program) _exit(1);
    _exit(0);
  }
  close(pipe_fd[1]);
  pid_t program = -1;
  ASSERT_EQ(read(pipe_fd[0], &program, sizeof program), ssize_t(sizeof program));
  close(pipe_fd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(program, 1);

  std::string text;
  EXPECT_EQ(host_take_run_lock("C:\\TAV\\", &text), HOST_LOCK_HELD) << text;
  EXPECT_EQ(text.rfind("process " + std::to_string(host) + ", started ", 0), 0u) << text;
  kill(program, SIGKILL);
  // The program was the host's child; it is reaped by init, so wait for the
  // lock to go (five seconds at most).
  HostLockResult after = HOST_LOCK_HELD;
  for (int i = 0; i < 100 && after == HOST_LOCK_HELD; i++) {
    after = host_take_run_lock("C:\\TAV\\", &text);
    if (after == HOST_LOCK_HELD) usleep(50000);
  }
  EXPECT_EQ(after, HOST_LOCK_TAKEN) << text;
  std::filesystem::remove_all(dir);
}

}  // namespace

// tavhost end to end: the probe task started by tavhost in real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hostlib/tests/run_program.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Tavhost : ::testing::Test {
  std::string root;
  std::string config;
  std::string extraHost;
  std::string extraTasks;  // further sections after the probe's tasks

  void SetUp() override {
    char tmpl[] = "/tmp/tavhost-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    ASSERT_EQ(system(("mkdir -p " + root + "/c/tav/node " + root + "/rt").c_str()), 0);
    setenv("TAV_RUNTIME_DIR", (root + "/rt").c_str(), 1);
    unsetenv("TAV_ANSWERS");
    unsetenv("TAV_CLOCK");
  }
  void TearDown() override { system(("rm -rf " + root).c_str()); }

  void write_config() {
    std::ofstream f(root + "/tavhost.ini");
    f << "[host]\nroot_dir = C:\\TAV\\\nstart_timeout = 2\n"
      << extraHost << "\n"
      << "[drives]\nC = " << root << "/c\n";
    struct Row {
      const char* name;
      const char* key;
      const char* extra;
    };
    const Row rows[] = {
        {"report", "report", ""},
        {"wait", "wait", ""},
        {"box", "box", ""},
        {"update", "update", "kit_dir = C:\\KIT\npartner_record = 12\n"},
        {"window", "window", ""},
        {"crash", "crash", ""},
        {"silent", "silent", ""},
        {"listed", "report", "task_list = 2\n"},
        {"refuse", "refuse", ""},
        {"deaf", "deaf", ""},
        {"single", "report", "session = single\n"},
    };
    int id = 3;
    for (const Row& r : rows)
      f << "[task " << id++ << "]\nname = " << r.name
        << "\nprogram = tavhost_probe\nnode_dir = C:\\TAV\\NODE\nnode_key = " << r.key
        << "\naudit = 1\npid = 4\n"
        << (strstr(r.extra, "session") ? "" : "session = s1\n") << r.extra;
    f << extraTasks;
    config = root + "/tavhost.ini";
  }

  int run_interrupted(const char* task, const char* started, std::string* out,
                      const std::function<void()>& meanwhile = {});

  // Runs tavhost to its end; its output (both streams) in *out.
  int run(std::vector<std::string> args, std::string* out) {
    write_config();
    std::vector<std::string> words = {test_program_path("tavhost"), "--config", config};
    words.insert(words.end(), args.begin(), args.end());
    return run_program(words, root + "/out.txt", out);
  }
};

// The text after "key" up to the end of its line.
std::string after(const std::string& out, const std::string& key) {
  size_t p = out.find(key);
  if (p == std::string::npos) return "";
  p += key.size();
  return out.substr(p, out.find('\n', p) - p);
}

TEST_F(Tavhost, RunsATaskWithTheHostsCommandLineAndAnswersItsReports) {
  std::string out;
  // The task reported a fatal error (220): every task ended, and the status says so.
  ASSERT_EQ(run({"--answers", "cancel", "run", "report"}, &out), 3) << out;
  EXPECT_NE(out.find("task 3 (tavhost_probe) reported a fatal error"), std::string::npos) << out;
  // The command line as the host built it and as the task received it.
  std::string line = after(out, "starting task 3: tavhost_probe ");
  ASSERT_EQ(line.rfind("TV 1 0 0 s1 0 4 3 ", 0), 0u) << out;
  EXPECT_EQ(line.substr(line.size() - 2), " 1");
  std::string hw = line.substr(18, line.size() - 20);
  EXPECT_GT(std::stoi(hw), 0);
  EXPECT_EQ(after(out,
                  "--> Status 100: Task started\n        Program : probe   Task : 3   TaskList : "
                  "0\n          Desc1 : "),
            line);
  EXPECT_EQ(after(out, "--> Status 100"), ": Task started");
  EXPECT_NE(out.find("Desc2 : " + root + "/c/tav/node\n"), std::string::npos) << out;
  EXPECT_NE(out.find("task 3 started (window "), std::string::npos);
  // The box: the user's answer from --answers, and the task sees it.
  EXPECT_NE(out.find("--> FATAL ERROR 220: The output file cannot be opened"), std::string::npos);
  EXPECT_EQ(after(out, "User Return : "), "CANCEL");
  EXPECT_NE(out.find("Desc1 : answer\n          Desc2 : 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("task 3 ended"), std::string::npos);
  // The log: every report as a block, with DOS line ends.
  std::string log = slurp(root + "/c/tav/TAVHOST.LOG");
  EXPECT_NE(log.find("--> FATAL ERROR 220: The output file cannot be opened\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Desc1 : C:\\OUT\\X.NEW\r\n          Desc2 : PROBE\r\n"), std::string::npos);
  EXPECT_NE(log.find("User Return : CANCEL\r\n"), std::string::npos);
  EXPECT_NE(log.find("--> Status 101: Task ended"), std::string::npos);
}

// Runs tavhost on one task and, once the task has announced itself, runs
// `meanwhile` and sends tavhost SIGINT; the exit status, or -1 when the task
// never announced itself.
int Tavhost::run_interrupted(const char* task, const char* started, std::string* out,
                             const std::function<void()>& meanwhile) {
  write_config();
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    close(pipefd[0]);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    execl(test_program_path("tavhost").c_str(), "tavhost", "--config", config.c_str(), "run", task,
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipefd[1]);
  out->clear();
  char buf[4096];
  bool signalled = false;
  for (;;) {
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (!signalled && out->find(started) != std::string::npos) {
      if (meanwhile) meanwhile();
      kill(pid, SIGINT);
      signalled = true;
    }
  }
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!signalled) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(Tavhost, CtrlCSendsTmStopToTheRunningTask) {
  std::string out;
  EXPECT_EQ(run_interrupted("wait", "task 4 started", &out), 0) << out;
  EXPECT_NE(out.find("TM_STOP sent to task 4"), std::string::npos) << out;
  EXPECT_NE(out.find("Desc1 : TM_STOP\n"), std::string::npos) << out;
  EXPECT_NE(out.find("task 4 ended"), std::string::npos) << out;
}

TEST_F(Tavhost, TwoSessionsRunSideBySide) {
  std::string out, second;
  int second_status = -1;
  EXPECT_EQ(run_interrupted("wait", "task 4 started", &out,
                            [&] {
                              second_status = run({"run", "report"}, &second);
                            }),
            0)
      << out;
  EXPECT_EQ(second_status, 3) << second;  // the probe's fatal report 220
  EXPECT_NE(second.find("task 3 (tavhost_probe) finished"), std::string::npos) << second;
  EXPECT_NE(out.find("task 4 ended"), std::string::npos) << out;
}

TEST_F(Tavhost, AOneInstanceTaskStartedAgainBeepsAndLeavesTheFirstAlone) {
  std::string desktop = root + "/desktop.log";
  setenv("TAV_DESKTOP_LOG", desktop.c_str(), 1);
  std::string out, second;
  int second_status = -1;
  EXPECT_EQ(run_interrupted("wait", "task 4 started", &out,
                            [&] {
                              second_status = run({"run", "single"}, &second);
                            }),
            0)
      << out;
  unsetenv("TAV_DESKTOP_LOG");
  EXPECT_EQ(second_status, 1) << second;
  EXPECT_NE(second.find("task 13 (tavhost_probe) failed: it ended without announcing itself"),
            std::string::npos)
      << second;
  EXPECT_EQ(second.find("--> "), std::string::npos) << second;  // no report, no notice
  EXPECT_NE(slurp(desktop).find("tavhost_probe beep 20\n"), std::string::npos) << slurp(desktop);
  // The first instance ran on undisturbed and stopped when asked.
  EXPECT_NE(out.find("Desc1 : TM_STOP\n"), std::string::npos) << out;
  EXPECT_NE(out.find("task 4 ended"), std::string::npos) << out;
}

TEST_F(Tavhost, ATaskThatDoesNotStopWhenAskedIsEndedAfterTheStopTimeLimit) {
  extraHost = "stop_timeout = 1";
  std::string out;
  EXPECT_EQ(run_interrupted("deaf", "task 12 started", &out), 1) << out;
  EXPECT_NE(out.find("Desc1 : TM_STOP\n"), std::string::npos) << out;
  EXPECT_NE(out.find("did not end within 1 seconds of the stop request"), std::string::npos) << out;
  EXPECT_NE(out.find("task 12 (tavhost_probe) failed: it did not stop when asked; ending it"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("is still running"), std::string::npos) << out;
}

TEST_F(Tavhost, ATaskListWithBoxesTheHostWindowAndAVisibleWindow) {
  std::string out;
  ASSERT_EQ(run({"--answers", "no", "run", "box", "update", "window", "refuse"}, &out), 0) << out;
  EXPECT_NE(out.find("--> Box from tavhost_probe: PROBE\n                Go on?"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Desc1 : box answer\n          Desc2 : 7\n"), std::string::npos) << out;
  // Update's command line: words 11 to 13 and the kit directory last.
  std::string line = after(out, "starting task 6: tavhost_probe ");
  EXPECT_EQ(line.rfind("TV 2 0 0 s1 0 4 6 ", 0), 0u) << line;
  EXPECT_EQ(line.substr(line.size() - 16), " 1 0 0 12 C:\\KIT") << line;
  EXPECT_NE(out.find("host window disabled by the task"), std::string::npos) << out;
  EXPECT_NE(out.find("Desc1 : host disabled"), std::string::npos);
  EXPECT_NE(out.find("host window enabled again"), std::string::npos);
  EXPECT_NE(out.find(" PROBE \n| \n|  Copying: FILE.TXT\n+--"), std::string::npos) << out;
  // Two notices from one task: the configuration refusal, then the ordinary one.
  size_t refused = out.find("task 11 ended: it cannot run with its node's configuration\n");
  ASSERT_NE(refused, std::string::npos) << out;
  EXPECT_NE(out.find("task 11 ended\n", refused), std::string::npos) << out;
  EXPECT_NE(out.find("task 11 (tavhost_probe) finished"), std::string::npos) << out;
}

// Real tasks that lack a host setting they ask for: the warning comes before
// the start, on the terminal and in the log. Without a system database or a
// node they end with a fatal report, which gives exit status 3.
TEST_F(Tavhost, ATaskThatLacksAHostSettingIsWarnedOfAndItsFatalReportFailsTheRun) {
  struct Case {
    const char* program;
    const char* keys;  // further keys of its [task 40]
    const char* warning;
    const char* fatal;
    const char* setting;  // the section that sets it
  } cases[] = {
      {"bresol", "",
       "tavhost: warning: task 40 (bresol): no line of [paths] answers 1,-1,40,0,1,0 (the "
       "directory of bresol.tmp)",
       "--> FATAL ERROR 14", "[paths]\n1,-1,*,0,1,0 = C:\\TAV\n"},
      {"corvo", "node_key = CORVO00200\n",
       "tavhost: warning: task 40 (corvo): value 0 (the number of archive generations; without "
       "it the task reports 315, archives nothing and leaves the received mail in mail_in.xxx) "
       "is not set in [values]; the task gets 0",
       "--> FATAL ERROR 14", "[values]\n0 = 5\n1 = 3\n2 = 768\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    extraTasks = std::string("[task 40]\nname = real\nprogram = ") + c.program +
                 "\nnode_dir = C:\\TAV\n" + c.keys;
    std::string out;
    ASSERT_EQ(run({"run", "real"}, &out), 3) << out;
    size_t warned = out.find(c.warning);
    ASSERT_NE(warned, std::string::npos) << out;
    EXPECT_LT(warned, out.find("starting task 40")) << out;
    EXPECT_NE(out.find(c.fatal), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("task 40 (") + c.program + ") reported a fatal error"),
              std::string::npos)
        << out;
    EXPECT_NE(slurp(root + "/c/tav/TAVHOST.LOG").find(c.warning), std::string::npos);
    // With the setting there is no warning.
    extraTasks += c.setting;
    ASSERT_EQ(run({"run", "real"}, &out), 3) << out;
    EXPECT_EQ(out.find("warning"), std::string::npos) << out;
  }
  // A run without fatal reports ends with 0.
  std::string out;
  ASSERT_EQ(run({"run", "window"}, &out), 0) << out;
}

TEST_F(Tavhost, FailuresGiveANonZeroStatusAndAClearMessage) {
  std::string out;
  EXPECT_EQ(run({"run", "crash"}, &out), 1);
  EXPECT_NE(out.find("task 8 (tavhost_probe) crashed"), std::string::npos) << out;
  EXPECT_EQ(run({"run", "silent"}, &out), 1);
  EXPECT_NE(out.find("did not announce itself within 2 seconds"), std::string::npos) << out;
  EXPECT_NE(out.find("never announced itself; ending it"), std::string::npos) << out;
  EXPECT_EQ(out.find("is still running"), std::string::npos) << out;
  // Inside a task list a fatal error aborts the list: the next task is not started.
  EXPECT_EQ(run({"run", "listed", "report"}, &out), 1);
  EXPECT_NE(out.find("User Return : TASKLIST ABORT"), std::string::npos) << out;
  EXPECT_NE(out.find("Desc2 : 1541\n"), std::string::npos) << out;
  EXPECT_NE(out.find("task 3 not started: the task list was aborted"), std::string::npos) << out;
  extraHost = "marker = QQ";
  EXPECT_EQ(run({"run", "report"}, &out), 1);
  EXPECT_NE(out.find("--> FATAL ERROR 102: The task was not started by its host"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Desc1 : N=11 Hwnd="), std::string::npos);
  EXPECT_NE(out.find("ended without announcing itself"), std::string::npos);
  extraHost = "";
  EXPECT_EQ(run({"run", "nosuch"}, &out), 2);
  EXPECT_NE(out.find("no task nosuch in the configuration"), std::string::npos) << out;
}

}  // namespace

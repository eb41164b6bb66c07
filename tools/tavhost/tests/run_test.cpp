// tavhost end to end: the probe task started by tavhost in real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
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
  std::string extraTasks;             // further sections after the probe's tasks
  std::string extraDrives;            // further lines of [drives]
  std::string product = "C:\\TAV\\";  // root_dir: the product a run holds

  void SetUp() override {
    char tmpl[] = "/tmp/tavhost-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    ASSERT_EQ(system(("mkdir -p " + root + "/c/tav/node " + root + "/rt").c_str()), 0);
    setenv("TAV_RUNTIME_DIR", (root + "/rt").c_str(), 1);
    unsetenv("TAV_ANSWERS");
    unsetenv("TAV_CLOCK");
    setenv("TAVHOST_TEST_PROBE", "1", 1);  // the probe counts as a task program
  }
  void TearDown() override { EXPECT_EQ(system(("rm -rf " + root).c_str()), 0); }

  void write_config() {
    std::ofstream f(root + "/tavhost.ini");
    f << "[host]\nroot_dir = " << product << "\nstart_timeout = 2\n"
      << extraHost << "\n"
      << "[drives]\nC = " << root << "/c\n"
      << extraDrives;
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
        {"paints", "paints", ""},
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

  int run_interrupted(std::vector<std::string> tasks, const char* started, std::string* out,
                      const std::function<void()>& meanwhile = {}, int sig = SIGINT);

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

// Runs tavhost on tasks and, once its output shows `started`, runs
// `meanwhile` and sends tavhost the signal sig; the exit status, or -1 when
// the output never showed it.
int Tavhost::run_interrupted(std::vector<std::string> tasks, const char* started, std::string* out,
                             const std::function<void()>& meanwhile, int sig) {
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
    std::vector<std::string> words = {"tavhost", "--config", config, "run"};
    words.insert(words.end(), tasks.begin(), tasks.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(test_program_path("tavhost").c_str(), argv.data());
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
    if (!signalled && pid > 1 && out->find(started) != std::string::npos) {
      if (meanwhile) meanwhile();
      kill(pid, sig);
      signalled = true;
    }
  }
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!signalled) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// SIGTERM (systemctl stop) or Ctrl-C during a night: the running task (the
// probe waits for its stop) is stopped as its host stops it, the next one is
// not started, and the status tells the scheduler which signal ended the run.
TEST_F(Tavhost, ASignalStopsTheRunningTaskStartsNoFurtherOneAndGivesItsStatus) {
  struct Case {
    int sig;
    int status;
    const char* name;
  } cases[] = {{SIGTERM, 143, "SIGTERM"}, {SIGINT, 130, "SIGINT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(run_interrupted({"wait", "report"}, "task 4 started", &out, {}, c.sig), c.status)
        << out;
    EXPECT_NE(out.find("TM_STOP sent to task 4"), std::string::npos) << out;
    EXPECT_NE(out.find("Desc1 : TM_STOP\n"), std::string::npos) << out;
    EXPECT_NE(out.find("task 4 ended"), std::string::npos) << out;
    EXPECT_EQ(out.find("starting task 3"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("task 3 not started: the run was interrupted (") + c.name + ")"),
              std::string::npos)
        << out;
    std::string log = slurp(root + "/c/tav/TAVHOST.LOG");
    EXPECT_NE(log.find("tavhost: run ended: exit status " + std::to_string(c.status) +
                       " (interrupted)\r\n"),
              std::string::npos)
        << log;
    // The night file: the stopped task, no object for the one never
    // started, and the run closed with its signal.
    std::vector<nlohmann::json> night;
    std::istringstream in(slurp(root + "/c/tav/TAVHOST.JSL"));
    for (std::string line; std::getline(in, line);) night.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(night.size(), 2u);
    EXPECT_EQ(night[0]["task"], 4);
    EXPECT_EQ(night[0]["outcome"], "stopped");
    EXPECT_EQ(night[0]["reason"], std::string("stopped by ") + c.name);
    EXPECT_EQ(night[1]["type"], "run");
    EXPECT_EQ(night[1]["signal"], c.sig);
    EXPECT_EQ(night[1]["exit"], c.status);
    EXPECT_EQ(night[1]["tasks"], 1);
    std::remove((root + "/c/tav/TAVHOST.JSL").c_str());
  }
}

// One run at a time on a product: a second refuses at once, naming the
// holder; another product's run goes on beside it, and a killed run leaves
// nothing that keeps the next one out once its programs have ended.
TEST_F(Tavhost, ARunHoldsItsProductAndAnotherProductRunsBeside) {
  std::string out, held, second;
  int held_status = -1, second_status = -1;
  EXPECT_EQ(run_interrupted({"wait"}, "task 4 started", &out,
                            [&] {
                              held_status = run({"run", "report"}, &held);
                              product = "C:\\TAV\\NODE\\";
                              second_status = run({"run", "report"}, &second);
                              product = "C:\\TAV\\";
                            }),
            130)
      << out;
  EXPECT_EQ(held_status, 5) << held;
  std::string holder = after(out, "run started (process ");
  holder = holder.substr(0, holder.find(')'));
  EXPECT_NE(held.find("tavhost: a run holds the product (process " + holder + ", started 20"),
            std::string::npos)
      << held << out;
  EXPECT_EQ(held.find("starting task"), std::string::npos) << held;
  EXPECT_EQ(second_status, 3) << second;  // the probe's fatal report 220
  EXPECT_NE(second.find("task 3 (tavhost_probe) finished"), std::string::npos) << second;
  EXPECT_NE(out.find("task 4 ended"), std::string::npos) << out;

  // A run killed outright: once the task it started has ended too, the
  // product is free (waited for on the lock itself, ten seconds at most).
  // (The task waits for its stop: a task that ends at once could take the
  // run to its end before the kill arrives on a busy machine.)
  EXPECT_EQ(run_interrupted({"wait"}, "task 4 started", &out, {}, SIGKILL), 128 + SIGKILL);
  int fd = open((root + "/c/tav/TAVHOST.RUN").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct sigaction wake, was;
  memset(&wake, 0, sizeof wake);
  wake.sa_handler = [](int) {};  // the alarm only ends the wait (EINTR)
  sigaction(SIGALRM, &wake, &was);
  alarm(10);
  EXPECT_EQ(flock(fd, LOCK_EX), 0);
  alarm(0);
  sigaction(SIGALRM, &was, nullptr);
  close(fd);
  EXPECT_EQ(run({"run", "report"}, &out), 3) << out;
}

TEST_F(Tavhost, AOneInstanceTaskStartedAgainBeepsAndLeavesTheFirstAlone) {
  std::string desktop = root + "/desktop.log";
  setenv("TAV_DESKTOP_LOG", desktop.c_str(), 1);
  std::string out, second;
  int second_status = -1;
  EXPECT_EQ(run_interrupted({"wait"}, "task 4 started", &out,
                            [&] {
                              product = "C:\\TAV\\NODE\\";
                              second_status = run({"run", "single"}, &second);
                              product = "C:\\TAV\\";
                            }),
            130)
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
  EXPECT_EQ(run_interrupted({"deaf"}, "task 12 started", &out), 130) << out;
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
  // The probe's window: its caption, then its paint as one line.
  size_t caption = out.find(":  PROBE \n");
  ASSERT_NE(caption, std::string::npos) << out;
  EXPECT_NE(out.find("\n| Copying: FILE.TXT\ntavhost: window ", caption), std::string::npos) << out;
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

// A system database whose journal a root tavdb load left (killed before its
// close took the journal away) and a night run as another user, who may not
// write that journal: the task's fatal report, the verdict and the summary
// name the journal and its owner, and neither the file nor its journal
// changes.
TEST_F(Tavhost, ASystemDatabaseJournalThisUserMayNotWriteIsNamedInTheVerdict) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the journal is root's, the night another user's";
  const std::string sys = root + "/c/tav/SYSTEM", db = sys + "/S.TAV", jnl = db + ".JNL";
  ASSERT_EQ(mkdir(sys.c_str(), 0755), 0);
  std::string out;
  ASSERT_EQ(run_program({test_program_path("tavdb"), "create", db}, root + "/out.txt", &out), 0)
      << out;
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  pid_t load = fork();
  if (load == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    const std::string bin = test_program_path("tavdb");
    execl(bin.c_str(), bin.c_str(), "load", "--batch", "1", db.c_str(), (char*)nullptr);
    _exit(127);
  }
  close(in[0]);
  const std::string line = "{\"S00\":\"IBMNet00200\",\"S02\":\"3\",\"S08\":\"Acme\"}\n";
  ASSERT_EQ(write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // The load is killed once its first batch is in the file and it waits
  // for the next line: its journal is whole and holds nothing the file
  // lacks, as a load stopped between batches leaves it.
  const std::string created = slurp(db), wchan = "/proc/" + std::to_string(load) + "/wchan";
  for (int i = 0;
       i < 2000 && (slurp(db) == created || slurp(wchan).find("pipe") == std::string::npos); ++i)
    usleep(5000);
  kill(load, SIGKILL);
  waitpid(load, nullptr, 0);
  close(in[1]);
  struct stat js {};
  ASSERT_EQ(stat(jnl.c_str(), &js), 0) << "the load made no journal";
  ASSERT_EQ(js.st_uid, 0u);
  const std::string heldFile = slurp(db), heldJournal = slurp(jnl);
  // The product and the runtime directory the night's user's; SYSTEM, the
  // file and the journal stay root's.
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  for (const std::string& d : {root + "/c/tav", root + "/c/tav/node", root + "/rt"})
    ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0) << d;
  extraTasks =
      "[task 40]\nname = gen\nprogram = tarnwick\nnode_key = IBMNet00200\nnode_dir = C:\\TAV\n";
  write_config();
  ASSERT_EQ(run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         test_program_path("tavhost"), "--config", config, "run", "gen"},
                        root + "/out.txt", &out),
            3)
      << out;
  struct passwd* pw = getpwuid(65534);
  const std::string user = pw != nullptr ? pw->pw_name : "65534";
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(js.st_mode & 07777));
  const std::string cause = "The system database cannot be opened: S.TAV: its journal " + jnl +
                            " belongs to root (mode " + mode + "), and this user (" + user +
                            ") may not write it";
  EXPECT_NE(out.find("task 40 (tarnwick) reported a fatal error: " + cause + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("summary of task 40 (tarnwick): failed (" + cause + "), message 14;"),
            std::string::npos)
      << out;
  EXPECT_TRUE(slurp(db) == heldFile) << "the file changed";
  EXPECT_TRUE(slurp(jnl) == heldJournal) << "the journal changed";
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

// A night followed from the log alone: the run's start with its
// configuration and tasks, each task's start and verdict, the run's end with
// its status; errors and warnings on standard error, the rest on standard
// output.
TEST_F(Tavhost, TheLogTellsTheNightAndErrorsGoToStandardError) {
  write_config();
  std::string out;
  std::string err_file = root + "/err.txt";
  ASSERT_EQ(run_program({"/bin/sh", "-c",
                         "exec \"$0\" --config \"$1\" --answers ok run window report 2>\"$2\"",
                         test_program_path("tavhost"), config, err_file},
                        root + "/out.txt", &out),
            3)
      << out;
  std::string err = slurp(err_file);
  std::string log = slurp(root + "/c/tav/TAVHOST.LOG");
  const std::string logged[] = {
      "tavhost: run started (process ",
      "): configuration " + config +
          "; tasks 7 (window), 3 (report); night file C:\\TAV\\TAVHOST.JSL\r\n",
      "tavhost: starting task 7: tavhost_probe TV 1 0 0 s1 0 4 7 ",
      "tavhost: task 7 (tavhost_probe) finished (exit status 0)\r\n",
      "tavhost: starting task 3: tavhost_probe TV 2 0 0 s1 0 4 3 ",
      "--> FATAL ERROR 220: The output file cannot be opened\r\n",
      "tavhost: task 3 (tavhost_probe) finished (exit status 0)\r\n",
      "tavhost: task 3 (tavhost_probe) reported a fatal error: The output file cannot be opened",
      "tavhost: summary of task 3 (tavhost_probe): failed (The output file cannot be opened",
      "tavhost: run ended: exit status 3 (a task reported a fatal error)\r\n",
  };
  size_t at = 0;
  for (const std::string& line : logged) {
    SCOPED_TRACE(line);
    size_t next = log.find(line, at);
    ASSERT_NE(next, std::string::npos) << log;
    at = next;
  }
  // Each host line carries its time with the offset from UTC.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\r\n\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d tavhost: run started)")))
      << log;
  EXPECT_NE(err.find("tavhost: task 3 (tavhost_probe) reported a fatal error: "), std::string::npos)
      << err;
  EXPECT_NE(err.find("tavhost: run ended: exit status 3"), std::string::npos) << err;
  EXPECT_EQ(err.find("starting task"), std::string::npos) << err;
  EXPECT_EQ(err.find("-->"), std::string::npos) << err;  // the task's reports: standard output
  EXPECT_NE(out.find("tavhost: starting task 3"), std::string::npos) << out;
  EXPECT_EQ(out.find("reported a fatal error"), std::string::npos) << out;

  // The night file beside the log: a line per task and the run's close.
  std::vector<nlohmann::json> lines;
  std::istringstream night(slurp(root + "/c/tav/TAVHOST.JSL"));
  for (std::string line; std::getline(night, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 3u);
  for (const nlohmann::json& j : lines) {
    EXPECT_EQ(j["schema"], 1);
    EXPECT_EQ(j["run"], lines[2]["run"]);
    EXPECT_EQ(j["night"], "window report");
  }
  EXPECT_EQ(lines[0]["type"], "task");
  EXPECT_EQ(lines[0]["outcome"], "ok");
  EXPECT_EQ(lines[0]["reason"], nullptr);
  EXPECT_EQ(lines[1]["task"], 3);
  EXPECT_EQ(lines[1]["outcome"], "failed");
  EXPECT_EQ(lines[1]["message"], 220);
  EXPECT_EQ(lines[1]["dir"], "C:\\TAV\\NODE");
  EXPECT_EQ(lines[2]["type"], "run");
  EXPECT_EQ(lines[2]["exit"], 3);
  EXPECT_EQ(lines[2]["signal"], nullptr);
  EXPECT_EQ(lines[2]["tasks"], 2);
  EXPECT_TRUE(std::regex_match(lines[2]["run"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d/\d+)")));
}

// What the configuration and the command line get wrong is refused with
// the file, the line and the reason (exit status 2) before a task starts.
TEST_F(Tavhost, AMalformedConfigurationOrCommandLineIsRefusedBeforeAnyTask) {
  // A configuration of five lines with the case's lines after them.
  std::string head =
      "[drives]\nC = " + root + "/c\n[task 3]\nname = report\nprogram = tavhost_probe\n";
  config = root + "/tavhost.ini";
  struct Case {
    std::string config;             // lines 6 and on
    std::vector<std::string> args;  // after tavhost; empty: --config FILE run report
    std::string says;
  } cases[] = {
      {"[task 3]\nprogram = tavhost_probe\n", {}, ":6: [task 3] is given twice (first at line 3)"},
      {"[task 03]\nprogram = tavhost_probe\n",
       {},
       ":6: [task 03]: task 3 is already given at line 3"},
      {"[task 50]\nprogram = tavhost_probe\nnode_key = a\nnode_key = b\n",
       {},
       ":9: [task 50] node_key: given twice in the section (first at line 8)"},
      {"[drives]\nD = /tmp\n", {}, ":6: [drives] is given twice (first at line 1)"},
      {"[task 50]\nprogram = tarnwick\n  node_key = IBMNet00200\n", {}, ":8: an indented line"},
      {"[messages]\n100 = " + std::string(2000, 'x') + "\n[task 50]\nprogram = a\n",
       {},
       ":7: the line is longer than 1024 characters"},
      {"[task 50]\nprogram =\n", {}, ":7: [task 50] program: no value"},
      {"",
       {"--config", "/tmp", "run", "report"},
       "tavhost: /tmp: cannot read the configuration: it is a directory\n"},
      {"",
       {"--config", config, "run", "report", "--config"},
       "no task --config in the configuration"},
      {"", {"--config"}, "option '--config' requires an argument\nTry 'tavhost --help'"},
      {"", {"--answers"}, "option '--answers' requires an argument"},
      {"", {"--config", "", "run", "report"}, "--config: an empty file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    std::ofstream(config, std::ios::trunc) << head << c.config;
    std::vector<std::string> words = {test_program_path("tavhost")};
    if (c.args.empty()) words.insert(words.end(), {"--config", config, "run", "report"});
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_EQ(run_program(words, root + "/out.txt", &out), 2) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(out.find("starting task"), std::string::npos) << out;
  }
  // The drives and the log are checked too, each named by its line: a
  // drive whose directory is missing, a log that cannot be written.
  struct Setting {
    const char* host;
    const char* drives;
    int line;
    const char* says;
    const char* reason;  // further on in the same line
  } settings[] = {
      {"", "A = /nonexistent/kits\n", 7,
       "drive A: is /nonexistent/kits, which cannot be used: No such file or directory", ""},
      {"log = C:\\NODIR\\TAVHOST.LOG\n", "", 4,
       "the log C:\\NODIR\\TAVHOST.LOG cannot be written: its directory does not exist", ""},
      {"log = C:\\TAV\n", "", 4, "the log C:\\TAV (", ""},
      // What is no regular file is refused, not waited on or written to.
      {"log = C:\\TAV\\PIPE\n", "", 4, "the log C:\\TAV\\PIPE (",
       ") cannot be written: it is not a regular file (a pipe, device or socket)"},
      {"log = D:\\full\n", "D = /dev\n", 4,
       "the log D:\\full (/dev/full) cannot be written: it is not a regular file", ""},
      {"log = C:\\TAV\\LINKED.LOG\n", "", 4, "the log C:\\TAV\\LINKED.LOG (",
       ") cannot be written: a symbolic link is in its place (links are not written through)"},
  };
  ASSERT_EQ(mkfifo((root + "/c/tav/PIPE").c_str(), 0600), 0);
  ASSERT_EQ(symlink((root + "/outside.log").c_str(), (root + "/c/tav/LINKED.LOG").c_str()), 0);
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.says);
    extraHost = s.host;
    extraDrives = s.drives;
    std::string out;
    write_config();
    EXPECT_EQ(run_program({test_program_path("tavhost"), "--config", config, "run", "report"},
                          root + "/out.txt", &out),
              2)
        << out;
    size_t at = out.find("tavhost: " + config + ":" + std::to_string(s.line) + ": " + s.says);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find(s.reason, at), std::string::npos) << out;
    EXPECT_EQ(out.find("starting task"), std::string::npos) << out;
  }
  EXPECT_FALSE(std::ifstream(root + "/outside.log").good());
}

// Whoever may change the configuration chooses what every night runs: it
// must be a regular file that only its owner may write (a pipe in its
// place is refused at once, not waited on).
TEST_F(Tavhost, TheConfigurationIsARegularFileOnlyItsOwnerMayWrite) {
  write_config();
  struct Mode {
    mode_t mode;
    int status;
    const char* says;
  } modes[] = {
      {0600, 0, "run ended: exit status 0"},
      {0644, 0, "run ended: exit status 0"},
      {0444, 0, "run ended: exit status 0"},
      {0664, 2, "cannot read the configuration: group or others may write it (mode 0664)"},
      {0646, 2, "cannot read the configuration: group or others may write it (mode 0646)"},
      {0620, 2, "cannot read the configuration: group or others may write it (mode 0620)"},
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.says);
    ASSERT_EQ(chmod(config.c_str(), m.mode), 0);
    std::string out;
    EXPECT_EQ(run_program({test_program_path("tavhost"), "--config", config, "run", "paints"},
                          root + "/out.txt", &out),
              m.status)
        << out;
    EXPECT_NE(out.find(m.says), std::string::npos) << out;
  }
  std::string pipe = root + "/pipe.ini";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::string out;
  EXPECT_EQ(run_program({"/usr/bin/timeout", "20", test_program_path("tavhost"), "--config", pipe,
                         "run", "paints"},
                        root + "/out.txt", &out),
            2)
      << out;
  EXPECT_NE(out.find(pipe + ": cannot read the configuration: it is not a regular file"),
            std::string::npos)
      << out;
}

// A log that fills up during the run (a full disk, here the file size
// limit) is said once on standard error, the tasks still run, and the run
// ends with status 6.
TEST_F(Tavhost, ALogThatCannotBeWrittenDuringTheRunFailsIt) {
  write_config();
  {
    std::ofstream log(root + "/c/tav/TAVHOST.LOG", std::ios::binary);
    log << std::string(1024, 'x');  // the limit below: two blocks of 512 bytes
  }
  std::string out;
  EXPECT_EQ(run_program({"/bin/sh", "-c",
                         "trap '' XFSZ; ulimit -f 2; exec \"$0\" --config \"$1\" run paints",
                         test_program_path("tavhost"), config},
                        root + "/out.txt", &out),
            6)
      << out;
  EXPECT_NE(out.find("tavhost: cannot write the log C:\\TAV\\TAVHOST.LOG: File too large\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("cannot write the log", out.find("cannot write the log") + 1),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("task 14 (tavhost_probe) finished"), std::string::npos) << out;
  EXPECT_NE(out.find("run ended: exit status 6 (the log could not be written)"), std::string::npos)
      << out;
  EXPECT_EQ(slurp(root + "/c/tav/TAVHOST.LOG"), std::string(1024, 'x'));
}

// The run creates what is its owner's and its group's only, whatever the
// caller's umask; a run as root says so, on standard error and in the log.
TEST_F(Tavhost, FilesOfTheRunAreOwnerAndGroupOnlyAndARootRunSaysSo) {
  write_config();
  std::string out;
  std::string err_file = root + "/err.txt";
  ASSERT_EQ(
      run_program({"/bin/sh", "-c", "umask 000; exec \"$0\" --config \"$1\" run paints 2>\"$2\"",
                   test_program_path("tavhost"), config, err_file},
                  root + "/out.txt", &out),
      0)
      << out;
  struct stat st;
  ASSERT_EQ(stat((root + "/c/tav/TAVHOST.LOG").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::string err = slurp(err_file);
  std::string log = slurp(root + "/c/tav/TAVHOST.LOG");
  const std::string says = "tavhost: running as root: every task and its engine run as root too";
  if (geteuid() == 0) {
    EXPECT_NE(err.find(says), std::string::npos) << err;
    EXPECT_NE(log.find(says), std::string::npos) << log;
  } else {
    EXPECT_EQ(err.find(says), std::string::npos) << err;
  }
}

// Only the product's task programs run, named alone and started from the
// programs' own folder: a shell by any spelling, a path or another program
// is refused at its line before any task starts, and the script the shell
// would have run in the node directory writes nothing.
TEST_F(Tavhost, OnlyTheTaskProgramsRunByName) {
  std::ofstream(root + "/c/tav/node/TV") << "#!/bin/sh\necho ran > " << root << "/ran\n";
  ASSERT_EQ(chmod((root + "/c/tav/node/TV").c_str(), 0755), 0);
  struct Case {
    const char* program;
    std::vector<std::string> env;
    const char* says;
  } cases[] = {
      {"sh",
       {},
       "sh is not a task program of the product: corvo, halden, pelly, update, "
       "tarnwick or bresol"},
      {"/bin/sh", {}, "/bin/sh: a task program is named by its name alone"},
      {"C:\\WINDOWS\\SH.EXE", {}, "C:\\WINDOWS\\SH.EXE: a task program is named"},
      {"..\\..\\bin\\sh", {}, "..\\..\\bin\\sh: a task program is named"},
      {"corvo.exe", {}, "corvo.exe: a task program is named by its name alone"},
      {"tav2comm", {}, "tav2comm is not a task program"},
      {"tavhost", {}, "tavhost is not a task program"},
      {"tavhost_probe", {"TAVHOST_TEST_PROBE"}, "tavhost_probe is not a task program"},
      {"tavhost_probe", {"TAVHOST_TEST_PROBE=yes"}, "tavhost_probe is not a task program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    extraTasks = std::string("[task 40]\nname = shell\nprogram = ") + c.program +
                 "\nnode_dir = C:\\TAV\\NODE\n";
    write_config();
    std::string out;
    EXPECT_EQ(run_program({test_program_path("tavhost"), "--config", config, "run", "shell"},
                          root + "/out.txt", &out, c.env),
              2)
        << out;
    std::string text = slurp(config);  // the line of the first such program
    std::string key = "\nprogram = " + std::string(c.program) + "\n";
    ptrdiff_t line = std::count(text.begin(), text.begin() + text.find(key) + 1, '\n') + 1;
    std::string at = config + ":" + std::to_string(line) + ": [task ";
    EXPECT_EQ(out.find("tavhost: " + at), 0u) << out;
    EXPECT_NE(out.find(std::string("] program: ") + c.says), std::string::npos) << out;
    EXPECT_EQ(out.find("starting task"), std::string::npos) << out;
    EXPECT_FALSE(std::ifstream(root + "/ran").good()) << out;
  }
}

// A window painted 200 times (a kit's nodes added and updated in turn): not
// on a terminal a line for each phase and the end; on a terminal one line
// rewritten in place.
TEST_F(Tavhost, AWindowsRepaintsAreALinePerPhaseOrOneLineOnATerminal) {
  std::string out;
  ASSERT_EQ(run({"run", "paints"}, &out), 0) << out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.rfind("| ", 0) == 0) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "| Updating PROBE Network Connect...   Adding node: N0",
                       "| Updating PROBE Network Connect...   Updating node: N1",
                       "| Updating PROBE Network Connect...   F I N I S H E D ! !",
                   }))
      << out;

  write_config();
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(test_program_path("tavhost").c_str(), "tavhost", "--config", config.c_str(), "run",
          "paints", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string tty;
  char buf[4096];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) tty.append(buf, static_cast<size_t>(n));
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tty;
  // Every paint rewrites the line; the last one stays when the window closes.
  size_t rewrites = 0;
  for (size_t p = 0; (p = tty.find("\r\033[K| Updating PROBE", p)) != std::string::npos; p++)
    rewrites++;
  EXPECT_GE(rewrites, 200u) << tty;
  EXPECT_NE(tty.find("\r\033[K| Updating PROBE Network Connect...   Updating node: N199\r\033[K| "
                     "Updating PROBE Network Connect...   F I N I S H E D ! !\r\ntavhost: window "),
            std::string::npos)
      << tty;
}

// The programs the host starts, run by hand by an operator: each says that
// it is not run on its own and fails.
TEST(ProgramsRunByHand, SaySoAndFail) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {"corvo", {}, 2, "corvo: a task program of TAV II: its host starts it (tavhost run TASK"},
      {"halden", {"TV", "1", "0", "0", "s", "0", "0", "1", "1", "0"}, 2, "halden: a task program"},
      {"pelly", {}, 2, "pelly: a task program"},
      {"update", {}, 2, "update: a task program"},
      {"tarnwick", {}, 2, "tarnwick: a task program"},
      {"bresol", {}, 2, "bresol: a task program"},
      {"tav2comm",
       {"4128", "CORVOLN", "3", "768", "call"},
       1,
       "tav2comm: not started by a comm task: corvo, halden and pelly start the engine"},
      {"tav2comm", {}, 1, "tav2comm: not started by a comm task"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    std::vector<std::string> words = {test_program_path(c.program)};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_EQ(run_program(words, testing::TempDir() + "/by-hand.txt", &out,
                          {"TAV_CHAN_FD", "TAV_DRIVES=C=/nonexistent"}),
              c.status)
        << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(out.find("report"), std::string::npos) << out;  // no report without a host
  }
}

// --version, as help2man reads it: the program, the product, the version.
TEST(ProgramsRunByHand, TellTheirVersion) {
  for (const char* program : {"tavhost", "tav2comm"}) {
    SCOPED_TRACE(program);
    std::string out;
    EXPECT_EQ(run_program({test_program_path(program), "--version"},
                          testing::TempDir() + "/version.txt", &out),
              0);
    EXPECT_EQ(out.substr(0, out.find('\n')), std::string(program) + " (TAV II) " TAV_VERSION);
  }
}

}  // namespace

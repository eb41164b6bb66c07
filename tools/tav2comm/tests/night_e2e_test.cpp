// A night as the operator reads it afterwards: for each way a task can
// end (good, a changed host key on a real sshd, a refused sign-on, a quiet
// mailbox, a kit installed in part, a night killed half way) the host's
// summary line in the log and the task's object in the night file say the
// same, with the cause in plain words. Runs in scaled time; the line moves
// data at once.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "comm/tests/comm_e2e_support.h"
#include "sshd_fixture.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// 46 bytes, counting both CR LF pairs. The "good" case takes its expected byte counts from size(),
// so this text can change without touching the table.
const std::string kOutgoing = "UNB+UNOA:1+NODE+NET+930222:0800+1'\r\nUNZ+1+1'\r\n";
const std::string kWaiting = "UNB+UNOA:1+NET+NODE+930222:0700+9'\r\nUNZ+1+9'\r\n";

// One JSON object a line, keyed by S00. The tasks in config() name the 00200 and 00300 keys, while
// the summaries also show the matching 00100 record as the network. Its S41 (ABC, HAL1, PEL1) is
// the mailbox, so it must equal the folder name the cases create under the engine's directory.
const char kRecords[] =
    "{\"S00\":\"TAVSystem00100\",\"S02\":\"1\",\"L29\":100}\n"
    "{\"S00\":\"NETA00100\",\"S02\":\"2\",\"S03\":\"NETA\"}\n"
    "{\"S00\":\"CORVO00100\",\"S03\":\"CORVOLN\",\"S41\":\"ABC\",\"S43\":\"5551000\","
    "\"I20\":60,\"I21\":1,\"I22\":1,\"I24\":60}\n"
    "{\"S00\":\"CORVO00200\",\"S43\":\"5551234\",\"I19\":1,\"I20\":60,\"I21\":1,\"I22\":1,"
    "\"I26\":1}\n"
    "{\"S00\":\"Halden00100\",\"S03\":\"HALDENLN\",\"S41\":\"HAL1\",\"S42\":\"USER9\","
    "\"S43\":\"5551000\",\"I20\":60,\"I21\":2,\"I22\":2}\n"
    "{\"S00\":\"Halden00200\",\"S43\":\"5551234\",\"I19\":1,\"I20\":60,\"I21\":2,\"I22\":2,"
    "\"I26\":1}\n"
    "{\"S00\":\"Pelly00100\",\"S03\":\"Pelly\",\"S41\":\"PEL1\",\"S42\":\"NODE7\","
    "\"S43\":\"5551000\",\"I20\":60,\"I21\":1,\"I22\":1}\n"
    "{\"S00\":\"Pelly00300\",\"S43\":\"5551234\",\"I20\":60,\"I21\":1,\"I22\":1,\"I26\":2}\n"
    "{\"S00\":\"IBMNet00200\",\"S40\":\"ACCT01\",\"S41\":\"ACMEUSR\",\"S42\":\"EDI\"}\n";

// The night file's objects, one a line; a line that is no JSON fails.
std::vector<Json> night_objects(const fs::path& p) {
  // The order of the lines is kept, and callers rely on it: the task's object comes first, the
  // run's after it. Json::parse throws on a bad line, including an empty one or one cut short, and
  // that ends the test as failed. The newline after the last object adds no element.
  std::vector<Json> out;
  std::istringstream in(comm_e2e_slurp(p));
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// Builds one product directory that both tests below run tavhost in. SetUp lays out the folders,
// the line scenario and the node records, config() writes the host configuration from them, and a
// test then reads log() and night_file(). Mailboxes are local folders under `engine`, except for a
// task that names the network "box", which goes to the real server.
struct NightEndToEnd : CommEndToEnd {
  TestSshd sshd;
  std::string sftp_why;  // why the server cannot run here; empty: it runs
  // `remote` is the mailbox root on the server, `keys` the real folder behind C:\KEYS, and
  // `engine` the root of the local mailboxes.
  fs::path remote, keys, engine;

  void SetUp() override {
    prepare({"tavhost", "tav2comm", "tavdb", "corvo", "halden", "pelly", "update", "tarnwick"});
    // A skip or a fatal failure inside prepare() only returns from prepare(), so it has to be
    // checked here before its directories are used.
    if (IsSkipped() || HasFatalFailure()) return;
    remote = dir / "remote";
    keys = c / "KEYS";
    engine = dir / "engine";
    fs::create_directories(remote);
    fs::create_directories(keys);
    comm_e2e_put(dir / "line.ini",
                 "[line]\nsend_rate = 0\nreceive_rate = 0\n[network]\nmailboxes = " +
                     engine.string() + "\n");
    // The programs started later inherit this variable. It outlives the test within this process,
    // which is why TearDown removes it.
    setenv("TAV2COMM_SCENARIO", (dir / "line.ini").c_str(), 1);
    load_records(kRecords);
    // The node_dir of each comm task and of the acme task in config(); PELLY2 is the directory of
    // task 4, whose name is pelly.
    for (const char* n : {"CORVO", "HALDEN", "PELLY2", "IBMNET/ACME"})
      fs::create_directories(c / "TAV" / n);
    // The kit case creates its system database in this folder, and config() maps drive A: to the
    // kit directory above it.
    fs::create_directories(dir / "kit" / "TAVII" / "SYSTEM");
    // A server that cannot start does not end SetUp: the reason is kept, and only the case that
    // needs the server fails on it.
    sftp_why = start_sftp();
  }
  // googletest calls this even when SetUp gave up early, so stop() can meet a server that was
  // never started.
  void TearDown() override {
    unsetenv("TAV2COMM_SCENARIO");
    sshd.stop();
    CommEndToEnd::TearDown();
  }

  // The SFTP network "box" on a real server, for the tasks that name it.
  std::string start_sftp() {
    std::string why = sshd.start(dir / "sshd");
    if (!why.empty()) return why;
    fs::copy_file(sshd.user_key(), keys / "user_key", fs::copy_options::overwrite_existing);
    // The engine refuses a key file that others may read. With mode 0644 the dial would fail with
    // message 573 before the host key case got to its own point.
    chmod((keys / "user_key").c_str(), 0600);
    // Starts out with the server's true key; the "changed host key" case later replaces it.
    sshd.write_known_hosts(keys / "known_hosts", sshd.host_key());
    return "";
  }

  // Built anew on each call, from the server's current port and user. The section numbers are part
  // of what is tested: the log names tasks by them, as in "summary of task 5 (update)".
  std::string config() const {
    std::string host = host_sections();
    // Inserting before "[values]" puts the drive line at the end of the section ahead of it. If
    // host_sections() had no such heading, insert() would throw on npos.
    host.insert(host.find("[values]"), "A = " + (dir / "kit").string() + "\n");
    // Port 22 and "nobody" only keep the section complete when no server started; the one task
    // that uses it, corvo-sftp, is then not run.
    return host + "[network box]\nserver = 127.0.0.1\nport = " +
           std::to_string(sshd.port ? sshd.port : 22) +
           "\nuser = " + (sshd.user.empty() ? std::string("nobody") : sshd.user) +
           "\nkey_file = C:\\KEYS\\user_key\nknown_hosts = C:\\KEYS\\known_hosts\nroot = " +
           remote.string() +
           "\nconnect_timeout = 10\n"
           "[task 1]\nname = corvo\nprogram = corvo\nnode_key = CORVO00200\n"
           "node_dir = C:\\TAV\\CORVO\nunattended = yes\n"
           "[task 2]\nname = corvo-sftp\nprogram = corvo\nnode_key = CORVO00200\n"
           "node_dir = C:\\TAV\\CORVO\nunattended = yes\nnetwork = box\n"
           "[task 3]\nname = halden\nprogram = halden\nnode_key = Halden00200\n"
           "node_dir = C:\\TAV\\HALDEN\nunattended = yes\n"
           "[task 4]\nname = pelly\nprogram = pelly\nnode_key = Pelly00300\n"
           "node_dir = C:\\TAV\\PELLY2\nunattended = yes\n"
           "[task 5]\nname = kit\nprogram = update\nnode_dir = C:\\TAV\nkit_dir = A:\\\n"
           "unattended = yes\n"
           "[task 6]\nname = acme\nprogram = tarnwick\nnode_key = IBMNet00200\n"
           "node_dir = C:\\TAV\\IBMNET\\ACME\n";
  }
  fs::path log() const { return c / "TAV" / "TAVHOST.LOG"; }
  fs::path night_file() const { return c / "TAV" / "TAVHOST.JSL"; }
};

// Each outcome through tavhost: its exit status, its summary line, and its
// night-file object.
TEST_F(NightEndToEnd, EachOutcomeHasItsSummaryLineAndNightObject) {
  // One row of the table: `setup` prepares the files, tavhost runs `task`, and the remaining
  // fields are compared with the log, the night file and the report.
  struct Case {
    const char* name;
    bool sftp;  // needs the real server
    std::function<void(NightEndToEnd&)> setup;
    const char* task;
    // The exit status of tavhost, not of the task: here 0 for ok and quiet, 3 for failed, 4 for
    // partial.
    int exit;
    // Looked for in this order, each after the end of the one before, so text that varies, such as
    // a port number, can lie between two parts.
    std::vector<std::string> summary;  // parts of the summary line
    const char* outcome;
    int message;         // 0: null
    const char* reason;  // part of the reason; nullptr: null
    // `sent` and `received` are bytes, not files.
    int sent, received, dials;
    const char* network;  // nullptr: null
  };
  // The rows share one fixture and run in order. Only the log and the night file are cleared
  // between them: the known-hosts file stays changed after the second row, so a later row on the
  // network "box" would have to restore it.
  const Case cases[] = {
      {"good",
       false,
       [](NightEndToEnd& t) {
         comm_e2e_put(t.c / "TAV" / "CORVO" / "mail_out.new", kOutgoing);
         comm_e2e_put(t.engine / "ABC" / "waiting" / "0001.edi", kWaiting);
       },
       "corvo",
       0,
       {"summary of task 1 (corvo): ok; node CORVO00200 at C:\\TAV\\CORVO; network CORVO00100, "
        "mailbox ABC; sent 1 file, " +
        std::to_string(kOutgoing.size()) + " bytes; received 1 file, " +
        std::to_string(kWaiting.size()) + " bytes; 1 dial, 0 retries; session "},
       "ok",
       0,
       nullptr,
       static_cast<int>(kOutgoing.size()),
       static_cast<int>(kWaiting.size()),
       1,
       "CORVO00100"},
      {"changed host key",
       true,
       [](NightEndToEnd& t) {
         comm_e2e_put(t.c / "TAV" / "CORVO" / "mail_out.new", kOutgoing);
         // The server goes on offering its own key while the file now lists another, so the check
         // fails and no mail moves.
         t.sshd.write_known_hosts(t.keys / "known_hosts", t.sshd.dir / "new_host_key");
       },
       "corvo-sftp",
       3,
       {"summary of task 2 (corvo): failed (host key check failed: the key of 127.0.0.1 port ",
        ") is not the one in C:\\KEYS\\known_hosts; connection refused), message 573; node "
        "CORVO00200",
        "; sent 0 files, 0 bytes; received 0 files, 0 bytes; 1 dial, 1 retry"},
       "failed",
       573,
       "is not the one in C:\\KEYS\\known_hosts",
       0,
       0,
       1,
       "CORVO00100"},
      {"sign-on refused",
       false,
       [](NightEndToEnd& t) {
         fs::path node = t.c / "TAV" / "HALDEN";
         comm_e2e_put(node / "halden.sgn", "id = QMXTRV47\npassword = KWN*LOP\n");
         chmod((node / "halden.sgn").c_str(), 0600);
         comm_e2e_put(node / "mail_out.new", kOutgoing);
         // The same id as in halden.sgn but a different password, which is what makes the network
         // refuse the sign-on.
         comm_e2e_put(t.engine / "HAL1" / "signon", "QMXTRV47;ABC*DEF\r\n");
       },
       "halden",
       3,
       {"summary of task 3 (halden): failed (sign-on refused by the network for mailbox HAL1",
        "), message 571; node Halden00200 at C:\\TAV\\HALDEN; network Halden00100, mailbox "
        "HAL1; sent 0 files, 0 bytes; received 0 files, 0 bytes; 1 dial, 1 retry"},
       "failed",
       571,
       "sign-on refused by the network for mailbox HAL1",
       0,
       0,
       1,
       "Halden00100"},
      {"quiet mailbox",
       false,
       [](NightEndToEnd& t) { fs::create_directories(t.engine / "PEL1" / "waiting"); },
       "pelly",
       0,
       {"summary of task 4 (pelly): quiet (nothing was sent and nothing received); node "
        "Pelly00300 at C:\\TAV\\PELLY2; network Pelly00100, mailbox PEL1; sent 0 files, 0 "
        "bytes; received 0 files, 0 bytes; 1 dial, 0 retries"},
       "quiet",
       0,
       "nothing was sent and nothing received",
       0,
       0,
       1,
       "Pelly00100"},
      {"kit installed in part",
       false,
       [](NightEndToEnd& t) {
         // A network kit with a data tree, and no data directory to take it.
         comm_e2e_put(t.dir / "kit" / "install", "kit\r\nnetwork\r\n");
         comm_e2e_put(t.dir / "kit" / "TAVII" / "A.TXT", "a");
         // The file that cannot be installed. A.TXT still goes in, hence "files 1 installed"
         // together with the outcome "partial".
         comm_e2e_put(t.dir / "kit" / "EDATA" / "X.DAT", "data");
         comm_e2e_put(t.dir / "kit.jsonl", "{\"S00\":\"NETA00100\",\"S03\":\"NETA\"}\n");
         // ASSERT_EQ leaves only this lambda; the loop stops the test through HasFatalFailure()
         // after calling setup.
         ASSERT_EQ(
             t.sh(t.bin + "/tavdb create " + (t.dir / "kit/TAVII/SYSTEM/S.TAV").string() + " && " +
                  t.bin + "/tavdb load " + (t.dir / "kit/TAVII/SYSTEM/S.TAV").string() + " < " +
                  (t.dir / "kit.jsonl").string()),
             0)
             << t.out;
       },
       "kit",
       4,
       {"summary of task 5 (update): partial (Kit A:\\ installed only in part: ",
        "), message 366; node none at C:\\TAV; kit A:\\: nodes ", " deleted; files 1 installed; "},
       "partial",
       366,
       "installed only in part: The data files cannot be installed",
       0,
       0,
       0,
       nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A missing server counts as a failure rather than a skip, yet the other rows still run.
    if (k.sftp && !sftp_why.empty()) {
      ADD_FAILURE() << "no sshd: " << sftp_why;
      continue;
    }
    // Without this the files would grow from row to row: the first summary found would be an old
    // one, and the second row would see four night objects instead of two.
    fs::remove(log());
    fs::remove(night_file());
    k.setup(*this);
    if (HasFatalFailure()) return;
    EXPECT_EQ(host_run(config(), k.task), k.exit) << out;
    std::string text = comm_e2e_slurp(log());
    size_t line = text.find(" tavhost: summary of task ");
    ASSERT_NE(line, std::string::npos) << text;
    // Cuts the line at its CR LF. Were there none, the length would wrap to a huge value and
    // substr would take the rest of the text.
    std::string summary = text.substr(line, text.find("\r\n", line) - line);
    size_t at = 0;
    for (const std::string& part : k.summary) {
      size_t next = summary.find(part, at);
      EXPECT_NE(next, std::string::npos) << part << "\n" << summary;
      // A part that is missing leaves `at` where it was, so the parts after it are still checked
      // and reported.
      if (next != std::string::npos) at = next + part.size();
    }
    std::vector<Json> night = night_objects(night_file());
    // One object for the task, then one for the run.
    ASSERT_EQ(night.size(), 2u) << comm_e2e_slurp(night_file());
    const Json& j = night[0];
    EXPECT_EQ(j["type"], "task");
    EXPECT_EQ(j["outcome"], k.outcome);
    // Both branches are made Json so that "no message" compares as null and not as the number 0.
    EXPECT_EQ(j["message"], k.message ? Json(k.message) : Json(nullptr));
    if (k.reason)
      EXPECT_NE(j["reason"].get<std::string>().find(k.reason), std::string::npos) << j.dump();
    else
      EXPECT_EQ(j["reason"], nullptr);
    EXPECT_EQ(j["sent"]["bytes"], k.sent);
    EXPECT_EQ(j["received"]["bytes"], k.received);
    EXPECT_EQ(j["dials"], k.dials);
    // A comm task whose exchange failed ends with exit status 1.
    EXPECT_EQ(j["exit"], k.message == 571 || k.message == 573 ? 1 : 0);
    EXPECT_EQ(night[1]["type"], "run");
    EXPECT_EQ(night[1]["exit"], k.exit);
    EXPECT_EQ(night[1]["tasks"], 1);
    // The shared `run` value ties a task's object to its run.
    EXPECT_EQ(night[1]["run"], j["run"]);
    // Compared as std::string, since == on two char pointers would compare addresses. Only the
    // update program fills the "update" object.
    if (std::string(k.task) == "kit") {
      EXPECT_EQ(j["update"]["kit"], "A:\\");
      EXPECT_EQ(j["update"]["files_installed"], 1);
    } else {
      EXPECT_EQ(j["update"], nullptr);
    }
    EXPECT_EQ(j["network"], k.network ? Json(k.network) : Json(nullptr));
    // The report's row of the task: its mark, program and node, and the reason.
    ASSERT_EQ(
        sh(bin + "/tavhost --config " + (dir / "tavhost.ini").string() + " report --nights 1"), 0)
        << out;
    // The report writes the two bad outcomes in capitals and the others as the night file has
    // them, "ok" or "quiet".
    std::string mark = k.outcome == std::string("failed")    ? "FAILED"
                       : k.outcome == std::string("partial") ? "PARTIAL"
                                                             : k.outcome;
    size_t nl = out.find('\n');
    // The report's second line: the text between its first and second newline. One row is enough,
    // as the night file holds a single task.
    std::string row = out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1);
    // rfind with position 0 can match only at the start, so this tests that the row begins with
    // the mark.
    EXPECT_EQ(row.rfind("  " + mark + " ", 0), 0u) << out;
    EXPECT_NE(row.find(" " + j["program"].get<std::string>() + " "), std::string::npos) << out;
    // The kit task has no node ("node none" in its summary), and calling get on null would throw.
    if (j["node"].is_string()) {
      EXPECT_NE(row.find(" " + j["node"].get<std::string>() + " "), std::string::npos) << out;
    }
    if (k.reason) {
      EXPECT_NE(row.find(k.reason), std::string::npos) << out;
    }
    if (k.message) {
      EXPECT_NE(row.find("message " + std::to_string(k.message) + ": "), std::string::npos) << out;
    }
  }
}

// A night killed half way keeps the object of every task that ended, and
// no object of the one it was running nor of the run.
TEST_F(NightEndToEnd, AKilledNightKeepsTheTasksThatEnded) {
  // The second task's line rings and never answers.
  comm_e2e_put(dir / "line.ini",
               "[line]\nsend_rate = 0\nreceive_rate = 0\n[network]\nmailboxes = " +
                   engine.string() + "\n[dial]\nresult = noanswer\n");
  comm_e2e_put(c / "TAV" / "CORVO" / "mail_out.new", kOutgoing);
  // This test starts tavhost itself, so that it can be killed while running, and must write the
  // configuration first.
  comm_e2e_put(dir / "tavhost.ini", config());
  pid_t pid = fork();
  if (pid == 0) {
    // Gives the night a process group of its own, so that the kill below does not reach the test.
    // The parent makes the same call, because either process may run first and the group must
    // exist before the kill.
    setpgid(0, 0);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // "acme" comes first and ends by itself; "corvo" then hangs on the unanswered line, which
    // leaves one finished task and one running.
    execl((bin + "/tavhost").c_str(), "tavhost", "--config", (dir / "tavhost.ini").c_str(), "run",
          "acme", "corvo", static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit keeps the child from running the test program's exit
    // handlers.
    _exit(127);
  }
  // After a failed fork pid is -1, and kill(-pid) would then aim at process 1.
  ASSERT_GT(pid, 0);
  setpgid(pid, pid);
  // The second task has started once the log says so: a minute at most.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool started = false;
  while (!started && std::chrono::steady_clock::now() < until) {
    // The number is that of the [task 1] section, not the place in the run, where corvo is second.
    started = comm_e2e_slurp(log()).find("starting task 1: corvo") != std::string::npos;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A negative number addresses the whole group, so programs tavhost started that stayed in it die
  // too. SIGKILL cannot be caught, so tavhost cannot write a closing object. The kill comes before
  // the ASSERT on `started`, so a timeout leaves no group running.
  kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(started) << comm_e2e_slurp(log());
  std::vector<Json> night = night_objects(night_file());
  ASSERT_EQ(night.size(), 1u) << comm_e2e_slurp(night_file());
  EXPECT_EQ(night[0]["type"], "task");
  EXPECT_EQ(night[0]["program"], "tarnwick");
  EXPECT_EQ(night[0]["outcome"], "ok");
  // The same count as "1 statement written" in the summary line checked next.
  EXPECT_EQ(night[0]["jcl"]["statements"], 1);
  EXPECT_NE(comm_e2e_slurp(log()).find("summary of task 6 (tarnwick): ok; node IBMNet00200 at "
                                       "C:\\TAV\\IBMNET\\ACME; 1 statement written; "),
            std::string::npos)
      << comm_e2e_slurp(log());
}

}  // namespace

namespace {

// The sample configuration and system database as shipped, with the drives
// moved into the test's directory: every night of it runs and does its job.
TEST_F(CommEndToEnd, EachSampleNightRunsAsShipped) {
  prepare(
      {"tavhost", "tav2comm", "tavdb", "corvo", "halden", "pelly", "update", "tarnwick", "bresol"});
  if (IsSkipped() || HasFatalFailure()) return;
  // Values inherited from the caller's environment could change the line or the mailboxes; the
  // sample has to run on its own settings.
  unsetenv("TAV2COMM_SCENARIO");
  unsetenv("TAV2COMM_NETWORK");
  std::string ini = comm_e2e_slurp(TAV_SAMPLE_INI);
  for (const char* drive : {"C = /srv/tav/c", "A = /srv/tav/kits"}) {
    size_t at = ini.find(drive);
    // The drive lines must stand in the sample exactly as spelled here; a changed sample stops the
    // test instead of running on the real paths.
    ASSERT_NE(at, std::string::npos) << drive;
    ini.replace(at, strlen(drive),
                drive[0] == 'C' ? "C = " + c.string() : "A = " + (dir / "kits").string());
  }
  load_records(comm_e2e_slurp(TAV_SAMPLE_NODES));
  fs::path tav = c / "TAV";
  for (const char* d : {"IBMNET/ACME", "CORVO", "HALDEN", "PELLY"}) fs::create_directories(tav / d);
  // A network kit for the IBM network: one file.
  fs::path kits = dir / "kits";
  comm_e2e_put(kits / "install", "kit\r\nnetwork\r\n");
  comm_e2e_put(kits / "TAVII" / "README.TXT", "read me");
  comm_e2e_put(dir / "kit.jsonl",
               "{\"S00\":\"IBMNet00100\",\"S03\":\"IBMNet\",\"I11\":0,\"S08\":\"IBM Information "
               "Exchange\",\"S18\":\"C:\\\\TAV\\\\IBMNET\"}\n");
  fs::path kitDb = kits / "TAVII" / "SYSTEM" / "S.TAV";
  fs::create_directories(kitDb.parent_path());
  // The kit carries its own system database, made with the same tavdb commands as in the partial
  // kit case.
  ASSERT_EQ(sh(bin + "/tavdb create " + kitDb.string() + " && " + bin + "/tavdb load " +
               kitDb.string() + " < " + (dir / "kit.jsonl").string()),
            0)
      << out;
  // Each comm node's mail, in the mailboxes the engine keeps in its node
  // directory; halden's sign-on as the sample describes it.
  for (const char* n : {"CORVO", "HALDEN", "PELLY"})
    comm_e2e_put(tav / n / "mail_out.new", kOutgoing);
  comm_e2e_put(tav / "CORVO" / "network" / "ABC" / "waiting" / "0001.edi", kWaiting);
  comm_e2e_put(tav / "HALDEN" / "halden.sgn", "id = QMXTRV47\npassword = KWN*LOP\n");
  chmod((tav / "HALDEN" / "halden.sgn").c_str(), 0600);
  // The same id and password as in halden.sgn, so this sign-on succeeds.
  comm_e2e_put(tav / "HALDEN" / "network" / "HAL1" / "signon", "QMXTRV47;KWN*LOP\r\n");
  comm_e2e_put(tav / "HALDEN" / "network" / "HAL1" / "waiting" / "0001.edi", kWaiting);
  comm_e2e_put(tav / "PELLY" / "network" / "PEL1" / "waiting" / "0001.edi", kWaiting);

  // `name` is what tavhost is asked to run; `check` looks at the files that run should have left
  // behind.
  struct Night {
    const char* name;
    std::function<void()> check;
  };
  const Night nights[] = {
      {"send-acme",
       [&] {
         EXPECT_NE(comm_e2e_slurp(tav / "IBMNET" / "mail_out.new")
                       .find("SEND ACCOUNT(ACCT01) USERID(ACMEUSR) CLASS('EDI');"),
                   std::string::npos);
       }},
      {"nicknames",
       [&] {
         EXPECT_NE(comm_e2e_slurp(tav / "IBMNET" / "bresol.tmp").find("DEFINE NICKNAME(ACME)"),
                   std::string::npos);
       }},
      {"kit", [&] { EXPECT_EQ(comm_e2e_slurp(tav / "README.TXT"), "read me"); }},
      {"night",
       [&] {
         // Compares whole contents, so mail that was cut short or altered fails as well as mail
         // that is missing.
         EXPECT_EQ(comm_e2e_slurp(tav / "CORVO" / "network" / "ABC" / "filed" / "0001.dat"),
                   kOutgoing);
         EXPECT_EQ(comm_e2e_slurp(tav / "CORVO" / "mail_in.new"), kWaiting);
       }},
      {"halden-night",
       [&] {
         EXPECT_EQ(comm_e2e_slurp(tav / "HALDEN" / "network" / "HAL1" / "filed" / "0001.dat"),
                   kOutgoing);
         EXPECT_EQ(comm_e2e_slurp(tav / "HALDEN" / "mail_in.new"), kWaiting);
       }},
      {"pelly-night",
       [&] {
         // Filed in the node's mailbox, not as unaddressed, and its mail came.
         EXPECT_EQ(comm_e2e_slurp(tav / "PELLY" / "network" / "PEL1" / "filed" / "0001.dat"),
                   kOutgoing);
         EXPECT_FALSE(fs::exists(tav / "PELLY" / "network" / ".unaddressed"));
         EXPECT_EQ(comm_e2e_slurp(tav / "PELLY" / "mail_in.new"), kWaiting);
       }},
  };
  for (const Night& n : nights) {
    SCOPED_TRACE(n.name);
    // Keeps the count below at two objects, one task and its run, for each name.
    fs::remove(tav / "TAVHOST.JSL");
    EXPECT_EQ(host_run(ini, n.name), 0) << out;
    // Called even after a bad exit status, so that a failure also shows which files are wrong.
    n.check();
    std::vector<Json> night = night_objects(tav / "TAVHOST.JSL");
    ASSERT_EQ(night.size(), 2u) << comm_e2e_slurp(tav / "TAVHOST.JSL");
    EXPECT_EQ(night[0]["outcome"], "ok") << night[0].dump();
    EXPECT_EQ(night[1]["exit"], 0);
  }
}

}  // namespace

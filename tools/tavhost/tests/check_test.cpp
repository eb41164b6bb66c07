// tavhost check: each thing a night would trip on, named at its line or
// file before the night, and the SFTP servers tried against a real sshd.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/hostlib/tests/run_program.h"
#include "tools/tav2comm/tests/sshd_fixture.h"

namespace fs = std::filesystem;

namespace {

// Builds a product directory that passes, breaks one thing in it per case, runs the built tavhost
// with its check command and compares status and text. The configuration is composed afresh by
// text() from port, key and edits, so a case changes either those members or the files under c.
// check() writes that text and sets config; at() counts lines in the same text, so it is called
// after check() and before the members change again. Both tables of cases call make_product()
// before each case.
struct Check : ::testing::Test {
  fs::path root, c;
  std::string config;
  int port = 22;  // the [network box] server's port
  std::string key = "C:\\TAV\\KEYS\\user_key";
  std::vector<std::pair<std::string, std::string>> edits;  // replaced in the configuration

  void SetUp() override {
    char tmpl[] = "/tmp/tavhost-check-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    c = root / "c";
    make_product();
  }
  void TearDown() override { fs::remove_all(root); }

  // A product directory a night can run in: the system database of the
  // sample nodes, corvo's and halden's node directories, halden's sign-on
  // file, the key and known-hosts files.
  void make_product() {
    // Starting from an empty tree keeps one case's removals, links and modes out of the next. Only
    // edits is cleared here: port and key keep their values, so a test that changes them sets them
    // back itself.
    fs::remove_all(c);
    for (const char* d : {"TAV/SYSTEM", "TAV/CORVO", "TAV/HALDEN", "TAV/KEYS"})
      fs::create_directories(c / d);
    std::string out;
    // tavdb learns the drive map from the environment, where tavhost reads it from [drives]; both
    // map C to the same directory. The single quotes in the commands keep the shell from taking
    // the backslashes of the DOS paths as escapes.
    std::string tavdb = "TAV_DRIVES='C=" + c.string() + "' " + test_program_path("tavdb");
    ASSERT_EQ(
        system((tavdb + " create 'C:\\TAV\\SYSTEM\\S.TAV' > " + (root / "load.txt").string() +
                " 2>&1 && " + tavdb + " load 'C:\\TAV\\SYSTEM\\S.TAV' < " TAV_SAMPLE_NODES " >> " +
                (root / "load.txt").string() + " 2>&1")
                   .c_str()),
        0)
        << test_file_text(root / "load.txt");
    put(c / "TAV/HALDEN/halden.sgn", "id = QMXTRV47\npassword = KWN*LOP\n", 0600);
    put(c / "TAV/KEYS/user_key", "no key\n", 0600);
    put(c / "TAV/KEYS/known_hosts", "", 0600);
    edits.clear();
  }
  // The stream is a temporary, closed at the end of its statement, so the text is written before
  // the mode is set. chmod is needed because the mode a new file gets depends on the umask, and
  // the check judges these modes.
  static void put(const fs::path& p, const std::string& text, mode_t mode) {
    std::ofstream(p) << text;
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
  }

  // Only corvo names the network box; halden has none. The cases lean on the exact wording here:
  // edits are found by text, and at() by how a line begins.
  std::string text() const {
    std::string t = "[host]\nroot_dir = C:\\TAV\\\n[drives]\nC = " + c.string() +
                    "\n[values]\n0 = 3\n1 = 3\n2 = 768\n"
                    "[task 1]\nname = corvo\nprogram = corvo\nnode_key = CORVO00200\n"
                    "node_dir = C:\\TAV\\CORVO\nnetwork = box\n"
                    "[task 2]\nname = halden\nprogram = halden\nnode_key = Halden00200\n"
                    "node_dir = C:\\TAV\\HALDEN\n"
                    "[network box]\nserver = 127.0.0.1\nport = " +
                    std::to_string(port) + "\nuser = " + user() + "\nkey_file = " + key +
                    "\nknown_hosts = C:\\TAV\\KEYS\\known_hosts\nconnect_timeout = 10\n";
    // Applied in order, each to the first place its text is found, so a later edit sees what an
    // earlier one put in. Text that is not found fails the test, otherwise a case would go on to
    // check an unbroken product.
    for (const auto& [from, to] : edits) {
      size_t p = t.find(from);
      EXPECT_NE(p, std::string::npos) << from;
      if (p != std::string::npos) t.replace(p, from.size(), to);
    }
    return t;
  }
  // The account the test runs under is the one the server is asked to log in.
  static std::string user() {
    passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "nobody";
  }

  // FILE:LINE of the first line that begins with `line`.
  std::string at(const std::string& line) const {
    // The line break put in front ties the match to the start of a line, which also means that the
    // very first line, [host], cannot be found.
    std::string t = text();
    size_t p = t.find("\n" + line);
    if (p == std::string::npos) return "no line " + line;
    // Counts the line breaks up to and including the one found, plus one. For "root_dir = " the
    // break is at index 6, after [host]; one break is counted, so the line is 2.
    return config + ":" + std::to_string(std::count(t.begin(), t.begin() + p + 1, '\n') + 1);
  }

  int check(std::vector<std::string> args, std::string* out) {
    // at() and the expected texts use config, so they hold only after a first call of check().
    config = (root / "tavhost.ini").string();
    std::ofstream(config, std::ios::trunc) << text();
    std::vector<std::string> words = {test_program_path("tavhost"), "--config", config, "check"};
    words.insert(words.end(), args.begin(), args.end());
    return run_program(words, (root / "out.txt").string(), out);
  }
};

// Each fault is named once, at the line that sets what is wrong (or the
// file), with what to do; nothing else is found, and the status is 2. The
// product as made passes.
TEST_F(Check, EachFaultIsNamedAtItsLineWithWhatToDo) {
  std::string out;
  // The untouched product has to pass first; otherwise a problem seen below could come from
  // make_product() and not from the case.
  ASSERT_EQ(check({}, &out), 0) << out;
  EXPECT_NE(out.find("tavhost: check: " + config + ": all is well for every task"),
            std::string::npos)
      << out;
  fs::path keys = c / "TAV/KEYS";
  // make runs after make_product() and before check(). line is a beginning handed to at(), says a
  // part of the message, and args the tasks named; left out, every task is checked.
  struct Case {
    const char* name;
    std::function<void(Check&)> make;
    std::string line;  // the configuration's line named; empty: a file named
    std::string says;
    std::vector<std::string> args = {};
  } cases[] = {
      {"node directory missing", [](Check& t) { fs::remove_all(t.c / "TAV/CORVO"); },
       "node_dir = C:\\TAV\\CORVO",
       "[task 1] node_dir: C:\\TAV\\CORVO does not exist: make it, owned by the user"},
      {"node record missing",
       [](Check& t) {
         // The case's line is the edited one, since at() searches the text after the edits.
         t.edits = {{"node_key = CORVO00200", "node_key = CORVO00900"}};
       },
       "node_key = CORVO00900",
       "[task 1] node_key: there is no record CORVO00900 in C:\\TAV\\SYSTEM\\S.TAV: add the "
       "node's record (tavdb put)"},
      {"network record missing",
       [](Check& t) {
         std::string out;
         // The record deleted is Halden00100, not the Halden00200 of node_key. No line of the
         // configuration sets it, so the problem is expected at the header of the task's section.
         ASSERT_EQ(
             run_program(
                 {test_program_path("tavdb"), "delete", "C:\\TAV\\SYSTEM\\S.TAV", "Halden00100"},
                 (t.root / "del.txt").string(), &out, {"TAV_DRIVES=C=" + t.c.string()}),
             0)
             << out;
       },
       "[task 2]", "[task 2] the network's record Halden00100 is not in C:\\TAV\\SYSTEM\\S.TAV"},
      {"no system database", [](Check& t) { fs::remove(t.c / "TAV/SYSTEM/S.TAV"); },
       "root_dir = ", ": the system database C:\\TAV\\SYSTEM\\S.TAV does not exist: load it"},
      {"key file readable by group",
       [](Check& t) { ASSERT_EQ(chmod((t.c / "TAV/KEYS/user_key").c_str(), 0640), 0); },
       "key_file =", "[network box] key_file: C:\\TAV\\KEYS\\user_key ("},
      {"known hosts writable by group",
       [](Check& t) { ASSERT_EQ(chmod((t.c / "TAV/KEYS/known_hosts").c_str(), 0660), 0); },
       "known_hosts =", "known_hosts) has mode 0660: chmod 0600 "},
      {"key file a link",
       [](Check& t) {
         // The rename keeps the key's mode 0600, so the link is the only thing wrong.
         fs::rename(t.c / "TAV/KEYS/user_key", t.root / "outside_key");
         fs::create_symlink(t.root / "outside_key", t.c / "TAV/KEYS/user_key");
       },
       "key_file =", "user_key) is a symbolic link: put the file itself in its place"},
      {"sign-on file missing", [](Check& t) { fs::remove(t.c / "TAV/HALDEN/halden.sgn"); },
       "[task 2]", "[task 2] the sign-on file C:\\TAV\\HALDEN\\halden.sgn"},
      {"sign-on file readable by others",
       [](Check& t) { ASSERT_EQ(chmod((t.c / "TAV/HALDEN/halden.sgn").c_str(), 0604), 0); },
       "[task 2]", "halden.sgn) has mode 0604: chmod 0600 "},
      {"a drive missing",
       [](Check& t) {
         t.edits = {{"[drives]\n", "[drives]\nK = /nonexistent/kits\n"}};
       },
       "K = /nonexistent/kits",
       "drive K: /nonexistent/kits No such file or directory: make the directory or map K: "
       "elsewhere"},
      {"the log's directory missing",
       [](Check& t) {
         // Drive C itself exists, so that only the directory of the log is at fault.
         t.edits = {{"[host]\n", "[host]\nlog = C:\\NOLOG\\TAVHOST.LOG\n"}};
       },
       "log = ", "the log C:\\NOLOG\\TAVHOST.LOG cannot be written: its directory does not exist"},
      {"a value missing",
       [](Check& t) {
         // halden needs value 0 as well (host_missing_settings), so corvo alone is named to keep
         // this case to a single problem.
         t.edits = {{"0 = 3\n", ""}};
       },
       "[task 1]",
       "[task 1] value 0 (the number of archive generations",
       {"corvo"}},
      {"an unknown task",
       [](Check&) {},
       "",
       ": no task nine in the configuration",
       {"corvo", "nine"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    make_product();
    k.make(*this);
    // An ASSERT inside a case's function leaves only that function. Without this test the loop
    // would go on with a product that was not broken as meant.
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(check(k.args, &out), 2) << out;
    // Worked out after check(), from the text with the case's edits still in force.
    std::string where = k.line.empty() ? config : at(k.line);
    EXPECT_NE(out.find("tavhost: check: " + where + ": "), std::string::npos) << where << "\n"
                                                                              << out;
    EXPECT_NE(out.find(k.says), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;  // the problem and the sum
    EXPECT_NE(out.find("tavhost: check: 1 problem found"), std::string::npos) << out;
  }
  // A task named leaves the others alone.
  make_product();
  fs::remove(c / "TAV/HALDEN/halden.sgn");
  EXPECT_EQ(check({"corvo"}, &out), 0) << out;
  EXPECT_EQ(check({"halden"}, &out), 2) << out;
  // A wrong option gives the same status 2 as a problem found, so the text has to tell them apart.
  EXPECT_EQ(check({"--colour"}, &out), 2) << out;
  EXPECT_NE(out.find("unknown option --colour"), std::string::npos) << out;
}

// With --network each server is dialled: it must answer, show the pinned
// host key and take the key file; the check adds no host key, even where
// the first dial of a night would.
TEST_F(Check, TheServersAnswerWithThePinnedKey) {
  TestSshd sshd;
  std::string why = sshd.start(root / "sshd");
  // A server that cannot be started skips the test with its reason and does not fail it.
  if (!why.empty()) GTEST_SKIP() << why;
  port = sshd.port;
  // A known-hosts entry for a port other than 22 has the host in brackets, then the key as in the
  // .pub file. Rewriting the file in place leaves its mode at 0600; a looser one would be a
  // problem of its own.
  auto pin = [&](const fs::path& host_key) {
    std::ofstream(c / "TAV/KEYS/known_hosts", std::ios::trunc)
        << "[127.0.0.1]:" << sshd.port << " " << test_file_text(host_key.string() + ".pub");
  };
  // The old key is removed first because copy_file refuses a target that exists, and the mode is
  // set afterwards because the copy takes over that of its source.
  auto use_key = [&](const fs::path& k) {
    fs::remove(c / "TAV/KEYS/user_key");
    fs::copy_file(k, c / "TAV/KEYS/user_key");
    chmod((c / "TAV/KEYS/user_key").c_str(), 0600);
  };
  // A port bound and not listening: nobody answers there.
  int quiet = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = test_loopback(0);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Bound to port 0, the socket was given a free port by the kernel, read back here. It stays open
  // until after the loop, so that no other program can be given the port and answer on it.
  ASSERT_EQ(getsockname(quiet, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int quiet_port = ntohs(a.sin_port);

  struct Case {
    const char* name;
    std::function<void()> make;
    int status;
    std::string says;
  } cases[] = {
      {"all is well", [&] {}, 0, "all is well for every task, the servers answered"},
      {"a changed host key", [&] { pin(sshd.dir / "new_host_key"); }, 2,
       ") is not the one in " + (c / "TAV/KEYS/known_hosts").string() +
           "; connection refused: if the server's key was changed on purpose"},
      {"an unknown host key", [&] { put(c / "TAV/KEYS/known_hosts", "", 0600); }, 2,
       ") is not in " + (c / "TAV/KEYS/known_hosts").string()},
      {"an unknown host key, added at the night's first dial",
       [&] {
         put(c / "TAV/KEYS/known_hosts", "", 0600);
         // The setting lets an unknown key pass, yet the file must still be empty afterwards: the
         // comparison at the end of the loop covers this case too.
         edits = {{"connect_timeout = 10\n", "connect_timeout = 10\naccept_new_host_key = yes\n"}};
       },
       0, "all is well"},
      {"a network whose mailboxes are local: no server to dial",
       [&] {
         // Only halden moves to the local network. corvo keeps box, so one server is still
         // dialled.
         edits = {
             {"node_dir = C:\\TAV\\HALDEN\n", "node_dir = C:\\TAV\\HALDEN\nnetwork = local\n"},
             {"connect_timeout = 10\n", "connect_timeout = 10\n[network local]\nmailbox = HAL1\n"}};
       },
       0, "all is well for every task, the servers answered"},
      {"a key the server does not take", [&] { use_key(sshd.other_key()); }, 2,
       "authentication failed: 127.0.0.1 port " + std::to_string(sshd.port) +
           " does not accept the key of "},
      {"no answer", [&] { port = quiet_port; }, 2,
       "no answer from 127.0.0.1 port " + std::to_string(quiet_port) +
           ": Connection refused: see that the server runs and that server and port are right"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    make_product();
    // port is set back here because make_product() leaves it alone and the last case changes it.
    // The good key and the good pin come next, and only then the case's own change.
    port = sshd.port;
    use_key(sshd.user_key());
    pin(sshd.host_key());
    k.make();
    // Read after the case's change, so that the comparison below shows only what the check itself
    // wrote.
    std::string before = test_file_text(c / "TAV/KEYS/known_hosts"), out;
    EXPECT_EQ(check({"--network"}, &out), k.status) << out;
    EXPECT_NE(out.find(k.says), std::string::npos) << out;
    if (k.status) {
      EXPECT_NE(out.find("tavhost: check: " + config + " [network box]: "), std::string::npos)
          << out;
    }
    EXPECT_EQ(test_file_text(c / "TAV/KEYS/known_hosts"), before);  // nothing added
  }
  close(quiet);
  sshd.stop();
}

}  // namespace

// halden end to end: the host program starts halden, halden starts the
// engine program, and the engine's simulated Halden network checks the
// sign-on and keeps the mailboxes. Runs in scaled time.
#include <filesystem>
#include <string>

#include "comm/tests/comm_e2e_support.h"

namespace {

namespace fs = std::filesystem;

const std::string kOutgoing = "UNB+UNOA:1+NODE+HALDEN+930222:0800+1'\r\nUNZ+1+1'\r\n";
const std::string kWaiting = "UNB+UNOA:1+HALDEN+NODE+930222:0700+9'\r\nUNZ+1+9'\r\n";

// One node with its operator's sign-on file, outgoing mail and a mailbox
// holding mail for it; the network's own record of the sign-on is the test's.
struct HaldenEndToEnd : CommEndToEnd {
  fs::path node, mailbox;

  void SetUp() override {
    prepare({"tavhost", "tav2comm", "tavdb", "halden"});
    if (IsSkipped() || HasFatalFailure()) return;
    node = c / "TAV" / "HALDEN";
    mailbox = node / "network" / "HAL1";
    fs::create_directories(node);
    load_records(
        "{\"S00\":\"Halden00100\",\"S03\":\"HALDENLN\",\"S41\":\"HAL1\",\"S42\":\"USER9\","
        "\"S43\":\"5551000\",\"I20\":60,\"I21\":1,\"I22\":2}\n"
        "{\"S00\":\"Halden00200\",\"S43\":\"5551234\",\"I19\":1,\"I20\":60,\"I21\":1,\"I22\":2,"
        "\"I26\":1}\n");
    comm_e2e_put(node / "halden.sgn", "id = QMXTRV47\npassword = KWN*LOP\n");
    fs::permissions(node / "halden.sgn", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    comm_e2e_put(node / "mail_out.new", kOutgoing);
    comm_e2e_put(mailbox / "waiting" / "0001.edi", kWaiting);
  }
  int run_host() {
    return host_run(host_sections() +
                        "[task 1]\nname = night\nprogram = halden\nnode_key = Halden00200\n"
                        "node_dir = C:\\TAV\\HALDEN\nunattended = yes\n",
                    "night");
  }
  // No file of the run but the operator's sign-on file (and the simulated
  // network's own record of the mailbox) holds the password.
  void expect_password_nowhere() {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file() || e.path() == node / "halden.sgn" || e.path() == mailbox / "signon")
        continue;
      EXPECT_EQ(comm_e2e_slurp(e.path()).find("KWN*LOP"), std::string::npos) << e.path();
    }
    EXPECT_EQ(out.find("KWN*LOP"), std::string::npos) << out;
  }
};

TEST_F(HaldenEndToEnd, HaldenSignsOnAndExchangesMail) {
  comm_e2e_put(mailbox / "signon", "QMXTRV47;KWN*LOP\r\n");
  ASSERT_EQ(run_host(), 0) << out;

  EXPECT_EQ(comm_e2e_slurp(mailbox / "filed" / "0001.dat"), kOutgoing);
  EXPECT_EQ(comm_e2e_slurp(node / "mail_in.new"), kWaiting);
  EXPECT_EQ(comm_e2e_slurp(node / "ARCHIVE" / "OUT_01.new"), kOutgoing);
  EXPECT_FALSE(fs::exists(node / "mail_out.new"));
  EXPECT_FALSE(fs::exists(node / "log.tmp"));
  std::string report = comm_e2e_slurp(node / "status.new");
  EXPECT_EQ(report.rfind("Task:   Send and Receive EDI Data     Started: ", 0), 0u) << report;
  EXPECT_NE(report.find("\r\nUnsuccesfull session time: 0 seconds\r\nNumber of retries: 0\r\n"
                        "Number of bytes sent: 49 (Mail_out.NEW)\r\n"
                        "Number of bytes received: 49 (Mail_in.NEW)\r\n"),
            std::string::npos)
      << report;
  std::string trace = comm_e2e_slurp(mailbox.parent_path() / "trace.log");
  EXPECT_NE(trace.find("network halden"), std::string::npos) << trace;
  EXPECT_NE(trace.find("signed on as QMXTRV47"), std::string::npos) << trace;
  EXPECT_NE(out.find("task 1 ended"), std::string::npos) << out;
  expect_password_nowhere();
}

TEST_F(HaldenEndToEnd, AWrongSignOnIsRefusedAndTheTaskReportsItsFailure) {
  comm_e2e_put(mailbox / "signon", "QMXTRV47;ABC*DEF\r\n");
  run_host();

  // One attempt: a refused sign-on is refused again on every retry, so the
  // task gives up at once. Nothing filed, nothing delivered, nothing
  // archived, the outgoing mail still there.
  std::string trace = comm_e2e_slurp(mailbox.parent_path() / "trace.log");
  size_t first = trace.find("refused: wrong password for QMXTRV47; line dropped");
  ASSERT_NE(first, std::string::npos) << trace;
  EXPECT_EQ(trace.find("refused", first + 1), std::string::npos) << trace;
  EXPECT_EQ(trace.find("dial attempt 2"), std::string::npos) << trace;
  EXPECT_FALSE(fs::exists(mailbox / "filed"));
  EXPECT_TRUE(fs::exists(mailbox / "waiting" / "0001.edi"));
  EXPECT_FALSE(fs::exists(node / "mail_in.new"));
  EXPECT_EQ(comm_e2e_slurp(node / "mail_out.new"), kOutgoing);
  EXPECT_FALSE(fs::exists(node / "ARCHIVE"));
  EXPECT_FALSE(fs::exists(node / "log.tmp"));
  std::string log = comm_e2e_slurp(c / "TAV" / "TAVHOST.LOG");
  EXPECT_NE(log.find("571"), std::string::npos) << log;
  EXPECT_NE(log.find("reported a fatal error: sign-on refused by the network for mailbox HAL1"),
            std::string::npos)
      << log;
  std::string report = comm_e2e_slurp(node / "status.new");
  EXPECT_NE(report.find("\r\nSuccesfull session time: 0 seconds\r\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\r\nNumber of retries: 1\r\nNumber of bytes sent: 0 (Mail_out.NEW)\r\n"),
            std::string::npos)
      << report;
  expect_password_nowhere();
  EXPECT_EQ(trace.find("ABC*DEF"), std::string::npos);
}

TEST_F(HaldenEndToEnd, ASignOnFileOpenToOthersStopsTheTaskBeforeItDials) {
  fs::permissions(node / "halden.sgn", fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::add);
  run_host();
  std::string log = comm_e2e_slurp(c / "TAV" / "TAVHOST.LOG");
  EXPECT_NE(log.find("565"), std::string::npos) << log;
  EXPECT_NE(log.find("C:\\TAV\\HALDEN\\halden.sgn: others than its owner may read or write it"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(mailbox.parent_path() / "trace.log"));
  EXPECT_FALSE(fs::exists(node / "log.tmp"));
  expect_password_nowhere();
}

// A link planted at a file halden writes at its start: log.tmp (which
// carries the sign-on, made new after the old one is removed, so a link
// there is only taken away) and log2.tmp (refused: reported, and the task
// ends before its engine starts). Nothing outside is written, and the
// password reaches no file but its own.
TEST_F(HaldenEndToEnd, ALinkAtAStartFileIsNotWrittenThrough) {
  struct Case {
    const char* name;
    bool hard;
    int status;
    bool refused;  // reported with 220; else removed and the night goes on
  } cases[] = {
      {"log.tmp", false, 0, false},
      {"log.tmp", true, 0, false},
      {"log2.tmp", false, 1, true},
      {"log2.tmp", true, 1, true},
  };
  const fs::path outside = dir / "outside.txt";
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + (k.hard ? " (hard link)" : " (symbolic link)"));
    comm_e2e_put(mailbox / "signon", "QMXTRV47;KWN*LOP\r\n");
    comm_e2e_put(node / "mail_out.new", kOutgoing);
    comm_e2e_put(outside, "OUTSIDE\n");
    fs::remove(node / k.name);
    if (k.hard)
      fs::create_hard_link(outside, node / k.name);
    else
      fs::create_symlink(outside, node / k.name);
    EXPECT_EQ(run_host(), k.status) << out;
    EXPECT_EQ(comm_e2e_slurp(outside), "OUTSIDE\n");
    std::string path = std::string("C:\\TAV\\HALDEN\\") + k.name;
    EXPECT_EQ(out.find("Desc1 : " + path) != std::string::npos, k.refused) << out;
    if (k.refused) {
      EXPECT_NE(out.find("links are not written through"), std::string::npos) << out;
    }
    expect_password_nowhere();
    fs::remove(node / k.name);
  }
}

}  // namespace

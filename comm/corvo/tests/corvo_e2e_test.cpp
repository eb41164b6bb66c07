// corvo end to end: the host program starts corvo, corvo starts the engine
// program, and the engine's simulated network keeps the mailboxes. Runs in
// scaled time.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

struct EndToEnd : ::testing::Test {
  fs::path dir;
  std::string bin;
  fs::path c, node, mailbox;
  std::string out;

  void SetUp() override {
    const char* b = getenv("TAV_BIN_DIR");
    ASSERT_NE(b, nullptr);
    bin = b;
    for (const char* p : {"tavhost", "tav2comm", "tavdb", "corvo"}) {
      if (!fs::exists(bin + "/" + p)) GTEST_SKIP() << p << " is not built";
    }
    char t[] = "/tmp/corvo-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    c = dir / "c";
    node = c / "TAV" / "CORVO";
    mailbox = node / "network" / "ABC";
    fs::create_directories(c / "TAV" / "SYSTEM");
    fs::create_directories(node);
    setenv("TAV_DRIVES", ("C=" + c.string()).c_str(), 1);
    setenv("TAV_TIME_SCALE", "20", 1);
    setenv("TAV_RUNTIME_DIR", (dir / "run").c_str(), 1);
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }

  int sh(const std::string& command) {
    std::string full = command + " > " + (dir / "out.txt").string() + " 2>&1";
    int r = system(full.c_str());
    out = slurp(dir / "out.txt");
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
  }
};

TEST_F(EndToEnd, CorvoExchangesMailThroughTheEngineAndTheHostSeesItAll) {
  put(dir / "records.jsonl",
      "{\"S00\":\"CORVO00100\",\"S03\":\"CORVOLN\",\"S41\":\"ABC\",\"S43\":\"5551000\","
      "\"I20\":60,\"I21\":2,\"I22\":2,\"I24\":60}\n"
      "{\"S00\":\"CORVO00200\",\"S43\":\"5551234\",\"I19\":1,\"I20\":60,\"I21\":2,\"I22\":2,"
      "\"I26\":1}\n");
  ASSERT_EQ(sh(bin + "/tavdb create 'C:\\TAV\\SYSTEM\\S.TAV'"), 0) << out;
  ASSERT_EQ(sh(bin + "/tavdb load 'C:\\TAV\\SYSTEM\\S.TAV' < " + (dir / "records.jsonl").string()),
            0)
      << out;
  put(dir / "tavhost.ini",
      "[host]\nroot_dir = C:\\TAV\\\nmarker = TV\nlog = C:\\TAV\\TAVHOST.LOG\n"
      "start_timeout = 30\n[drives]\nC = " +
          c.string() +
          "\n[values]\n0 = 5\n1 = 3\n2 = 768\n"
          "[task 1]\nname = night\nprogram = corvo\nnode_key = CORVO00200\n"
          "node_dir = C:\\TAV\\CORVO\nunattended = yes\n");
  const std::string outgoing = "UNB+UNOA:1+NODE+CORVO+930222:0800+1'\r\nUNZ+1+1'\r\n";
  const std::string waiting = "UNB+UNOA:1+CORVO+NODE+930222:0700+9'\r\nUNZ+1+9'\r\n";
  put(node / "mail_out.new", outgoing);
  put(node / "mail_in.new", "OLDER MAIL\r\n");
  put(mailbox / "waiting" / "0001.edi", waiting);

  ASSERT_EQ(sh("timeout 120 " + bin + "/tavhost --config " + (dir / "tavhost.ini").string() +
               " run night"),
            0)
      << out;

  EXPECT_EQ(slurp(mailbox / "filed" / "0001.dat"), outgoing);
  EXPECT_EQ(slurp(node / "mail_in.new"), waiting);
  EXPECT_EQ(slurp(node / "ARCHIVE" / "IN_01.new"), "OLDER MAIL\r\n");
  EXPECT_EQ(slurp(node / "ARCHIVE" / "OUT_01.new"), outgoing);
  EXPECT_FALSE(fs::exists(node / "mail_out.new"));
  EXPECT_FALSE(fs::exists(node / "MAIL_IN.XXX"));
  std::string report = slurp(node / "status.new");
  EXPECT_EQ(report.rfind("Task:   Send and Receive EDI Data     Started: ", 0), 0u) << report;
  EXPECT_NE(report.find("\r\nUnsuccesfull session time: 0 seconds\r\nNumber of retries: 0\r\n"
                        "Number of bytes sent: 48 (Mail_out.NEW)\r\n"
                        "Number of bytes received: 48 (Mail_in.NEW)\r\n"
                        "Number of busy signals: 0\r\nNumber of no tones: 0\r\n\r\n\r\n"),
            std::string::npos)
      << report;
  std::string log = slurp(c / "TAV" / "TAVHOST.LOG");
  EXPECT_NE(log.find("Status 100"), std::string::npos) << log;
  EXPECT_NE(log.find("Status 101"), std::string::npos) << log;
  EXPECT_NE(out.find("file put in place: C:\\TAV\\CORVO\\mail_in.new"), std::string::npos) << out;
  EXPECT_NE(out.find("file archived: C:\\TAV\\CORVO\\mail_out.new"), std::string::npos) << out;
  EXPECT_NE(out.find("task 1 ended"), std::string::npos) << out;
}

}  // namespace

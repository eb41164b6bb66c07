// The engine's SFTP mailboxes end to end: tavhost starts a comm task with a
// [network NAME] section, the task starts tav2comm, and tav2comm keeps the
// mailboxes on a real OpenSSH server (sshd_fixture.h) on loopback. Runs in
// scaled time; the line moves data at once, so that a test's time is the
// server's.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "comm/tests/comm_e2e_support.h"
#include "sshd_fixture.h"

namespace {

namespace fs = std::filesystem;

const std::string kOutgoing = "UNB+UNOA:1+NODE+NET+930222:0800+1'\r\nUNZ+1+1'\r\n";
const std::string kWaiting = "UNB+UNOA:1+NET+NODE+930222:0700+9'\r\nUNZ+1+9'\r\n";

const char kRecords[] =
    "{\"S00\":\"CORVO00100\",\"S03\":\"CORVOLN\",\"S41\":\"ABC\",\"S43\":\"5551000\","
    "\"I20\":60,\"I21\":1,\"I22\":1,\"I24\":60}\n"
    "{\"S00\":\"CORVO00200\",\"S43\":\"5551234\",\"I19\":1,\"I20\":60,\"I21\":1,\"I22\":1,"
    "\"I26\":1}\n"
    "{\"S00\":\"Halden00100\",\"S03\":\"HALDENLN\",\"S41\":\"HAL1\",\"S42\":\"USER9\","
    "\"S43\":\"5551000\",\"I20\":60,\"I21\":1,\"I22\":1}\n"
    "{\"S00\":\"Halden00200\",\"S43\":\"5551234\",\"I19\":1,\"I20\":60,\"I21\":1,\"I22\":1,"
    "\"I26\":1}\n"
    "{\"S00\":\"Pelly00100\",\"S03\":\"Pelly\",\"S41\":\"PEL1\",\"S42\":\"NODE7\","
    "\"S43\":\"5551000\",\"I20\":60,\"I21\":1,\"I22\":1}\n"
    "{\"S00\":\"Pelly00300\",\"S43\":\"5551234\",\"I20\":60,\"I21\":1,\"I22\":1,\"I26\":2}\n";

struct SftpEndToEnd : CommEndToEnd {
  TestSshd sshd;
  fs::path remote;  // the mailboxes' root on the server (the same machine)
  fs::path keys;    // C:\KEYS: the engine's key and known-hosts files
  fs::path engine;  // the engine's own folder: its trace and dial count
  int port = 0;     // where the engine dials: the server, or a proxy before it

  void SetUp() override {
    prepare({"tavhost", "tav2comm", "tavdb", "corvo", "halden", "pelly"});
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why = sshd.start(dir / "sshd");
    if (!why.empty()) GTEST_SKIP() << why;
    port = sshd.port;
    remote = dir / "remote";
    keys = c / "KEYS";
    engine = dir / "engine";
    fs::create_directories(remote);
    fs::create_directories(keys);
    fs::copy_file(sshd.user_key(), keys / "user_key");
    chmod((keys / "user_key").c_str(), 0600);
    sshd.write_known_hosts(keys / "known_hosts", sshd.host_key());
    comm_e2e_put(dir / "line.ini",
                 "[line]\nsend_rate = 0\nreceive_rate = 0\n[network]\nmailboxes = " +
                     engine.string() + "\n");
    setenv("TAV2COMM_SCENARIO", (dir / "line.ini").c_str(), 1);
    load_records(kRecords);
    for (const char* n : {"CORVO", "HALDEN", "PELLY2"}) fs::create_directories(c / "TAV" / n);
  }
  void TearDown() override {
    unsetenv("TAV2COMM_SCENARIO");
    sshd.stop();
    CommEndToEnd::TearDown();
  }

  // Runs one task through tavhost: corvo and halden at their nodes (kind
  // 1), pelly polling (kind 2), each with the network "box" on the server.
  int run(const std::string& task) {
    std::string ini =
        host_sections() + "[network box]\nserver = 127.0.0.1\nport = " + std::to_string(port) +
        "\nuser = " + sshd.user +
        "\nkey_file = C:\\KEYS\\user_key\nknown_hosts = C:\\KEYS\\known_hosts\nroot = " +
        remote.string() + "\nconnect_timeout = 10\n";
    ini +=
        "[task 1]\nname = corvo\nprogram = corvo\nnode_key = CORVO00200\n"
        "node_dir = C:\\TAV\\CORVO\nunattended = yes\nnetwork = box\n"
        "[task 2]\nname = halden\nprogram = halden\nnode_key = Halden00200\n"
        "node_dir = C:\\TAV\\HALDEN\nunattended = yes\nnetwork = box\n"
        "[task 3]\nname = pelly\nprogram = pelly\nnode_key = Pelly00300\n"
        "node_dir = C:\\TAV\\PELLY2\nunattended = yes\nnetwork = box\n";
    return host_run(ini, task);
  }
  std::string trace() { return comm_e2e_slurp(engine / "trace.log"); }

  // The names in a remote folder.
  std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  using Names = std::vector<std::string>;
};

TEST_F(SftpEndToEnd, EachTaskExchangesMailWithTheServer) {
  fs::path node = c / "TAV" / "CORVO";
  comm_e2e_put(node / "mail_out.new", kOutgoing);
  comm_e2e_put(remote / "ABC" / "waiting" / "0001.edi", kWaiting);
  ASSERT_EQ(run("corvo"), 0) << out << trace();
  EXPECT_EQ(comm_e2e_slurp(remote / "ABC" / "filed" / "0001.dat"), kOutgoing);
  EXPECT_EQ(names(remote / "ABC"), (Names{"delivered", "filed", "waiting"}));
  EXPECT_EQ(names(remote / "ABC" / "waiting"), Names{});
  EXPECT_EQ(comm_e2e_slurp(remote / "ABC" / "delivered" / "0001.edi"), kWaiting);
  EXPECT_EQ(comm_e2e_slurp(node / "mail_in.new"), kWaiting);
  EXPECT_EQ(comm_e2e_slurp(node / "ARCHIVE" / "OUT_01.new"), kOutgoing);
  EXPECT_FALSE(fs::exists(node / "mail_out.new"));
  std::string t = trace();
  EXPECT_NE(t.find("mailboxes on 127.0.0.1 port " + std::to_string(port)), std::string::npos) << t;
  EXPECT_NE(t.find("signed on to 127.0.0.1 port " + std::to_string(port) + " as " + sshd.user +
                   "; server key SHA256:"),
            std::string::npos)
      << t;

  // halden signs on with the operator's secret, checked against the
  // mailbox's own record on the server, and traced nowhere.
  fs::path hnode = c / "TAV" / "HALDEN";
  comm_e2e_put(hnode / "halden.sgn", "id = QMXTRV47\npassword = KWN*LOP\n");
  chmod((hnode / "halden.sgn").c_str(), 0600);
  comm_e2e_put(hnode / "mail_out.new", kOutgoing);
  comm_e2e_put(remote / "HAL1" / "signon", "QMXTRV47;KWN*LOP\r\n");
  comm_e2e_put(remote / "HAL1" / "waiting" / "0001.edi", kWaiting);
  ASSERT_EQ(run("halden"), 0) << out << trace();
  EXPECT_EQ(comm_e2e_slurp(remote / "HAL1" / "filed" / "0001.dat"), kOutgoing);
  EXPECT_EQ(comm_e2e_slurp(hnode / "mail_in.new"), kWaiting);
  EXPECT_EQ(names(remote / "HAL1" / "waiting"), Names{});
  EXPECT_NE(trace().find("signed on as QMXTRV47"), std::string::npos);
  EXPECT_EQ(trace().find("KWN*LOP"), std::string::npos);
  EXPECT_EQ(out.find("KWN*LOP"), std::string::npos);

  // pelly polls: its header asks for the mailbox, and the mail comes.
  fs::path pnode = c / "TAV" / "PELLY2";
  comm_e2e_put(remote / "PEL1" / "waiting" / "0002.edi", kWaiting + "second\r\n");
  comm_e2e_put(remote / "PEL1" / "waiting" / "0001.edi", kWaiting);
  ASSERT_EQ(run("pelly"), 0) << out << trace();
  EXPECT_EQ(comm_e2e_slurp(pnode / "mail_in.new"), kWaiting + kWaiting + "second\r\n");
  EXPECT_EQ(names(remote / "PEL1" / "waiting"), Names{});
  EXPECT_EQ(names(remote / "PEL1" / "delivered"), (Names{"0001.edi", "0002.edi"}));
  EXPECT_FALSE(fs::exists(remote / "PEL1" / "filed"));
}

// A server that cannot be trusted, or that refuses the engine, gets
// nothing: the dial fails before a byte of mail is sent.
TEST_F(SftpEndToEnd, AnUntrustedServerOrARefusedKeyGetsNothing) {
  struct Case {
    const char* name;
    std::function<void(SftpEndToEnd&)> setup;
    const char* traced;
  };
  const Case cases[] = {
      {"changed host key",
       [](SftpEndToEnd& t) {
         t.sshd.write_known_hosts(t.keys / "known_hosts", t.sshd.dir / "new_host_key");
       },
       "host key check failed: the key of 127.0.0.1 port "},
      {"unknown host key", [](SftpEndToEnd& t) { comm_e2e_put(t.keys / "known_hosts", ""); },
       ") is not in "},
      {"wrong user key",
       [](SftpEndToEnd& t) {
         fs::copy_file(t.sshd.other_key(), t.keys / "user_key",
                       fs::copy_options::overwrite_existing);
         chmod((t.keys / "user_key").c_str(), 0600);
       },
       "authentication failed: 127.0.0.1 port "},
      {"key file open to others",
       [](SftpEndToEnd& t) { chmod((t.keys / "user_key").c_str(), 0644); },
       "user_key may be read or written by others than its owner (mode 0644"},
  };
  fs::path node = c / "TAV" / "CORVO";
  std::string key_text = comm_e2e_slurp(sshd.user_key());
  key_text = key_text.substr(key_text.find('\n') + 1, 40);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(remote / "ABC");
    fs::remove(engine / "trace.log");
    fs::copy_file(sshd.user_key(), keys / "user_key", fs::copy_options::overwrite_existing);
    chmod((keys / "user_key").c_str(), 0600);
    sshd.write_known_hosts(keys / "known_hosts", sshd.host_key());
    comm_e2e_put(node / "mail_out.new", kOutgoing);
    comm_e2e_put(remote / "ABC" / "waiting" / "0001.edi", kWaiting);
    k.setup(*this);
    EXPECT_NE(run("corvo"), 0) << out;
    std::string t = trace();
    EXPECT_NE(t.find(k.traced), std::string::npos) << t;
    EXPECT_NE(t.find("dial failed: ERROR"), std::string::npos) << t;
    EXPECT_EQ(t.find("SENDFILE \"MAIL_OUT.NEW\" -> \"OK\""), std::string::npos) << t;
    EXPECT_EQ(names(remote / "ABC"), Names{"waiting"});
    EXPECT_EQ(comm_e2e_slurp(node / "mail_out.new"), kOutgoing);
    EXPECT_FALSE(fs::exists(node / "mail_in.new"));
    EXPECT_EQ(t.find(key_text), std::string::npos);
  }
  // Nobody answering is a dial without an answer.
  chmod((keys / "user_key").c_str(), 0600);
  sshd.stop();
  fs::remove(engine / "trace.log");
  EXPECT_NE(run("corvo"), 0) << out;
  std::string t = trace();
  EXPECT_NE(t.find("no answer from 127.0.0.1 port "), std::string::npos) << t;
  EXPECT_EQ(t.find("dial failed"), std::string::npos) << t;
  EXPECT_EQ(comm_e2e_slurp(node / "mail_out.new"), kOutgoing);
}

// The server dies while the mail goes up: nothing is filed, the mail stays
// at the node, and the next run files it once.
TEST_F(SftpEndToEnd, AServerKilledDuringAnUploadFilesTheMailOnceOnTheNextRun) {
  fs::path node = c / "TAV" / "CORVO";
  std::string big;
  for (int i = 0; big.size() < 1000000; i++) big += "LIN+" + std::to_string(i) + "'\r\n";
  comm_e2e_put(node / "mail_out.new", big);
  comm_e2e_put(remote / "ABC" / "waiting" / "0001.edi", kWaiting);
  TestProxy proxy;
  proxy.start(sshd.port, 300000, true, sshd.pid);
  port = proxy.port;
  sshd.write_known_hosts(keys / "known_hosts", sshd.host_key(), proxy.port);
  EXPECT_NE(run("corvo"), 0) << out;
  proxy.stop();
  EXPECT_EQ(names(remote / "ABC" / "filed"), Names{}) << trace();
  EXPECT_NE(trace().find("cannot file the data: "), std::string::npos) << trace();
  EXPECT_EQ(comm_e2e_slurp(node / "mail_out.new"), big);
  EXPECT_FALSE(fs::exists(node / "ARCHIVE" / "OUT_01.new"));

  ASSERT_EQ(sshd.restart(), "");
  port = sshd.port;
  ASSERT_EQ(run("corvo"), 0) << out << trace();
  Names filed = names(remote / "ABC" / "filed");
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(comm_e2e_slurp(remote / "ABC" / "filed" / filed[0]), big);
  EXPECT_TRUE(comm_e2e_slurp(node / "ARCHIVE" / "OUT_01.new") == big) << out << trace();
  EXPECT_FALSE(fs::exists(node / "mail_out.new"));
  EXPECT_EQ(comm_e2e_slurp(node / "mail_in.new"), kWaiting);
}

// The connection breaks while the mail comes down: it stays waiting, and
// arrives on the next run, once.
TEST_F(SftpEndToEnd, AConnectionCutDuringADownloadDeliversTheMailOnTheNextRun) {
  fs::path node = c / "TAV" / "PELLY2";
  std::string big;
  for (int i = 0; big.size() < 1000000; i++) big += "LIN+" + std::to_string(i) + "'\r\n";
  comm_e2e_put(remote / "PEL1" / "waiting" / "0001.edi", big);
  TestProxy proxy;
  proxy.start(sshd.port, 300000, false, 0);
  port = proxy.port;
  sshd.write_known_hosts(keys / "known_hosts", sshd.host_key(), proxy.port);
  EXPECT_NE(run("pelly"), 0) << out;
  proxy.stop();
  EXPECT_NE(trace().find("delivery failed: cannot read"), std::string::npos) << trace();
  EXPECT_EQ(names(remote / "PEL1" / "waiting"), Names{"0001.edi"});
  EXPECT_FALSE(fs::exists(node / "mail_in.new"));

  port = sshd.port;
  ASSERT_EQ(run("pelly"), 0) << out << trace();
  EXPECT_EQ(comm_e2e_slurp(node / "mail_in.new"), big);
  EXPECT_EQ(names(remote / "PEL1" / "waiting"), Names{});
  EXPECT_EQ(names(remote / "PEL1" / "delivered"), Names{"0001.edi"});
}

}  // namespace

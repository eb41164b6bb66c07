// The engine's SFTP mailboxes end to end: tavhost starts a comm task with a
// [network NAME] section, the task starts tav2comm, and tav2comm keeps the
// mailboxes on a real OpenSSH server (sshd_fixture.h) on loopback. Runs in
// scaled time; the line moves data at once, so that a test's time is the
// server's.
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "comm/tests/comm_e2e_support.h"
#include "sshd_fixture.h"

namespace {

namespace fs = std::filesystem;

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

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

  bool use_sftp = true;                // the tasks name the network "box"; false: the local store
  std::string more_settings;           // further lines of [network box]
  std::string connect_timeout = "10";  // seconds

  // The host configuration: corvo and halden at their nodes (kind 1), pelly
  // polling (kind 2), each with the network "box" on the server.
  std::string config() const {
    std::string ini =
        host_sections() + "[network box]\nserver = 127.0.0.1\nport = " + std::to_string(port) +
        "\nuser = " + sshd.user +
        "\nkey_file = C:\\KEYS\\user_key\nknown_hosts = C:\\KEYS\\known_hosts\nroot = " +
        remote.string() + "\nconnect_timeout = " + connect_timeout + "\n" + more_settings;
    std::string net = use_sftp ? "network = box\n" : "";
    ini +=
        "[task 1]\nname = corvo\nprogram = corvo\nnode_key = CORVO00200\n"
        "node_dir = C:\\TAV\\CORVO\nunattended = yes\n" +
        net +
        "[task 2]\nname = halden\nprogram = halden\nnode_key = Halden00200\n"
        "node_dir = C:\\TAV\\HALDEN\nunattended = yes\n" +
        net +
        "[task 3]\nname = pelly\nprogram = pelly\nnode_key = Pelly00300\n"
        "node_dir = C:\\TAV\\PELLY2\nunattended = yes\n" +
        net;
    return ini;
  }
  // Runs one task through tavhost.
  int run(const std::string& task) { return host_run(config(), task); }
  // The mailbox ABC of the store in use.
  fs::path box() const { return (use_sftp ? remote : engine) / "ABC"; }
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
  EXPECT_EQ(names(remote / "ABC"), (Names{"delivered", "filed", "filed.digests", "waiting"}));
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
// nothing: the dial fails before a byte of mail is sent. No dial mends
// that, so there is one, and the host's verdict says why and names the
// file as the configuration does.
TEST_F(SftpEndToEnd, AnUntrustedServerOrARefusedKeyGetsNothing) {
  struct Case {
    const char* name;
    std::function<void(SftpEndToEnd&)> setup;
    const char* traced;
    const char* verdict;  // after "reported a fatal error: "
  };
  const Case cases[] = {
      {"changed host key",
       [](SftpEndToEnd& t) {
         t.sshd.write_known_hosts(t.keys / "known_hosts", t.sshd.dir / "new_host_key");
       },
       "host key check failed: the key of 127.0.0.1 port ",
       ") is not the one in C:\\KEYS\\known_hosts"},
      {"unknown host key", [](SftpEndToEnd& t) { comm_e2e_put(t.keys / "known_hosts", ""); },
       ") is not in ", ") is not in C:\\KEYS\\known_hosts"},
      {"wrong user key",
       [](SftpEndToEnd& t) {
         fs::copy_file(t.sshd.other_key(), t.keys / "user_key",
                       fs::copy_options::overwrite_existing);
         chmod((t.keys / "user_key").c_str(), 0600);
       },
       "authentication failed: 127.0.0.1 port ", "does not accept the key of C:\\KEYS\\user_key"},
      {"key file open to others",
       [](SftpEndToEnd& t) { chmod((t.keys / "user_key").c_str(), 0644); },
       "user_key: others than its owner may read or write it (mode 0644",
       "C:\\KEYS\\user_key: others than its owner may read or write it"},
      // One rule for every secret file: no link, even to an owner-only key.
      {"key file a symbolic link",
       [](SftpEndToEnd& t) {
         fs::rename(t.keys / "user_key", t.keys / "real_key");
         fs::create_symlink(t.keys / "real_key", t.keys / "user_key");
       },
       "user_key: it is not a regular file", "C:\\KEYS\\user_key: it is not a regular file"},
      {"key file with a second name",
       [](SftpEndToEnd& t) { fs::create_hard_link(t.keys / "user_key", t.keys / "real_key"); },
       "user_key: it has another name (a hard link)",
       "C:\\KEYS\\user_key: it has another name (a hard link)"},
      {"known hosts writable by the group",
       [](SftpEndToEnd& t) { chmod((t.keys / "known_hosts").c_str(), 0664); },
       "known_hosts: others than its owner may write it (mode 0664",
       "C:\\KEYS\\known_hosts: others than its owner may write it"},
      {"known hosts a symbolic link",
       [](SftpEndToEnd& t) {
         fs::rename(t.keys / "known_hosts", t.keys / "real_known_hosts");
         fs::create_symlink(t.keys / "real_known_hosts", t.keys / "known_hosts");
       },
       "known_hosts: it is not a regular file", "C:\\KEYS\\known_hosts: it is not a regular file"},
  };
  fs::path node = c / "TAV" / "CORVO";
  std::string key_text = comm_e2e_slurp(sshd.user_key());
  key_text = key_text.substr(key_text.find('\n') + 1, 40);
  auto good_files = [&] {
    for (const char* f : {"user_key", "real_key", "known_hosts", "real_known_hosts"})
      fs::remove(keys / f);
    fs::copy_file(sshd.user_key(), keys / "user_key");
    chmod((keys / "user_key").c_str(), 0600);
    sshd.write_known_hosts(keys / "known_hosts", sshd.host_key());
    chmod((keys / "known_hosts").c_str(), 0644);
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(remote / "ABC");
    fs::remove(engine / "trace.log");
    good_files();
    comm_e2e_put(node / "mail_out.new", kOutgoing);
    comm_e2e_put(remote / "ABC" / "waiting" / "0001.edi", kWaiting);
    k.setup(*this);
    EXPECT_NE(run("corvo"), 0) << out;
    std::string t = trace();
    EXPECT_NE(t.find(k.traced), std::string::npos) << t;
    EXPECT_NE(t.find("dial failed: ERROR"), std::string::npos) << t;
    EXPECT_EQ(count_of(t, "DIAL \""), 1) << t;
    EXPECT_NE(out.find("FATAL ERROR 573"), std::string::npos) << out;
    size_t verdict = out.find("reported a fatal error: ");
    ASSERT_NE(verdict, std::string::npos) << out;
    EXPECT_NE(out.find(k.verdict, verdict), std::string::npos) << out;
    EXPECT_EQ(t.find("SENDFILE \"MAIL_OUT.NEW\" -> \"OK\""), std::string::npos) << t;
    EXPECT_EQ(names(remote / "ABC"), Names{"waiting"});
    EXPECT_EQ(comm_e2e_slurp(node / "mail_out.new"), kOutgoing);
    EXPECT_FALSE(fs::exists(node / "mail_in.new"));
    EXPECT_EQ(t.find(key_text), std::string::npos);
  }
  // Nobody answering is a dial without an answer.
  good_files();
  sshd.stop();
  fs::remove(engine / "trace.log");
  EXPECT_NE(run("corvo"), 0) << out;
  std::string t = trace();
  EXPECT_NE(t.find("no answer from 127.0.0.1 port "), std::string::npos) << t;
  EXPECT_EQ(t.find("dial failed"), std::string::npos) << t;
  EXPECT_EQ(comm_e2e_slurp(node / "mail_out.new"), kOutgoing);
  // A line fault is dialled again, up to the node's dial attempts.
  EXPECT_EQ(count_of(t, "DIAL \""), 2) << t;
  EXPECT_NE(out.find("reported a fatal error: no answer from 127.0.0.1 port "), std::string::npos)
      << out;

  // Nor is a server that takes the call and never says a word, once the
  // connect timeout has passed.
  int silent = test_listen_loopback(&port);
  ASSERT_GE(silent, 0);
  connect_timeout = "0.5";
  fs::remove(engine / "trace.log");
  EXPECT_NE(run("corvo"), 0) << out;
  close(silent);
  t = trace();
  EXPECT_NE(t.find("no answer from 127.0.0.1 port " + std::to_string(port)), std::string::npos)
      << t;
  EXPECT_NE(out.find("reported a fatal error: the server 127.0.0.1 port " + std::to_string(port) +
                     " did not answer within 0.5 s ("),
            std::string::npos)
      << out;
  EXPECT_EQ(t.find("dial failed"), std::string::npos) << t;
  EXPECT_EQ(comm_e2e_slurp(node / "mail_out.new"), kOutgoing);
}

// An operator who asks for it has an unknown server key added on the first
// dial, into a known-hosts file nobody else may touch;
// a changed key is refused all the same.
TEST_F(SftpEndToEnd, AcceptingANewHostKeyAddsAnUnknownOneButNeverAChangedOne) {
  more_settings = "accept_new_host_key = yes\n";
  fs::path node = c / "TAV" / "CORVO";
  fs::remove(keys / "known_hosts");
  comm_e2e_put(node / "mail_out.new", kOutgoing);
  comm_e2e_put(remote / "ABC" / "waiting" / "0001.edi", kWaiting);
  // (The host's umask 027 alone would make it 0640.)
  ASSERT_EQ(run("corvo"), 0) << out << trace();
  struct stat st {};
  ASSERT_EQ(stat((keys / "known_hosts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(comm_e2e_slurp(remote / "ABC" / "filed" / "0001.dat"), kOutgoing);
  std::string pub = comm_e2e_slurp(sshd.host_key().string() + ".pub");
  std::string known = comm_e2e_slurp(keys / "known_hosts");
  EXPECT_NE(known.find(pub.substr(0, pub.rfind(' '))), std::string::npos) << known;

  sshd.write_known_hosts(keys / "known_hosts", sshd.dir / "new_host_key");
  comm_e2e_put(node / "mail_out.new", kOutgoing);
  EXPECT_NE(run("corvo"), 0) << out;
  EXPECT_NE(trace().find("host key check failed: the key of 127.0.0.1 port "), std::string::npos);
  EXPECT_EQ(names(remote / "ABC" / "filed"), Names{"0001.dat"});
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

// ---- A real network at its own speed, within bounds ------------------------

// Mail of `bytes` bytes, EDI-like lines.
std::string big_mail(size_t bytes, const char* tag) {
  std::string m;
  for (int i = 0; m.size() < bytes; i++)
    m += std::string("LIN+") + tag + std::to_string(i) + "'\r\n";
  m.resize(bytes);
  return m;
}

// Over a server the line has no simulated rate: with the default line
// settings (960 bytes a second) megabytes go each way in one night.
TEST_F(SftpEndToEnd, MegabytesGoEachWayAtTheDefaultLineSettings) {
  comm_e2e_put(dir / "line.ini", "[network]\nmailboxes = " + engine.string() + "\n");
  fs::path node = c / "TAV" / "CORVO";
  std::string up = big_mail(4 << 20, "U"), down = big_mail(4 << 20, "D");
  comm_e2e_put(node / "mail_out.new", up);
  comm_e2e_put(remote / "ABC" / "waiting" / "0001.edi", down);
  ASSERT_EQ(run("corvo"), 0) << out << trace();
  EXPECT_TRUE(comm_e2e_slurp(remote / "ABC" / "filed" / "0001.dat") == up);
  EXPECT_TRUE(comm_e2e_slurp(node / "mail_in.new") == down);
  EXPECT_EQ(names(remote / "ABC" / "waiting"), Names{});
  std::string t = trace();
  EXPECT_EQ(t.find(".part"), std::string::npos) << t;
  EXPECT_NE(t.find("bytes in "), std::string::npos) << t;
}

// A waiting file far larger than the engine's memory needs comes down in
// pieces: the largest process of the run stays small.
TEST_F(SftpEndToEnd, AWaitingFileIsStreamedToTheNodeInBoundedMemory) {
  constexpr long kMail = 192L << 20;
  fs::path node = c / "TAV" / "PELLY2";
  fs::create_directories(remote / "PEL1" / "waiting");
  {
    std::ofstream f(remote / "PEL1" / "waiting" / "0001.edi", std::ios::binary);
    std::string block = big_mail(1 << 20, "B");
    for (long n = 0; n < kMail; n += long(block.size())) f << block;
  }
  ASSERT_EQ(run("pelly"), 0) << out << trace();
  EXPECT_EQ(long(fs::file_size(node / "mail_in.new")), kMail);
  EXPECT_EQ(names(remote / "PEL1" / "delivered"), Names{"0001.edi"});
  for (const std::string& n : names(node)) EXPECT_EQ(n.find(".part"), std::string::npos) << n;
  rusage children{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);
  EXPECT_LT(children.ru_maxrss, 64L << 10) << "KiB at the peak";  // a sixth of the mail
}

// What the server sends is capped: a listing of waiting/ in names, a
// waiting file in bytes. What lies beyond stays waiting, and the trace
// says so.
TEST_F(SftpEndToEnd, ListingsAndMailOverTheirCapsStayWaiting) {
  fs::path node = c / "TAV" / "PELLY2";
  fs::path waiting = remote / "PEL1" / "waiting";
  fs::create_directories(waiting);

  // 100,000 names against a cap of 300.
  more_settings = "max_waiting_names = 300\n";
  char name[32];
  for (int i = 0; i < 100000; i++) {
    std::snprintf(name, sizeof name, "%06d.edi", i);
    close(open((waiting / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  }
  ASSERT_EQ(run("pelly"), 0) << out << trace();
  std::string t = trace();
  EXPECT_NE(t.find("is cut at max_waiting_names = 300 names; the files beyond stay waiting"),
            std::string::npos)
      << t;
  // The cap counts every entry the server lists ("." and ".." too).
  size_t delivered = names(remote / "PEL1" / "delivered").size();
  EXPECT_LE(delivered, 300u);
  EXPECT_GE(delivered, 290u);
  EXPECT_EQ(names(waiting).size(), 100000u - delivered);
  fs::remove_all(remote / "PEL1");
  fs::remove(engine / "trace.log");

  // A file over the byte cap stays, named; the one beside it comes.
  more_settings = "max_mail_bytes = 1K\n";
  fs::create_directories(waiting);
  comm_e2e_put(waiting / "0001.edi", big_mail(1025, "X"));
  comm_e2e_put(waiting / "0002.edi", kWaiting);
  ASSERT_EQ(run("pelly"), 0) << out << trace();
  t = trace();
  EXPECT_NE(t.find("waiting/0001.edi stays waiting: 1025 bytes, over max_mail_bytes = 1024 bytes"),
            std::string::npos)
      << t;
  EXPECT_EQ(names(waiting), Names{"0001.edi"});
  EXPECT_EQ(comm_e2e_slurp(node / "mail_in.new"), kWaiting);
}

// A server that keeps the connection open and stops answering (a black
// hole) in any phase: the engine gives up each request after
// connect_timeout, the line drops, every mail stays where it was, and the
// run and every engine end.
TEST_F(SftpEndToEnd, ABlackHoleInAnyPhaseDropsTheLineAndKeepsTheMail) {
  struct Case {
    const char* phase;
    bool upload;  // the direction whose bytes are counted
    long after;   // bytes before the server's side goes silent
    const char* traced;
    bool signed_on;  // the sign-on succeeded before the silence
  };
  const Case cases[] = {
      // The server's key exchange takes about its first 1700 bytes, the
      // sign-on's answers follow.
      {"key exchange", false, 1000, "no answer from 127.0.0.1 port ", false},
      {"sign-on", false, 1800, "did not answer within connect_timeout = 1 s", false},
      {"upload", true, 300000, "did not answer within connect_timeout = 1 s", true},
      {"download", false, 300000, "did not answer within connect_timeout = 1 s", true},
  };
  connect_timeout = "1";
  fs::path node = c / "TAV" / "CORVO";
  std::string up = big_mail(1 << 20, "U"), down = big_mail(1 << 20, "D");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.phase);
    fs::remove_all(remote / "ABC");
    fs::remove(engine / "trace.log");
    fs::remove(node / "mail_in.new");
    comm_e2e_put(node / "mail_out.new", k.upload ? up : kOutgoing);
    comm_e2e_put(remote / "ABC" / "waiting" / "0001.edi", k.upload ? kWaiting : down);
    TestProxy proxy;
    proxy.start(sshd.port, k.after, k.upload, 0, true);
    port = proxy.port;
    sshd.write_known_hosts(keys / "known_hosts", sshd.host_key(), proxy.port);
    int status = run("corvo");
    proxy.stop();
    // The last engine may still be writing its end when the run has ended:
    // its line is waited for (twenty seconds at most).
    std::string t = trace();
    auto ended = [](const std::string& text) {
      size_t started = 0, ends = 0;
      for (size_t at = text.find("* engine started"); at != std::string::npos;
           at = text.find("* engine started", at + 1))
        started++;
      for (size_t at = text.find("* engine ended"); at != std::string::npos;
           at = text.find("* engine ended", at + 1))
        ends++;
      return started == ends;
    };
    if (!ended(t)) {
      int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      inotify_add_watch(in, engine.c_str(), IN_MODIFY);
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!ended(t = trace())) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           until - std::chrono::steady_clock::now())
                           .count());
        pollfd p{in, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) break;
        char buf[4096];
        while (read(in, buf, sizeof buf) > 0) {
        }
      }
      close(in);
    }
    EXPECT_NE(status, 0) << out << t;
    EXPECT_NE(status, 124) << "the run hung: " << out << t;
    EXPECT_NE(t.find(k.traced), std::string::npos) << t;
    EXPECT_EQ(t.find("* signed on to") != std::string::npos, k.signed_on) << t;
    // The download comes after the upload: only then is the outgoing mail
    // filed (and, its exchange unfinished, still at the node).
    EXPECT_EQ(names(remote / "ABC" / "filed"),
              std::string(k.phase) == "download" ? Names{"0001.dat"} : Names{})
        << t;
    EXPECT_EQ(names(remote / "ABC" / "waiting"), Names{"0001.edi"});
    EXPECT_TRUE(comm_e2e_slurp(node / "mail_out.new") == (k.upload ? up : kOutgoing));
    EXPECT_FALSE(fs::exists(node / "mail_in.new"));
    auto count = [&](const std::string& what) {
      size_t n = 0;
      for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) n++;
      return n;
    };
    EXPECT_EQ(count("* engine started"), count("* engine ended")) << t;
  }
}

// ---- Every mail once, whatever is killed when ------------------------------

// What is struck during a night, and how.
enum Target { KILL_ENGINE, KILL_TASK, KILL_HOST, KILL_SERVER, CUT };
const char* const kTargetNames[] = {"Engine", "Task", "Host", "Server", "Cut"};

// One trial of the kill table: a task's night on a store, struck once.
struct KillCase {
  const char* task;  // "corvo" (kind 1), "halden" (kind 1) or "pelly" (kind 2)
  bool sftp;         // the store: the SFTP server, or the local directory
  Target target;
  const char* after;  // a kill: once the engine's trace shows this
  long bytes;         // a cut: after this many bytes ...
  bool upload;        // ... from the engine to the server (else the other way)
  const char* name;
};

void PrintTo(const KillCase& k, std::ostream* os) {
  *os << k.task << (k.sftp ? " sftp " : " local ") << kTargetNames[k.target] << " " << k.name;
}

std::string kill_case_name(const ::testing::TestParamInfo<KillCase>& info) {
  const KillCase& k = info.param;
  return std::string(k.task) + (k.sftp ? "Sftp" : "Local") + kTargetNames[k.target] + k.name;
}

// A node's side of a task: its directory below C:\TAV, its mailbox.
struct TaskNode {
  const char* task;
  const char* dir;
  const char* box;
  bool sends;  // kind 1: "mail_out.new" goes out
};
const TaskNode kNodes[] = {
    {"corvo", "CORVO", "ABC", true},
    {"halden", "HALDEN", "HAL1", true},
    {"pelly", "PELLY2", "PEL1", false},
};
const TaskNode& node_of(const char* task) {
  for (const TaskNode& n : kNodes)
    if (std::string(n.task) == task) return n;
  return kNodes[0];
}

// Mail big enough that a byte count can fall inside it.
std::string big_mail(const char* tag) {
  std::string m = std::string("UNB+UNOA:1+") + tag + "'\r\n";
  for (int i = 0; m.size() < 200000; i++) m += "LIN+" + std::to_string(i) + "+" + tag + "'\r\n";
  return m + "UNZ+1+1'\r\n";
}

void on_alarm(int) {}

// Nights that are struck: started without waiting, waited for on events.
struct Nights : SftpEndToEnd {
  // Starts tavhost on `task` without waiting; its output goes to dir/async.txt.
  pid_t start_host(const std::string& task) {
    comm_e2e_put(dir / "tavhost.ini", config());
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open((dir / "async.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::string tavhost = bin + "/tavhost", ini = (dir / "tavhost.ini").string();
      execl(tavhost.c_str(), tavhost.c_str(), "--config", ini.c_str(), "run", task.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }

  // Waits until the trace holds `marker` (true) or the host has ended
  // (false), sixty seconds at most; woken by every change in the engine's
  // folder and by the host's end.
  bool wait_for_trace(const std::string& marker, pid_t host, std::string* text) {
    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    fs::create_directories(engine);
    inotify_add_watch(in, engine.c_str(), IN_MODIFY | IN_CREATE);
    int ended = int(syscall(SYS_pidfd_open, host, 0));  // readable once the host has ended
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool found = false, host_ended = false;
    for (;;) {
      *text = trace();
      if (text->find(marker) != std::string::npos) {
        found = true;
        break;
      }
      if (host_ended) break;
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                         until - std::chrono::steady_clock::now())
                         .count());
      if (left <= 0) break;
      pollfd p[2] = {{in, POLLIN, 0}, {ended, POLLIN, 0}};
      if (poll(p, 2, left) > 0) {
        char buf[4096];
        while (read(in, buf, sizeof buf) > 0) {
        }
        // One more look at the trace before giving up on an ended host.
        host_ended = (p[1].revents & POLLIN) != 0;
      }
    }
    close(in);
    if (ended >= 0) close(ended);
    return found;
  }

  // Waits for the host's end, two minutes at most (then kills it): its
  // exit status, or -1 when it hung.
  static int wait_host(pid_t host) {
    if (host <= 1) return -1;
    int ended = int(syscall(SYS_pidfd_open, host, 0));
    pollfd p{ended, POLLIN, 0};
    bool hung = poll(&p, 1, 120000) <= 0;
    if (hung) kill(host, SIGKILL);
    int status = 0;
    waitpid(host, &status, 0);
    close(ended);
    if (hung) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Waits until every program of the night has ended: they hold the
  // product's run lock, so taking it is the event (a minute at most).
  bool product_free() {
    int fd = open((c / "TAV" / "TAVHOST.RUN").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    struct sigaction sa {
    }, was{};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, &was);
    alarm(60);
    bool free = flock(fd, LOCK_EX) == 0;
    alarm(0);
    sigaction(SIGALRM, &was, nullptr);
    close(fd);
    return free;
  }

  // The engine's or the task's process, from the last start line of the trace.
  static pid_t process_of(const std::string& text, bool task) {
    const char* what = task ? ", task process " : "; engine process ";
    size_t at = text.rfind(what);
    return at == std::string::npos ? -1 : pid_t(std::atol(text.c_str() + at + strlen(what)));
  }

  static pid_t parent_of(pid_t pid) {
    std::string stat = comm_e2e_slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    char state = 0;
    long ppid = -1;
    if (close == std::string::npos ||
        sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2)
      return -1;
    return pid_t(ppid);
  }

  // Kills one process of the night, named by its number and its program;
  // anything else (a number that is no process, or another program's:
  // a process that has ended and whose number was taken) is left alone.
  static void strike(pid_t pid, const char* program) {
    if (pid <= 1) return;
    std::string comm = comm_e2e_slurp("/proc/" + std::to_string(pid) + "/comm");
    if (comm.rfind(program, 0) == 0) kill(pid, SIGKILL);
  }

  // Kills the server's session processes (its listener goes on).
  void kill_sessions() {
    if (sshd.pid <= 1) return;
    for (const auto& e : fs::directory_iterator("/proc")) {
      pid_t pid = pid_t(std::atol(e.path().filename().c_str()));
      if (pid > 1 && pid != sshd.pid && getpgid(pid) == sshd.pid) strike(pid, "sshd");
    }
  }

  // How many times `mail` is within the files below `folder`.
  static int copies(const fs::path& folder, const std::string& mail) {
    int n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::string text = comm_e2e_slurp(it->path());
      for (size_t at = text.find(mail); at != std::string::npos; at = text.find(mail, at + 1)) n++;
    }
    return n;
  }
};

struct ExactlyOnce : Nights, ::testing::WithParamInterface<KillCase> {};

// Once signed on, the engine holds neither the SFTP key nor halden's
// password, halden no longer holds its sign-on, and neither process can
// leave a core dump: both are stopped mid-session and looked at.
TEST_F(Nights, SecretsLeaveMemoryOnceSignedOnAndNoCoreIsDumped) {
  fs::path hnode = c / "TAV" / "HALDEN";
  comm_e2e_put(hnode / "halden.sgn", "id = QMXTRV47\npassword = KWN*LOP\n");
  chmod((hnode / "halden.sgn").c_str(), 0600);
  comm_e2e_put(hnode / "mail_out.new", kOutgoing);
  comm_e2e_put(remote / "HAL1" / "signon", "QMXTRV47;KWN*LOP\r\n");
  comm_e2e_put(remote / "HAL1" / "waiting" / "0001.edi", kWaiting);
  std::string key_text = comm_e2e_slurp(sshd.user_key());
  key_text = key_text.substr(key_text.find('\n') + 1, 40);

  pid_t host = start_host("halden");
  std::string text;
  bool hit = wait_for_trace("* delivered", host, &text);
  pid_t engine_pid = process_of(text, false), task_pid = process_of(text, true);
  if (hit) {
    kill(engine_pid, SIGSTOP);
    kill(task_pid, SIGSTOP);
  }
  for (pid_t pid : {engine_pid, task_pid}) {
    if (!hit) break;
    SCOPED_TRACE(pid == engine_pid ? "the engine" : "halden");
    std::string limits = comm_e2e_slurp("/proc/" + std::to_string(pid) + "/limits");
    EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos)
        << limits;
    // Its memory, where this user may read it (as root, or where the
    // system lets a process of the same user trace another).
    // A sanitizer's allocator keeps freed blocks aside unreused, and so do
    // the ssh library's own packet buffers there: the look is for the
    // program as shipped.
#if defined(__SANITIZE_ADDRESS__)
    continue;
#endif
    int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) continue;
    // Read in pieces that overlap by a needle's length; reservations larger
    // than 256 MiB (a sanitizer's shadow) are no heap or stack.
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    bool password = false, key = false;
    std::vector<char> piece(1 << 20);
    while (std::getline(maps, line)) {
      unsigned long from = 0, to = 0;
      char perms[8] = {};
      if (sscanf(line.c_str(), "%lx-%lx %7s", &from, &to, perms) != 3 || perms[0] != 'r' ||
          perms[1] != 'w' || to - from > (256UL << 20))
        continue;
      for (unsigned long at = from; at < to; at += piece.size() - 64) {
        ssize_t n =
            pread(mem, piece.data(), std::min<unsigned long>(piece.size(), to - at), off_t(at));
        if (n <= 0) break;
        std::string_view seen(piece.data(), size_t(n));
        password = password || seen.find("KWN*LOP") != std::string_view::npos;
        key = key || seen.find(key_text) != std::string_view::npos;
        if (size_t(n) < piece.size()) break;
      }
    }
    close(mem);
    EXPECT_FALSE(password);
    EXPECT_FALSE(key);
  }
  if (hit) {
    kill(engine_pid, SIGCONT);
    kill(task_pid, SIGCONT);
  }
  int status = 0;
  waitpid(host, &status, 0);
  ASSERT_TRUE(hit) << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << comm_e2e_slurp(dir / "async.txt");
}

TEST_P(ExactlyOnce, EveryMailIsFiledReceivedAndArchivedOnce) {
  const KillCase& k = GetParam();
  const TaskNode& tn = node_of(k.task);
  use_sftp = k.sftp;
  const fs::path node = c / "TAV" / tn.dir;
  const fs::path mailbox = (use_sftp ? remote : engine) / tn.box;
  const std::string outgoing = big_mail("NODE"), waiting = big_mail("NET");
  if (tn.sends) comm_e2e_put(node / "mail_out.new", outgoing);
  comm_e2e_put(mailbox / "waiting" / "0001.edi", waiting);
  if (std::string(k.task) == "halden") {
    comm_e2e_put(node / "halden.sgn", "id = QMXTRV47\npassword = KWN*LOP\n");
    chmod((node / "halden.sgn").c_str(), 0600);
    comm_e2e_put(mailbox / "signon", "QMXTRV47;KWN*LOP\r\n");
  }
  TestProxy proxy;
  if (k.target == CUT) {
    proxy.start(sshd.port, k.bytes, k.upload, 0);
    port = proxy.port;
    sshd.write_known_hosts(keys / "known_hosts", sshd.host_key(), proxy.port);
  }

  pid_t host = start_host(k.task);
  std::string text;
  bool hit = true;
  if (k.target != CUT) {
    hit = wait_for_trace(k.after, host, &text);
    pid_t task = process_of(text, true);
    if (hit && k.target == KILL_ENGINE) strike(process_of(text, false), "tav2comm");
    if (hit && k.target == KILL_TASK) strike(task, k.task);
    if (hit && k.target == KILL_HOST) strike(task > 1 ? parent_of(task) : -1, "tavhost");
    if (hit && k.target == KILL_SERVER) kill_sessions();
  }
  int night = wait_host(host);
  std::string night_out = comm_e2e_slurp(dir / "async.txt");
  proxy.stop();
  port = sshd.port;
  ASSERT_TRUE(hit) << "the night never reached " << k.after << ":\n" << text << night_out;
  // Nothing hangs, and nothing of the night runs on without its host.
  ASSERT_NE(night, -1) << "the night hung:\n" << night_out << trace();
  ASSERT_TRUE(product_free()) << "a program of the night runs on\n" << trace();
  // No false success: a night that says 0 did its whole exchange.
  if (night == 0) {
    EXPECT_FALSE(fs::exists(node / "mail_out.new")) << night_out << trace();
    EXPECT_EQ(names(mailbox / "waiting"), Names{}) << night_out << trace();
  }

  // The nights that follow, while mail waits on either side (three at
  // most). A node that sends has new mail of its own to send by then: a
  // night with nothing to send collects nothing.
  auto pending = [&] {
    return (tn.sends && fs::exists(node / "mail_out.new")) || !names(mailbox / "waiting").empty() ||
           fs::exists(node / "mail_in.xxx");
  };
  for (int i = 0; i < 3 && pending(); i++) {
    if (tn.sends && !fs::exists(node / "mail_out.new"))
      comm_e2e_put(node / "mail_out.new", "UNB+UNOA:1+NODE+NEXT'\r\nUNZ+1+2'\r\n");
    EXPECT_EQ(run(k.task), 0) << out << trace();
  }
  EXPECT_FALSE(pending()) << trace();

  int filed = copies(mailbox / "filed", outgoing);
  int received = copies(node, waiting);
  int archived = copies(node / "ARCHIVE", outgoing);
  if (const char* table = getenv("TAV_KILL_TABLE")) {
    std::ofstream(table, std::ios::app)
        << k.task << " " << (k.sftp ? "sftp" : "local") << " " << kTargetNames[k.target] << " "
        << k.name << " night=" << night << " filed=" << filed << " received=" << received
        << " archived=" << archived << "\n";
  }
  EXPECT_EQ(filed, tn.sends ? 1 : 0) << trace();
  EXPECT_EQ(archived, tn.sends ? 1 : 0) << trace();
  EXPECT_EQ(received, 1) << trace();
  EXPECT_EQ(names(mailbox / "waiting"), Names{}) << trace();
  EXPECT_EQ(copies(mailbox / "delivered", waiting), 1) << trace();
}

// The points of a night a kill lands after: the line up, the upload, the
// filing, the delivery under way and done, the hang-up.
const char* const kKillPoints[][2] = {
    {"DialAttempt", "* dial attempt 1"},
    {"Sending", "SENDFILE \"MAIL_OUT.NEW\""},
    {"Filed", "* filed as"},
    {"Delivering", "* delivering"},
    {"Delivered", "* delivered"},
    {"HangUp", "* line down: hangup"},
};

// The byte counts a connection is cut after: during the sign-on, within the
// upload, at its end, within the download and at its end.
struct CutPoint {
  const char* name;
  long bytes;
  bool upload;
};
const CutPoint kCutPoints[] = {
    {"SignOn", 2500, true},         {"MidUpload", 100000, true},    {"UploadEnd", 199000, true},
    {"MidDownload", 100000, false}, {"DownloadEnd", 199000, false},
};

std::vector<KillCase> kill_cases() {
  std::vector<KillCase> cases;
  for (const TaskNode& tn : kNodes) {
    for (Target t : {KILL_ENGINE, KILL_TASK, KILL_HOST, KILL_SERVER}) {
      for (const auto& p : kKillPoints) {
        bool sending = std::string(p[0]) == "Sending" || std::string(p[0]) == "Filed";
        if (sending && !tn.sends) continue;
        cases.push_back({tn.task, true, t, p[1], 0, false, p[0]});
        // The local store: its own engine and task kills, for corvo.
        if (std::string(tn.task) == "corvo" && t <= KILL_TASK)
          cases.push_back({tn.task, false, t, p[1], 0, false, p[0]});
      }
    }
    for (const CutPoint& p : kCutPoints) {
      if (p.upload && p.bytes > 2500 && !tn.sends) continue;
      cases.push_back({tn.task, true, CUT, nullptr, p.bytes, p.upload, p.name});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(KillTable, ExactlyOnce, ::testing::ValuesIn(kill_cases()), kill_case_name);

// A second night started while one runs refuses at once and sends nothing:
// the mail goes out once, with the first.
TEST_F(Nights, TwoNightsAtOnceSendTheMailOnce) {
  fs::path node = c / "TAV" / "CORVO";
  comm_e2e_put(node / "mail_out.new", kOutgoing);
  comm_e2e_put(remote / "ABC" / "waiting" / "0001.edi", kWaiting);
  pid_t first = start_host("corvo");
  std::string text;
  ASSERT_TRUE(wait_for_trace("* dial attempt 1", first, &text)) << text;
  EXPECT_EQ(run("corvo"), 5) << out;
  EXPECT_NE(
      out.find("tavhost: a run holds the product (process " + std::to_string(first) + ", started "),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find("starting task"), std::string::npos) << out;
  EXPECT_EQ(wait_host(first), 0) << comm_e2e_slurp(dir / "async.txt");
  EXPECT_EQ(names(remote / "ABC" / "filed"), Names{"0001.dat"});
  EXPECT_EQ(comm_e2e_slurp(node / "ARCHIVE" / "OUT_01.new"), kOutgoing);
}

// A full node disk (the night's file size limit stands for it: writes beyond
// it fail as on a full disk): the mail that cannot be received stays
// waiting, the outgoing mail is filed once however often the night retries,
// and the night does not end as a success. With room, the next night
// receives it once.
TEST_F(Nights, AFullNodeDiskFilesTheOutgoingMailOnceAndKeepsTheRestWaiting) {
  fs::path node = c / "TAV" / "CORVO";
  std::string small = big_mail("NODE"), large;
  while (large.size() < 3000000) large += big_mail("NET");
  comm_e2e_put(node / "mail_out.new", small);
  comm_e2e_put(remote / "ABC" / "waiting" / "0001.edi", large);
  comm_e2e_put(dir / "tavhost.ini", config());
  // 1 MiB: room for the outgoing mail and the night's own files, not for
  // what waits.
  int night = sh("ulimit -f 1024 && trap '' XFSZ && timeout 120 " + bin + "/tavhost --config " +
                 (dir / "tavhost.ini").string() + " run corvo");
  EXPECT_NE(night, 0) << out;
  std::string t = trace();
  EXPECT_NE(t.find("cannot write the receive file MAIL_IN.XXX"), std::string::npos) << t;
  EXPECT_NE(t.find("; the mail stays waiting"), std::string::npos) << t;
  EXPECT_NE(t.find("answered as filed, not filed again"), std::string::npos) << t;
  EXPECT_EQ(names(remote / "ABC" / "filed"), Names{"0001.dat"}) << t;
  EXPECT_EQ(names(remote / "ABC" / "waiting"), Names{"0001.edi"});
  EXPECT_FALSE(fs::exists(node / "mail_in.new"));

  if (!fs::exists(node / "mail_out.new"))
    comm_e2e_put(node / "mail_out.new", "UNB+UNOA:1+NODE+NEXT'\r\nUNZ+1+2'\r\n");
  ASSERT_EQ(run("corvo"), 0) << out << trace();
  EXPECT_EQ(comm_e2e_slurp(node / "mail_in.new"), large);
  EXPECT_EQ(copies(remote / "ABC" / "filed", small), 1);
  EXPECT_EQ(copies(node / "ARCHIVE", small), 1);
  EXPECT_EQ(names(remote / "ABC" / "waiting"), Names{});
}

}  // namespace

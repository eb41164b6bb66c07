// corvo end to end: the host program starts corvo, corvo starts the engine
// program, and the engine's simulated network keeps the mailboxes. Runs in
// scaled time.
#include <algorithm>
#include <vector>

#include "comm/tests/comm_e2e_support.h"

namespace {

namespace fs = std::filesystem;

// A corvo node (kind 1, mailbox ABC) with its outgoing mail, and the host
// configuration that runs it as task "night".
struct CorvoEndToEnd : CommEndToEnd {
  fs::path node, mailbox;
  const std::string outgoing = "UNB+UNOA:1+NODE+CORVO+930222:0800+1'\r\nUNZ+1+1'\r\n";
  std::string ini;
  void prepare_node() {
    prepare({"tavhost", "tav2comm", "tavdb", "corvo"});
    if (IsSkipped() || HasFatalFailure()) return;
    node = c / "TAV" / "CORVO";
    mailbox = node / "network" / "ABC";
    load_records(
        "{\"S00\":\"CORVO00100\",\"S03\":\"CORVOLN\",\"S41\":\"ABC\",\"S43\":\"5551000\","
        "\"I20\":60,\"I21\":2,\"I22\":2,\"I24\":60}\n"
        "{\"S00\":\"CORVO00200\",\"S43\":\"5551234\",\"I19\":1,\"I20\":60,\"I21\":2,\"I22\":2,"
        "\"I26\":1}\n");
    comm_e2e_put(node / "mail_out.new", outgoing);
    fs::create_directories(mailbox / "waiting");
    ini = host_sections() +
          "[task 1]\nname = night\nprogram = corvo\nnode_key = CORVO00200\n"
          "node_dir = C:\\TAV\\CORVO\nunattended = yes\n";
  }
};

TEST_F(CorvoEndToEnd, ExchangesMailThroughTheEngineAndTheHostSeesItAll) {
  prepare_node();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string waiting = "UNB+UNOA:1+CORVO+NODE+930222:0700+9'\r\nUNZ+1+9'\r\n";
  comm_e2e_put(node / "mail_in.new", "OLDER MAIL\r\n");
  comm_e2e_put(mailbox / "waiting" / "0001.edi", waiting);

  ASSERT_EQ(host_run(ini, "night"), 0) << out;

  EXPECT_EQ(comm_e2e_slurp(mailbox / "filed" / "0001.dat"), outgoing);
  EXPECT_EQ(comm_e2e_slurp(node / "mail_in.new"), waiting);
  EXPECT_EQ(comm_e2e_slurp(node / "ARCHIVE" / "IN_01.new"), "OLDER MAIL\r\n");
  EXPECT_EQ(comm_e2e_slurp(node / "ARCHIVE" / "OUT_01.new"), outgoing);
  EXPECT_FALSE(fs::exists(node / "mail_out.new"));
  EXPECT_FALSE(fs::exists(node / "MAIL_IN.XXX"));
  std::string report = comm_e2e_slurp(node / "status.new");
  EXPECT_EQ(report.rfind("Task:   Send and Receive EDI Data     Started: ", 0), 0u) << report;
  EXPECT_NE(report.find("\r\nUnsuccesfull session time: 0 seconds\r\nNumber of retries: 0\r\n"
                        "Number of bytes sent: 48 (Mail_out.NEW)\r\n"
                        "Number of bytes received: 48 (Mail_in.NEW)\r\n"
                        "Number of busy signals: 0\r\nNumber of no tones: 0\r\n\r\n\r\n"),
            std::string::npos)
      << report;
  std::string log = comm_e2e_slurp(c / "TAV" / "TAVHOST.LOG");
  EXPECT_NE(log.find("Status 100"), std::string::npos) << log;
  EXPECT_NE(log.find("Status 101"), std::string::npos) << log;
  EXPECT_NE(out.find("file put in place: C:\\TAV\\CORVO\\mail_in.new"), std::string::npos) << out;
  EXPECT_NE(out.find("file archived: C:\\TAV\\CORVO\\mail_out.new"), std::string::npos) << out;
  EXPECT_NE(out.find("task 1 ended"), std::string::npos) << out;
}

TEST_F(CorvoEndToEnd, SendsToAnEmptyMailboxOnceAndArchivesWhatTheNetworkTook) {
  prepare_node();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(host_run(ini, "night"), 0) << out;
  EXPECT_EQ(comm_e2e_slurp(mailbox / "filed" / "0001.dat"), outgoing);
  EXPECT_EQ(comm_e2e_slurp(node / "ARCHIVE" / "OUT_01.new"), outgoing);
  EXPECT_FALSE(fs::exists(node / "mail_out.new"));
  EXPECT_FALSE(fs::exists(node / "mail_in.new"));
  std::string report = comm_e2e_slurp(node / "status.new");
  EXPECT_NE(report.find("\r\nUnsuccesfull session time: 0 seconds\r\nNumber of retries: 0\r\n"
                        "Number of bytes sent: 48 (Mail_out.NEW)\r\n"
                        "Number of bytes received: 0 (Mail_in.NEW)\r\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("Succesfull session time: 0 seconds"), std::string::npos) << report;

  // The next run finds nothing to send: the mail is filed once.
  host_run(ini, "night");
  EXPECT_TRUE(fs::exists(mailbox / "filed" / "0001.dat"));
  EXPECT_FALSE(fs::exists(mailbox / "filed" / "0002.dat"));
}

// Whatever the caller's umask, what the night creates (the task's files,
// the archive, the engine's receive file and trace, the host's log) is its
// owner's and its group's only.
TEST_F(CorvoEndToEnd, WhatTheNightCreatesIsOwnerAndGroupOnly) {
  prepare_node();
  if (IsSkipped() || HasFatalFailure()) return;
  comm_e2e_put(node / "mail_in.new", "OLDER MAIL\r\n");
  comm_e2e_put(mailbox / "waiting" / "0001.edi", "UNB+UNOA:1+CORVO+NODE+930222:0700+9'\r\n");
  comm_e2e_put(dir / "tavhost.ini", ini);
  ASSERT_EQ(sh("umask 000; timeout 120 " + bin + "/tavhost --config " +
               (dir / "tavhost.ini").string() + " run night"),
            0)
      << out;
  auto mode = [](const fs::path& p) {
    return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask);
  };
  for (const fs::path& p : {node / "status.new", node / "log.tmp", node / "mail_in.new",
                            node / "network" / "trace.log", c / "TAV" / "TAVHOST.LOG"}) {
    EXPECT_EQ(mode(p), 0640u) << p;
  }
  EXPECT_EQ(mode(node / "ARCHIVE"), 0750u);
}

// The engine's own directory in the node directory a link to a directory
// elsewhere: the engine refuses to start, and nothing is written there.
TEST_F(CorvoEndToEnd, AnEngineDirectoryThatIsALinkIsRefused) {
  prepare_node();
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path outside = dir / "elsewhere";
  fs::rename(node / "network", outside);
  fs::create_directory_symlink(outside, node / "network");
  EXPECT_EQ(host_run(ini, "night"), 3) << out;
  EXPECT_NE(out.find("tav2comm: the engine's directory network is a symbolic link in the node "
                     "directory (links are not written through)"),
            std::string::npos)
      << out;
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(outside))
    names.push_back(fs::relative(e.path(), outside).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ABC", "ABC/waiting"}));
  EXPECT_EQ(comm_e2e_slurp(node / "mail_out.new"), outgoing);
}

// A link planted in the place of a file that the night writes below the
// drive: the host's log, a node file of the task or a file of the engine.
// Each kind of link, symbolic or hard, to a file outside: the run refuses
// to write through it, says so naming the file, and the outside file is
// left as it was.
struct PlantedLink {
  const char* name;     // below the node directory
  bool hard;            // a hard link, else a symbolic one
  int status;           // the host's exit status; -1: not what the case shows
  const char* said_in;  // "out": the run's output; else a file below the node directory
  const char* says;     // the file as the message names it
};

std::ostream& operator<<(std::ostream& o, const PlantedLink& p) {
  return o << p.name << (p.hard ? " (hard link)" : " (symbolic link)");
}

struct CorvoPlantedLink : CorvoEndToEnd, ::testing::WithParamInterface<PlantedLink> {};

TEST_P(CorvoPlantedLink, IsNotWrittenThroughAndTheRunSaysSo) {
  const PlantedLink& p = GetParam();
  prepare_node();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string waiting = "UNB+UNOA:1+CORVO+NODE+930222:0700+9'\r\nUNZ+1+9'\r\n";
  comm_e2e_put(mailbox / "waiting" / "0001.edi", waiting);
  const fs::path outside = dir / "outside.txt";
  comm_e2e_put(outside, "OUTSIDE\n");
  const fs::path link = node / p.name;
  fs::create_directories(link.parent_path());
  fs::remove(link);
  if (p.hard)
    fs::create_hard_link(outside, link);
  else
    fs::create_symlink(outside, link);

  int status = host_run(ini, "night");
  if (p.status >= 0) {
    EXPECT_EQ(status, p.status) << out;
  }

  EXPECT_EQ(comm_e2e_slurp(outside), "OUTSIDE\n");
  EXPECT_EQ(fs::file_size(outside), 8u);
  if (fs::is_directory(mailbox / "filed")) {
    for (const auto& filed : fs::directory_iterator(mailbox / "filed"))
      EXPECT_EQ(comm_e2e_slurp(filed.path()).find("OUTSIDE"), std::string::npos) << filed.path();
  }
  std::string said = std::string(p.said_in) == "out" ? out : comm_e2e_slurp(node / p.said_in);
  size_t at = said.find(p.says);
  ASSERT_NE(at, std::string::npos) << said;
  EXPECT_NE(said.find("links are not written through", at), std::string::npos) << said;
}

const PlantedLink planted_links[] = {
    {"../TAVHOST.LOG", false, 2, "out", "the log C:\\TAV\\TAVHOST.LOG"},
    {"../TAVHOST.LOG", true, 2, "out", "the log C:\\TAV\\TAVHOST.LOG"},
    {"../TAVHOST.RUN", false, 2, "out", "C:\\TAV\\TAVHOST.RUN"},
    {"../TAVHOST.RUN", true, 2, "out", "C:\\TAV\\TAVHOST.RUN"},
    {"../TAVHOST.JSL", false, 0, "out", "the night file C:\\TAV\\TAVHOST.JSL"},
    {"../TAVHOST.JSL", true, 0, "out", "the night file C:\\TAV\\TAVHOST.JSL"},
    {"status.new", false, 3, "out", "C:\\TAV\\CORVO\\status.new"},
    {"status.new", true, 3, "out", "C:\\TAV\\CORVO\\status.new"},
    {"log.tmp", false, 1, "out", "C:\\TAV\\CORVO\\log.tmp"},
    {"log.tmp", true, 1, "out", "C:\\TAV\\CORVO\\log.tmp"},
    {"blanks.tmp", false, 1, "out", "C:\\TAV\\CORVO\\blanks.tmp"},
    {"blanks.tmp", true, 1, "out", "C:\\TAV\\CORVO\\blanks.tmp"},
    {"network/trace.log", false, 3, "out", "the trace file network/trace.log"},
    {"network/trace.log", true, 3, "out", "the trace file network/trace.log"},
    {"network/dial.count", false, 0, "network/trace.log", "cannot write network/dial.count"},
    {"network/dial.count", true, 0, "network/trace.log", "cannot write network/dial.count"},
    {"MAIL_IN.XXX", false, 3, "network/trace.log", "the receive file MAIL_IN.XXX"},
    {"MAIL_IN.XXX", true, 3, "network/trace.log", "the receive file MAIL_IN.XXX"},
    // Read to be sent: what the link points at never goes to the network.
    {"mail_out.new", false, 3, "network/trace.log", "cannot read MAIL_OUT.NEW"},
    {"mail_out.new", true, 3, "network/trace.log", "cannot read MAIL_OUT.NEW"},
};

INSTANTIATE_TEST_SUITE_P(EachFileOfTheNight, CorvoPlantedLink, ::testing::ValuesIn(planted_links));

}  // namespace

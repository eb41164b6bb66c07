// pelly end to end: the host program starts pelly, pelly starts the engine
// program, and the engine's simulated Pelly network keeps the mailboxes.
// Runs in scaled time.
#include "comm/tests/comm_e2e_support.h"

namespace {

namespace fs = std::filesystem;

// Runs two pelly tasks one after the other against a simulated network that keeps its mailboxes as
// directories. The first, of kind 1, sends "mail_out.new" and fetches the one waiting message; the
// second, of kind 2, then asks for the same mailbox and must find it empty. The order matters,
// since the poll finds nothing only because the send run took the mail. Results are read from the
// mailbox, the two node directories, the engine's trace and the session reports.
TEST_F(CommEndToEnd, PellyKindOneSendsAndReceivesThenKindTwoFindsTheMailboxEmpty) {
  prepare({"tavhost", "tav2comm", "tavdb", "pelly"});
  fs::path sender = c / "TAV" / "PELLY";
  fs::path poller = c / "TAV" / "PELLY2";
  fs::path mailbox = dir / "network" / "PEL1";
  // The network knows the sending node by its line: data without a header
  // goes to the node's mailbox PEL1. The line id "Pelly" names the network.
  comm_e2e_put(dir / "scenario.ini", "[network]\nmailbox = PEL1\nmailboxes = network\n");
  setenv("TAV2COMM_SCENARIO", (dir / "scenario.ini").c_str(), 1);
  load_records(
      "{\"S00\":\"Pelly00100\",\"S03\":\"Pelly\",\"S41\":\"PEL1\",\"S42\":\"NODE7\","
      "\"S43\":\"5551000\",\"I20\":60,\"I21\":2,\"I22\":2}\n"
      "{\"S00\":\"Pelly00200\",\"S43\":\"5551234\",\"I19\":1,\"I20\":60,\"I21\":2,\"I22\":2,"
      "\"I26\":1}\n"
      "{\"S00\":\"Pelly00300\",\"S43\":\"5551234\",\"I20\":60,\"I21\":1,\"I22\":1,\"I26\":2}\n");
  const std::string ini = host_sections() +
                          "[task 1]\nname = send\nprogram = pelly\nnode_key = Pelly00200\n"
                          "node_dir = C:\\TAV\\PELLY\nunattended = yes\n"
                          "[task 2]\nname = poll\nprogram = pelly\nnode_key = Pelly00300\n"
                          "node_dir = C:\\TAV\\PELLY2\nunattended = yes\n";
  // This text and the waiting one are 48 bytes each, 38 for the first line and 10 for the second
  // with their CR LF; the report's two byte counts rest on that.
  const std::string outgoing = "UNB+UNOA:1+NODE+PELLY+930222:0800+1'\r\nUNZ+1+1'\r\n";
  const std::string waiting = "UNB+UNOA:1+PELLY+NODE+930222:0700+9'\r\nUNZ+1+9'\r\n";
  comm_e2e_put(sender / "mail_out.new", outgoing);
  comm_e2e_put(mailbox / "waiting" / "0001.edi", waiting);
  // Mail from an earlier session, there to show that an empty poll does not replace it.
  comm_e2e_put(poller / "mail_in.new", "OLDER MAIL\r\n");

  int sent = host_run(ini, "send");
  // The poll is skipped when the send failed, as its result would then mean nothing.
  int polled = sent == 0 ? host_run(ini, "poll") : -1;
  std::string poll_out = out;
  // Cleared before the first ASSERT, which would leave the test at once and hand the setting on to
  // later tests.
  unsetenv("TAV2COMM_SCENARIO");
  ASSERT_EQ(sent, 0) << out;
  // The filed data equals the outgoing file exactly: the blank record ends the transmission but is
  // not stored with it.
  EXPECT_EQ(comm_e2e_slurp(mailbox / "filed" / "0001.dat"), outgoing);
  EXPECT_EQ(comm_e2e_slurp(sender / "mail_in.new"), waiting);
  EXPECT_EQ(comm_e2e_slurp(sender / "ARCHIVE" / "OUT_01.new"), outgoing);
  EXPECT_FALSE(fs::exists(sender / "mail_out.new"));
  EXPECT_EQ(comm_e2e_slurp(sender / "blanks.tmp"), std::string(80, ' ') + "\r\n");
  std::string report = comm_e2e_slurp(sender / "status.new");
  // rfind from position 0 tests only the beginning, because the start time that follows differs
  // from run to run.
  EXPECT_EQ(report.rfind("Task:   Send and Receive EDI Data     Started: ", 0), 0u) << report;
  // 48 bytes sent is "mail_out.new" alone; the blank record's 82 bytes are not counted.
  EXPECT_NE(report.find("\r\nUnsuccesfull session time: 0 seconds\r\nNumber of retries: 0\r\n"
                        "Number of bytes sent: 48 (Mail_out.NEW)\r\n"
                        "Number of bytes received: 48 (Mail_in.NEW)\r\n"),
            std::string::npos)
      << report;
  std::string trace = comm_e2e_slurp(dir / "network" / "trace.log");
  EXPECT_NE(trace.find("engine started; network pelly,"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" SETMODE \"COMPRESS\" \"NO\" -> \"OK\""), std::string::npos) << trace;
  EXPECT_NE(trace.find(" SENDFILE \"BLANKS.TMP\" -> \"OK\""), std::string::npos) << trace;

  // Then the mailbox is empty: the header asks for it, nothing comes.
  ASSERT_EQ(polled, 0) << poll_out;
  trace = comm_e2e_slurp(dir / "network" / "trace.log");
  EXPECT_NE(trace.find("transmission received: *HDR mailbox PEL1, 0 bytes of data"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("nothing waits in the mailbox; end of data"), std::string::npos) << trace;
  // The header has 14 characters, 4 + 4 + 1 + 5. With 70 blanks added it is 84 long and is cut to
  // 80, which leaves 66 blanks.
  EXPECT_EQ(comm_e2e_slurp(poller / "log.tmp"), "*HDRPEL1/NODE7" + std::string(66, ' '));
  EXPECT_EQ(comm_e2e_slurp(poller / "mail_in.new"), "OLDER MAIL\r\n");
  EXPECT_FALSE(fs::exists(poller / "ARCHIVE"));
  EXPECT_FALSE(fs::exists(poller / "MAIL_IN.XXX"));
  report = comm_e2e_slurp(poller / "status.new");
  EXPECT_EQ(report.rfind("Task:   Receive EDI Data     Started: ", 0), 0u) << report;
  // The capital S keeps this from matching inside "Unsuccesfull". The empty poll must have its
  // time booked as success, so that row may not read zero.
  EXPECT_EQ(report.find("Succesfull session time: 0 seconds"), std::string::npos) << report;
  EXPECT_NE(
      report.find("\r\nUnsuccesfull session time: 0 seconds\r\nNumber of retries: 0\r\n"
                  "Number of bytes sent: 0 \r\nNumber of bytes received: 0 (Mail_in.NEW)\r\n"),
      std::string::npos)
      << report;
  EXPECT_NE(poll_out.find("task 2 ended"), std::string::npos) << poll_out;
  EXPECT_EQ(comm_e2e_slurp(c / "TAV" / "TAVHOST.LOG").find("571"), std::string::npos);
}

TEST_F(CommEndToEnd, PellyWhoseEveryDeliveryAbortsReportsNoSuccessfulTime) {
  prepare({"tavhost", "tav2comm", "tavdb", "pelly"});
  fs::path node = c / "TAV" / "PELLY";
  fs::path mailbox = dir / "network" / "PEL1";
  comm_e2e_put(dir / "scenario.ini",
               "[network]\nmailbox = PEL1\nmailboxes = network\n[dial]\nabort = receive 1\n");
  setenv("TAV2COMM_SCENARIO", (dir / "scenario.ini").c_str(), 1);
  load_records(
      "{\"S00\":\"Pelly00100\",\"S03\":\"Pelly\",\"S41\":\"PEL1\",\"S42\":\"NODE7\","
      "\"S43\":\"5551000\",\"I20\":60,\"I21\":1,\"I22\":1}\n"
      "{\"S00\":\"Pelly00300\",\"S43\":\"5551234\",\"I20\":60,\"I21\":1,\"I22\":1,"
      "\"I26\":2}\n");
  const std::string waiting = "UNB+UNOA:1+PELLY+NODE+930222:0700+9'\r\nUNZ+1+9'\r\n";
  comm_e2e_put(mailbox / "waiting" / "0001.edi", waiting);
  fs::create_directories(node);
  host_run(host_sections() +
               "[task 1]\nname = poll\nprogram = pelly\nnode_key = Pelly00300\n"
               "node_dir = C:\\TAV\\PELLY\nunattended = yes\n",
           "poll");
  unsetenv("TAV2COMM_SCENARIO");
  EXPECT_NE(out.find("FATAL ERROR 571"), std::string::npos) << out;
  EXPECT_EQ(comm_e2e_slurp(mailbox / "waiting" / "0001.edi"), waiting);
  EXPECT_FALSE(fs::exists(node / "mail_in.new"));
  std::string report = comm_e2e_slurp(node / "status.new");
  EXPECT_NE(report.find("\r\nSuccesfull session time: 0 seconds\r\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("\r\nUnsuccesfull session time: 0 seconds\r\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("\r\nNumber of retries: 2\r\n"), std::string::npos) << report;
}

}  // namespace

// Tests of the simulator core: dialling, transfers through the mailbox
// directory, the scenario's failures, and the trace.
#include "sim_core.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "sim_digest.h"
#include "sim_mailbox.h"
#include "sim_network.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// Tests move time by hand from here: the core is given `now` with each command, so hours of line
// time pass without waiting.
constexpr int64_t T0 = 1766361600000;  // the session clock at the start of each test

// Names of the task are found in the node directory without regard to case.
bool resolve_in_dir(void* ctx, const std::string& name, bool for_create, std::string* path) {
  const fs::path& dir = *static_cast<fs::path*>(ctx);
  for (const auto& ent : fs::directory_iterator(dir)) {
    // LOG.TMP finds log.tmp. An existing file wins even when the name is to be created, so a
    // second delivery goes to the same receive file.
    if (strcasecmp(ent.path().filename().c_str(), name.c_str()) == 0) {
      *path = ent.path().string();
      return true;
    }
  }
  // Only a file to be created may be absent; a failed lookup makes SENDFILE answer ERROR, as
  // NOSUCH.TMP shows.
  if (!for_create) return false;
  *path = (dir / name).string();
  return true;
}

const std::string LOG_TMP = "$$REQUEST ID=ABC BLOCK=6 CMP=Y \r\n";
// Two records of 42 blanks and a line end are 88 bytes, or 880 ms at the fixture's 100 bytes per
// second.
const std::string BLANKS = std::string(42, ' ') + "\r\n" + std::string(42, ' ') + "\r\n";
const std::string MAIL_OUT = "ISA*00*...~GS*...~ST*850*0001~SE*2*0001~\r\n";
const std::string WAITING = "ISA*00*incoming~ST*810*0002~\r\n";

// Drives the core as a comm task would, with a temporary node directory for the task's files and
// another for the mailboxes. `sc`, `e` and `now` live through a test, so a second start() plays a
// second engine run in the same session while the mailboxes directory carries the dial count over.
class SimCore : public ::testing::Test {
 protected:
  fs::path root, node, net;
  SimScenario sc;
  SimEngine e;
  int64_t now = T0;

  void SetUp() override {
    make_test_dirs("sim_core_", &root, &node, &net);
    scenario("[line]\ndial_time = 2\nturnaround = 1\nsend_rate = 100\nreceive_rate = 100\n");
  }
  void TearDown() override { fs::remove_all(root); }

  // Replaces the scenario for the next start(). The mailboxes path is set after parsing, because
  // the parsed texts name none and the default would be used.
  void scenario(const std::string& text) {
    std::string err;
    ASSERT_TRUE(sim_parse_scenario(text, "", &sc, &err)) << err;
    sc.mailboxes = net.string();
  }
  void start() { sim_start(&e, &sc, resolve_in_dir, &node, now); }

  // Fills the unused words with empty strings, as on_call does. A command takes no session time by
  // itself; only a change of `now` does.
  std::string cmd(const char* c, const char* a1 = "", const char* a2 = "") {
    const char* argv[8] = {c, a1, a2, "", "", "", "", ""};
    std::string reply;
    sim_command(&e, argv, now, reply);
    return reply;
  }
  // Sets the time from T0 and not from the last command, so the times in a test can be read as
  // instants.
  std::string at(int64_t ms_from_start, const char* c, const char* a1 = "") {
    now = T0 + ms_from_start;
    return cmd(c, a1);
  }

  // Set-up as the comm tasks do it, then a dial that is answered.
  void go_online() {
    start();
    cmd("SETMODE", "TRACE", "YES");
    cmd("ACTIVATE");
    cmd("RECVFILE", "MAIL_IN.XXX");
    ASSERT_EQ("OK", cmd("DIAL", "5551234"));
    // Lands on the instant the line comes up: 2000 ms of dialling plus the ringing time, 5000 ms
    // by default. The wait comes from [dial] and a fixed dial time, so a scenario with another
    // dial_time, or a [dial N] with its own answer_after, needs its own wait.
    now += 2000 + sc.dial.answer_after_ms;
    ASSERT_EQ("ONLINE", cmd("STATUS", "CONNECT"));
  }
  // Sends a file and lets it finish; returns the send status then.
  std::string send(const char* name, const char* opt) {
    // ACTIVE is expected in the same instant as the start, so the file must take some time to send
    // and no drop may lie at byte 0. The minute that follows also covers the turnaround and a
    // short delivery, so after a closing send the receive status may already be final.
    EXPECT_EQ("OK", cmd("SENDFILE", name, opt));
    EXPECT_EQ("ACTIVE", cmd("STATUS", "SEND"));
    now += 60000;
    return cmd("STATUS", "SEND");
  }
  void corvo_files() {
    put(node / "log.tmp", LOG_TMP);
    put(node / "mail_out.new", MAIL_OUT);
    put(node / "blanks.tmp", BLANKS);
  }
};

TEST_F(SimCore, DialRingsThenAnswersAndAttemptsAreCountedAcrossRuns) {
  scenario("[line]\ndial_time = 2\n[dial]\nanswer_after = 5\n[dial 2]\nresult = busy\n");
  start();
  EXPECT_EQ("OFFLINE", cmd("STATUS", "CONNECT"));
  cmd("ACTIVATE");
  EXPECT_EQ("OK", cmd("DIAL", "5551234"));
  // The dial is made at T0, so ringing starts at 2000 ms and the answer comes 5000 ms later, at
  // 7000. Each change is checked one millisecond before and at its instant.
  EXPECT_EQ("DIALING", at(1999, "STATUS", "CONNECT"));
  EXPECT_EQ("RINGING", at(2000, "STATUS", "CONNECT"));
  EXPECT_EQ("RINGING", at(6999, "STATUS", "CONNECT"));
  EXPECT_EQ("ONLINE", at(7000, "STATUS", "CONNECT"));
  cmd("HANGUP");
  EXPECT_EQ("OFFLINE", cmd("STATUS", "CONNECT"));
  sim_finish(&e, now);

  // The next run of the engine makes the second attempt of the session.
  start();
  cmd("ACTIVATE");
  cmd("DIAL", "5551234");
  now += 2000;
  EXPECT_EQ("BUSY", cmd("STATUS", "CONNECT"));
  EXPECT_EQ("2\n", slurp(net / "dial.count"));
}

TEST_F(SimCore, FailedDialsReportTheirWord) {
  const struct {
    const char* result;
    const char* word;
  } cases[] = {{"busy", "BUSY"},
               {"notone", "NOTONE"},
               {"error", "ERROR"},
               {"invalid", "INVALID"},
               {"noanswer", "RINGING"}};
  for (const auto& c : cases) {
    // Removes dial.count with the mailboxes, so each case is attempt 1 again.
    fs::remove_all(net);
    scenario(std::string("[dial]\nresult = ") + c.result + "\n");
    start();
    cmd("ACTIVATE");
    cmd("DIAL", "5551234");
    // The noanswer case still rings after an hour: nothing in the core ends the attempt within
    // that time.
    now += 3600 * 1000;
    EXPECT_EQ(c.word, cmd("STATUS", "CONNECT")) << c.result;
  }
  // Without "activate" the adapter cannot dial; without a number there is nothing to dial.
  start();
  EXPECT_EQ("ERROR", cmd("DIAL", "5551234"));
  EXPECT_EQ("ERROR", cmd("STATUS", "CONNECT"));
  cmd("ACTIVATE");
  cmd("DIAL", "");
  // The scenario left from the loop says noanswer, so INVALID comes from the empty number and not
  // from the dial result.
  EXPECT_EQ("INVALID", cmd("STATUS", "CONNECT"));
}

TEST_F(SimCore, RequestSendsDataToTheMailboxAndDeliversWhatWaits) {
  corvo_files();
  put(net / "abc" / "waiting" / "01.edi", WAITING);
  put(net / "abc" / "waiting" / "02.edi", "second\r\n");
  go_online();
  // The core takes the word in this spelling, so the tests must keep it.
  EXPECT_EQ("INACTIVE", cmd("STATUS", "RECIEVE"));
  // NOEOF leaves the transmission open: the send ends as DONE, and the network waits for a later
  // send without it, which ends as EOF.
  EXPECT_EQ("DONE", send("LOG.TMP", "NOEOF"));
  for (const char* m : {"SENDWRAP", "SENDLEN", "STERMVAL", "ADDSTERM"}) cmd("SETMODE", m, "Y");
  EXPECT_EQ("DONE", send("MAIL_OUT.NEW", "NOEOF"));
  EXPECT_EQ("INACTIVE", cmd("STATUS", "RECIEVE"));
  EXPECT_EQ("OK", cmd("SENDFILE", "BLANKS.TMP"));
  // 88 bytes at 100 bytes a second, then a second of turnaround.
  now += 880;
  EXPECT_EQ("EOF", cmd("STATUS", "SEND"));
  EXPECT_EQ("INACTIVE", cmd("STATUS", "RECIEVE"));
  now += 1000;
  // 880 ms of sending and 1000 ms of turnaround are over, so the delivery starts now. Its text
  // reaches the receive file only when the transfer is complete.
  EXPECT_EQ("ACTIVE", cmd("STATUS", "RECIEVE"));
  EXPECT_FALSE(fs::exists(node / "MAIL_IN.XXX"));
  now += 1000;
  EXPECT_EQ("EOF", cmd("STATUS", "RECIEVE"));
  EXPECT_EQ("ONLINE", cmd("STATUS", "CONNECT"));

  // The mailbox directory was found without regard to case.
  EXPECT_EQ(MAIL_OUT, slurp(net / "abc" / "filed" / "0001.dat"));
  EXPECT_EQ(WAITING + "second\r\n", slurp(node / "MAIL_IN.XXX"));
  EXPECT_TRUE(fs::is_empty(net / "abc" / "waiting"));
  EXPECT_EQ(WAITING, slurp(net / "abc" / "delivered" / "01.edi"));
}

TEST_F(SimCore, AddFilesWithoutDeliveringAndAnEmptyMailboxAnswersEndOfData) {
  put(node / "log.tmp", "$$ADD ID=XYZ BATCHID='STD FMT DATA' \r\n");
  put(node / "mail_out.new", MAIL_OUT);
  put(node / "blanks.tmp", BLANKS);
  put(net / "XYZ" / "waiting" / "01.edi", WAITING);
  go_online();
  send("LOG.TMP", "NOEOF");
  send("MAIL_OUT.NEW", "NOEOF");
  EXPECT_EQ("EOF", send("BLANKS.TMP", ""));
  // INACTIVE after a minute means that $$ADD got no answer at all; the $$REQ below gets one, and
  // its EOF without a file is how an empty mailbox looks.
  EXPECT_EQ("INACTIVE", cmd("STATUS", "RECIEVE"));
  EXPECT_EQ(MAIL_OUT, slurp(net / "XYZ" / "filed" / "0001.dat"));
  EXPECT_TRUE(fs::exists(net / "XYZ" / "waiting" / "01.edi"));

  // A request of a mailbox that holds nothing: end of data, no receive file.
  put(node / "req.tmp", "$$REQ ID=GLOBAL BLOCK=4\r\n");
  EXPECT_EQ("EOF", send("REQ.TMP", ""));
  EXPECT_EQ("EOF", cmd("STATUS", "RECIEVE"));
  EXPECT_FALSE(fs::exists(node / "MAIL_IN.XXX"));
}

// Filing never replaces a file: a number taken in filed/ or by a ".part"
// left beside it moves on; a delivered name already there gets ".1". Data
// that cannot be filed is an aborted send, and the node keeps its mail.
TEST_F(SimCore, FilingTakesAFreeNameAndWhatCannotBeFiledIsAnAbortedSend) {
  corvo_files();
  put(net / "ABC" / "filed" / "0001.dat", "older\r\n");
  put(net / "ABC" / "0002.dat.part", "half");
  put(net / "ABC" / "waiting" / "01.edi", WAITING);
  put(net / "ABC" / "delivered" / "01.edi", "delivered before\r\n");
  go_online();
  send("LOG.TMP", "NOEOF");
  send("MAIL_OUT.NEW", "NOEOF");
  EXPECT_EQ("EOF", send("BLANKS.TMP", ""));
  now += 60000;
  EXPECT_EQ("EOF", cmd("STATUS", "RECIEVE"));
  EXPECT_EQ("older\r\n", slurp(net / "ABC" / "filed" / "0001.dat"));
  EXPECT_EQ("half", slurp(net / "ABC" / "0002.dat.part"));
  EXPECT_EQ(MAIL_OUT, slurp(net / "ABC" / "filed" / "0003.dat"));
  EXPECT_FALSE(fs::exists(net / "ABC" / "0003.dat.part"));
  EXPECT_EQ("delivered before\r\n", slurp(net / "ABC" / "delivered" / "01.edi"));
  EXPECT_EQ(WAITING, slurp(net / "ABC" / "delivered" / "01.edi.1"));

  // A mailbox whose filed/ cannot be made: the send aborts, nothing is filed.
  put(net / "XYZ" / "filed", "a file where the folder should be");
  put(node / "add.tmp", "$$ADD ID=XYZ\r\n");
  send("ADD.TMP", "NOEOF");
  send("MAIL_OUT.NEW", "NOEOF");
  EXPECT_EQ("ABORT", send("BLANKS.TMP", ""));
  EXPECT_NE(sim_take_trace(&e).find("cannot file the data: cannot create "), std::string::npos);
}

// The same bytes from the node are filed once: sent again (a retry, the
// next night) they are answered as filed. The index beside filed/ is only a
// cache of it: lost, it is rebuilt; a digest answers for thirty days; the
// node's RESEND.OK files the bytes once more on purpose.
TEST_F(SimCore, TheSameTransmissionIsFiledOnce) {
  struct Step {
    const char* what;
    std::function<void(SimCore&)> before;
    std::vector<std::string> filed;  // filed/ afterwards
    const char* traced;
  };
  const fs::path box = net / "ABC";
  const Step steps[] = {
      {"first", [](SimCore&) {}, {"0001.dat"}, "* filed as "},
      {"again", [](SimCore&) {}, {"0001.dat"}, "* already filed as 0001.dat at "},
      {"index lost",
       [&](SimCore&) { fs::remove(box / "filed.digests"); },
       {"0001.dat"},
       "answered as filed, not filed again"},
      {"index cut within its last line",
       [&](SimCore&) {
         std::string text = slurp(box / "filed.digests");
         put(box / "filed.digests", text.substr(0, text.size() - 5));
       },
       {"0001.dat"},
       "answered as filed, not filed again"},
      {"digest older than thirty days",
       [&](SimCore&) {
         std::string line = slurp(box / "filed.digests");
         line = line.substr(line.rfind('\n', line.size() - 2) + 1);
         std::istringstream in(line);
         std::string digest, bytes, at, name;
         in >> digest >> bytes >> at >> name;
         put(box / "filed.digests", digest + " " + bytes + " " +
                                        std::to_string(now / 1000 - 31 * 86400) + " " + name +
                                        "\n");
       },
       {"0001.dat", "0002.dat"},
       "* filed as "},
      {"sent on purpose",
       [&](SimCore&) { put(node / "resend.ok", ""); },
       {"0001.dat", "0002.dat", "0003.dat"},
       "RESEND.OK at the node: filed again though 0002.dat holds the same bytes"},
  };
  corvo_files();
  for (const Step& k : steps) {
    SCOPED_TRACE(k.what);
    k.before(*this);
    go_online();
    send("LOG.TMP", "NOEOF");
    send("MAIL_OUT.NEW", "NOEOF");
    EXPECT_EQ("EOF", send("BLANKS.TMP", ""));
    std::string trace = sim_take_trace(&e);
    EXPECT_NE(trace.find(k.traced), std::string::npos) << trace;
    sim_finish(&e, now);
    std::vector<std::string> names;
    for (const auto& f : fs::directory_iterator(box / "filed"))
      names.push_back(f.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, k.filed);
    for (const std::string& n : names) EXPECT_EQ(slurp(box / "filed" / n), MAIL_OUT);
  }
  EXPECT_FALSE(fs::exists(node / "resend.ok"));
}

// A delivery the engine did not finish (killed after the append, or cut
// within it): the next run neither loses the mail nor hands it over twice.
TEST_F(SimCore, MailTheNodeReceivedIsNotDeliveredTwice) {
  struct Case {
    const char* name;
    std::string on_disk;  // MAIL_IN.XXX when the run was killed
    bool appended;        // the journal's state
    const char* traced;
  };
  const Case cases[] = {
      {"killed after the append", "before\r\n" + WAITING, false,
       "1 waiting file(s) the node received before moved to delivered/"},
      {"killed after the journal said so", "before\r\n" + WAITING, true,
       "1 waiting file(s) the node received before moved to delivered/"},
      {"killed within the append", "before\r\n" + WAITING.substr(0, 9), false,
       "cut back to 8 bytes; the mail is delivered again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(net / "ABC");
    put(net / "ABC" / "waiting" / "01.edi", WAITING);
    put(node / "MAIL_IN.XXX", c.on_disk);
    SimReceiveJournal j;
    j.appended = c.appended;
    j.file = (node / "MAIL_IN.XXX").string();
    j.before = 8;
    j.after = 8 + int64_t(WAITING.size());
    j.digest = sim_digest_of(WAITING);
    j.mailbox = (net / "ABC").string();
    j.names = {"01.edi"};
    ASSERT_EQ(sim_journal_write((net / "receive.journal").string(), j), 0);
    corvo_files();
    go_online();
    send("LOG.TMP", "NOEOF");
    send("MAIL_OUT.NEW", "NOEOF");
    EXPECT_EQ("EOF", send("BLANKS.TMP", ""));
    now += 60000;
    EXPECT_EQ("EOF", cmd("STATUS", "RECIEVE"));
    std::string trace = sim_take_trace(&e);
    EXPECT_NE(trace.find(c.traced), std::string::npos) << trace;
    sim_finish(&e, now);
    EXPECT_EQ(slurp(node / "MAIL_IN.XXX"), "before\r\n" + WAITING);
    EXPECT_TRUE(fs::is_empty(net / "ABC" / "waiting"));
    EXPECT_EQ(slurp(net / "ABC" / "delivered" / "01.edi"), WAITING);
    EXPECT_FALSE(fs::exists(net / "receive.journal"));
  }
}

// A receive file that cannot take the whole delivery (here: the file size
// limit, as a full disk would) keeps what it held: the mail stays waiting,
// and its next delivery does not follow a part of it.
TEST_F(SimCore, AReceiveFileThatCannotTakeTheMailKeepsWhatItHeld) {
  corvo_files();
  put(node / "MAIL_IN.XXX", "before\r\n");
  put(net / "ABC" / "waiting" / "01.edi", WAITING);
  go_online();
  // A request alone: nothing is filed, the waiting mail is delivered.
  send("LOG.TMP", "NOEOF");
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  rlimit small = was;
  small.rlim_cur = 12;  // "before" and a few bytes of the mail
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string sent = send("BLANKS.TMP", "");
  now += 60000;
  std::string status = cmd("STATUS", "RECIEVE");
  setrlimit(RLIMIT_FSIZE, &was);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ("EOF", sent);
  EXPECT_EQ("ABORT", status);
  EXPECT_EQ("before\r\n", slurp(node / "MAIL_IN.XXX"));
  EXPECT_EQ(WAITING, slurp(net / "ABC" / "waiting" / "01.edi"));
  EXPECT_NE(sim_take_trace(&e).find("cannot write the receive file MAIL_IN.XXX"),
            std::string::npos);
}

TEST_F(SimCore, SignOnAndHeaderNameTheMailboxOfTheirSession) {
  // halden: sign-on, then data without a command goes to the signed-on mailbox.
  put(node / "log.tmp",
      "/$NETCMD PROFILE TYPE2\r\n/$NETCMD SIGNON QMXTRV47;KWN*LOP\r\nHAL1;USER9;B140;");
  put(node / "mail_out.new", MAIL_OUT);
  put(node / "log2.tmp", std::string(20, ' ') + "\r\n");
  // HAL1 holds no signon file. That passes here, where the scenario names no network; with network
  // = halden such a sign-on is refused.
  put(net / "HAL1" / "waiting" / "a", WAITING);
  go_online();
  EXPECT_EQ("EOF", send("LOG.TMP", ""));
  EXPECT_EQ("EOF", cmd("STATUS", "RECIEVE"));
  EXPECT_EQ(WAITING, slurp(node / "MAIL_IN.XXX"));
  send("MAIL_OUT.NEW", "NOEOF");
  send("LOG2.TMP", "");
  // The data named no mailbox, so this one comes from the sign-on sent earlier on the same line.
  EXPECT_EQ(MAIL_OUT, slurp(net / "HAL1" / "filed" / "0001.dat"));
  // The answer to the data: the mailbox is empty now, the receive file unchanged.
  EXPECT_EQ("EOF", cmd("STATUS", "RECIEVE"));
  EXPECT_EQ(WAITING, slurp(node / "MAIL_IN.XXX"));
  std::string trace = sim_take_trace(&e);
  EXPECT_NE(std::string::npos, trace.find("signed on as QMXTRV47"));
  EXPECT_EQ(std::string::npos, trace.find("KWN*LOP"));

  // pelly: an 80-character header record without a line end.
  std::string hdr = "*HDRPEL7/USER9" + std::string(70, ' ');
  // The text is 14 + 70 = 84 characters, cut to the 80 of a header record.
  hdr.resize(80);
  put(node / "hdr.tmp", hdr);
  put(net / "PEL7" / "waiting" / "b", "pelly mail\r\n");
  EXPECT_EQ("EOF", send("HDR.TMP", ""));
  EXPECT_EQ("EOF", cmd("STATUS", "RECIEVE"));
  // The second delivery is added to the receive file and does not replace it.
  EXPECT_EQ(WAITING + "pelly mail\r\n", slurp(node / "MAIL_IN.XXX"));
  EXPECT_FALSE(fs::exists(net / "PEL7" / "filed"));
}

TEST_F(SimCore, DataWithoutCommandGoesToTheScenarioMailboxOrIsKeptUnaddressed) {
  put(node / "mail_out.new", MAIL_OUT);
  put(node / "blanks.tmp", std::string(80, ' ') + "\r\n");
  put(net / "PEL7" / "waiting" / "a", WAITING);
  scenario("[network]\nmailbox = PEL7\n");
  go_online();
  send("MAIL_OUT.NEW", "NOEOF");
  send("BLANKS.TMP", "");
  EXPECT_EQ(MAIL_OUT, slurp(net / "PEL7" / "filed" / "0001.dat"));
  EXPECT_EQ("EOF", cmd("STATUS", "RECIEVE"));
  EXPECT_EQ(WAITING, slurp(node / "MAIL_IN.XXX"));

  // A mailbox name that is no plain name never leaves the mailboxes directory.
  put(node / "evil.tmp", "$$ADD ID=../../outside BATCHID='X' \r\nDATA\r\n");
  send("EVIL.TMP", "");
  // Data for a refused name is kept apart and not filed under the scenario's PEL7. The command
  // record is left out of it.
  EXPECT_EQ("DATA\r\n", slurp(net / ".unaddressed" / "filed" / "0001.dat"));
  EXPECT_FALSE(fs::exists(root / "outside"));
}

TEST_F(SimCore, PellyReadsItsHeaderAndDataClosedByABlankRecordOnly) {
  const std::string blank = std::string(80, ' ') + "\r\n";
  std::string hdr = "*HDRPEL7/USER9" + std::string(70, ' ');
  hdr.resize(80);
  put(node / "log.tmp", hdr);
  put(node / "mail_out.new", MAIL_OUT);
  put(node / "blanks.tmp", blank);
  put(node / "req.tmp", LOG_TMP);
  put(net / "PEL7" / "waiting" / "a", WAITING);
  put(net / "ABC" / "waiting" / "b", "corvo mail\r\n");
  scenario("[network]\nnetwork = pelly\nmailbox = PEL7\n");
  go_online();
  // Another network's request is an unknown command here: nothing is delivered.
  EXPECT_EQ("EOF", send("REQ.TMP", ""));
  // Five more seconds than send() waited, well past the turnaround, so INACTIVE means no answer
  // and not a late one.
  now += 5000;
  EXPECT_EQ("INACTIVE", cmd("STATUS", "RECIEVE"));
  EXPECT_TRUE(fs::exists(net / "ABC" / "waiting" / "b"));
  // Data sent as a transmission of its own, with no blank record after it.
  EXPECT_EQ("EOF", send("MAIL_OUT.NEW", ""));
  EXPECT_EQ("INACTIVE", cmd("STATUS", "RECIEVE"));
  EXPECT_FALSE(fs::exists(net / "PEL7" / "filed"));
  // The header record asks for the mailbox.
  EXPECT_EQ("EOF", send("LOG.TMP", ""));
  EXPECT_EQ("EOF", cmd("STATUS", "RECIEVE"));
  EXPECT_EQ(WAITING, slurp(node / "MAIL_IN.XXX"));
  // Data closed by a blank record is filed in the node's mailbox and answered.
  EXPECT_EQ("DONE", send("MAIL_OUT.NEW", "NOEOF"));
  EXPECT_EQ("EOF", send("BLANKS.TMP", ""));
  EXPECT_EQ(MAIL_OUT, slurp(net / "PEL7" / "filed" / "0001.dat"));
  // Two receive transfers so far: the answer to the header and the answer to the data. The lone
  // blank record below must not start a third.
  EXPECT_EQ(2, e.receive.index);
  // A blank record alone asks for nothing.
  EXPECT_EQ("EOF", send("BLANKS.TMP", ""));
  EXPECT_EQ(2, e.receive.index);
  EXPECT_FALSE(fs::exists(net / "PEL7" / "filed" / "0002.dat"));
  std::string trace = sim_take_trace(&e);
  EXPECT_NE(std::string::npos, trace.find("engine started; network pelly,"));
  EXPECT_NE(std::string::npos, trace.find("unknown command $$REQUEST"));
  EXPECT_NE(std::string::npos, trace.find("without the blank record that ends it; not filed"));
  EXPECT_NE(std::string::npos, trace.find("a blank record alone; nothing to file or answer"));
}

TEST_F(SimCore, EachNetworkReadsOnlyItsOwnOpening) {
  std::string hdr = "*HDRABC/USER9" + std::string(67, ' ');
  // A named network ignores an opening that is not its own, while "any" takes both kinds.
  const struct {
    const char* network;
    std::string opening;
    bool delivers;
  } cases[] = {
      {"corvo", LOG_TMP, true}, {"corvo", hdr, false}, {"halden", LOG_TMP, false},
      {"pelly", hdr, true},     {"any", hdr, true},    {"any", LOG_TMP, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + ": " + c.opening.substr(0, 10));
    fs::remove_all(net);
    fs::remove(node / "MAIL_IN.XXX");
    put(node / "open.tmp", c.opening);
    put(net / "ABC" / "waiting" / "a", WAITING);
    scenario(std::string("[network]\nnetwork = ") + c.network + "\n");
    go_online();
    send("OPEN.TMP", "");
    EXPECT_EQ(c.delivers, fs::exists(node / "MAIL_IN.XXX"));
    sim_finish(&e, now);
  }
}

// The line name is matched by its beginning and without regard to case: CORVOLN is corvo. An
// unknown line falls back to "any", but sim_network_named returns null for an unknown name, so its
// caller must check.
TEST(SimNetwork, TheTasksLineNamesItsNetwork) {
  EXPECT_STREQ("pelly", sim_network_of_line("Pelly 3 768")->name);
  EXPECT_STREQ("corvo", sim_network_of_line("CORVOLN 5 768")->name);
  EXPECT_STREQ("halden", sim_network_of_line("haldenB 5 768")->name);
  EXPECT_STREQ("any", sim_network_of_line("LINE1 5 768")->name);
  EXPECT_STREQ("any", sim_network_of_line("")->name);
  EXPECT_EQ(nullptr, sim_network_named("arpanet"));
}

// One network's exchange: the files a task of it sends, in order, and the
// send that carries the data (from 1).
struct NetExchange {
  const char* network;
  std::vector<std::pair<std::string, std::string>> files;  // name, content
  // Read by the same index as `files`, so the two lists must have equal length.
  std::vector<const char*> options;                        // "sendfile" option of each
  int data_send;
};

// corvo opens with a request record, so its data is send 2; pelly sends none here and relies on
// the scenario's mailbox, so its data is send 1.
const NetExchange kExchanges[] = {
    {"corvo",
     {{"LOG.TMP", LOG_TMP}, {"MAIL_OUT.NEW", MAIL_OUT}, {"BLANKS.TMP", BLANKS}},
     {"NOEOF", "NOEOF", ""},
     2},
    {"pelly",
     {{"MAIL_OUT.NEW", MAIL_OUT}, {"BLANKS.TMP", std::string(80, ' ') + "\r\n"}},
     {"NOEOF", ""},
     1},
};

TEST_F(SimCore, ScenarioOptionsStrikeEachNetworksExchange) {
  // `filed` and `delivered` are separate because the directions fail apart: a cut in the send
  // leaves both undone, while a cut in receive 1 comes after the data was filed and costs only the
  // delivery.
  const struct {
    const char* dial;  // the [dial] section; {data} is the data send's number
    const char* connect;
    bool filed;
    const char* receive;  // at the end
    bool delivered;
  } options[] = {
      {"", "ONLINE", true, "EOF", true},
      {"result = busy", "BUSY", false, "INACTIVE", false},
      {"result = notone", "NOTONE", false, "INACTIVE", false},
      {"result = noanswer", "RINGING", false, "INACTIVE", false},
      {"drop = send {data} 5", "OFFLINE", false, "INACTIVE", false},
      {"abort = send {data} 5", "ONLINE", false, "INACTIVE", false},
      {"drop = receive 1 5", "OFFLINE", true, "ABORT", false},
      {"abort = receive 1 5", "ONLINE", true, "ABORT", false},
  };
  for (const NetExchange& x : kExchanges) {
    for (const auto& o : options) {
      // Two turnarounds, in seconds: one about as long as a send and one much longer, so the
      // results must not depend on it.
      for (int64_t turnaround : {1, 30}) {
        SCOPED_TRACE(std::string(x.network) + " [dial] " + o.dial + ", turnaround " +
                     std::to_string(turnaround));
        fs::remove_all(net);
        for (const auto& f : x.files) put(node / f.first, f.second);
        fs::remove(node / "MAIL_IN.XXX");
        put(net / "ABC" / "waiting" / "a", WAITING);
        std::string dial = o.dial;
        size_t at = dial.find("{data}");
        if (at != std::string::npos) dial.replace(at, 6, std::to_string(x.data_send));
        scenario(std::string("[line]\nsend_rate = 100\nreceive_rate = 100\nturnaround = ") +
                 std::to_string(turnaround) + "\n[network]\nnetwork = " + x.network +
                 "\nmailbox = ABC\n[dial]\n" + dial + "\n");
        start();
        cmd("ACTIVATE");
        cmd("RECVFILE", "MAIL_IN.XXX");
        cmd("DIAL", "5551234");
        now += 2000 + 3000;
        bool up = cmd("STATUS", "CONNECT") == "ONLINE";
        int64_t last = now;  // each file takes less than a second
        for (size_t i = 0; up && i < x.files.size(); i++) {
          last = now;
          if (cmd("SENDFILE", x.files[i].first.c_str(), x.options[i]) != "OK") break;
          // The longest file is 88 bytes, 880 ms, so a second is enough for each.
          now += 1000;
          if (cmd("STATUS", "SEND") == "ABORT") break;
        }
        // The network answers a whole transmission after its turnaround.
        if (o.filed) {
          // `last` is the start of the closing send. The answer is due a turnaround after that
          // send's end, for corvo at last + 880 + 1000 ms with the short one, so at last + 1000 it
          // cannot have begun.
          now = last + turnaround * 1000;
          EXPECT_EQ("INACTIVE", cmd("STATUS", "RECIEVE"));
        }
        now += 60000;
        EXPECT_EQ(o.connect, cmd("STATUS", "CONNECT"));
        EXPECT_EQ(o.receive, cmd("STATUS", "RECIEVE"));
        EXPECT_EQ(o.filed, fs::exists(net / "ABC" / "filed" / "0001.dat"));
        EXPECT_EQ(o.delivered, slurp(node / "MAIL_IN.XXX") == WAITING);
        EXPECT_EQ(!o.delivered, fs::exists(net / "ABC" / "waiting" / "a"));
        sim_finish(&e, now);
      }
    }
  }
}

// 73 bytes, 730 ms at 100 bytes per second: a profile record, the sign-on with id and password,
// and a last record without a line end whose first field is the mailbox.
const std::string HALDEN_LOG =
    "/$NETCMD PROFILE TYPE2\r\n/$NETCMD SIGNON QMXTRV47;KWN*LOP\r\nABC;USER9;B140;";

TEST_F(SimCore, HaldenChecksTheSignOnAgainstTheMailboxAndDropsAWrongOne) {
  // The id is compared without regard to case. A mailbox that has no signon file refuses the node
  // just as one with a different sign-on does.
  const struct {
    const char* name;
    const char* box_signon;  // null: the mailbox has none
    bool accepted;
  } cases[] = {
      {"the mailbox's own", "QMXTRV47;KWN*LOP\r\n", true},
      {"its id in other case", "qmxtrv47;KWN*LOP", true},
      {"a wrong password", "QMXTRV47;KWN*LOX\r\n", false},
      {"another id", "QMXTRV48;KWN*LOP\r\n", false},
      {"a mailbox without a sign-on", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(net);
    fs::remove(node / "MAIL_IN.XXX");
    put(node / "log.tmp", HALDEN_LOG);
    put(net / "ABC" / "waiting" / "a", WAITING);
    if (c.box_signon) put(net / "ABC" / "signon", c.box_signon);
    scenario("[network]\nnetwork = halden\n");
    go_online();
    EXPECT_EQ("EOF", send("LOG.TMP", ""));
    // The send itself ends as EOF even when the sign-on is refused; the task sees the refusal as
    // the line dropping.
    EXPECT_EQ(c.accepted ? "ONLINE" : "OFFLINE", cmd("STATUS", "CONNECT"));
    EXPECT_EQ(c.accepted ? "EOF" : "INACTIVE", cmd("STATUS", "RECIEVE"));
    EXPECT_EQ(c.accepted, slurp(node / "MAIL_IN.XXX") == WAITING);
    EXPECT_EQ(!c.accepted, fs::exists(net / "ABC" / "waiting" / "a"));
    sim_finish(&e, now);
    std::string trace = sim_take_trace(&e);
    EXPECT_EQ(!c.accepted, trace.find("refused") != std::string::npos) << trace;
    // The text searched for begins both the right and the wrong password, so neither may appear in
    // the trace.
    EXPECT_EQ(std::string::npos, trace.find("KWN*LO")) << trace;
  }
}

TEST_F(SimCore, ScenarioOptionsStrikeAHaldenExchange) {
  // Sign-on (a transmission of its own, answered with the mailbox), then the
  // data and the blank line that ends it.
  const struct {
    const char* dial;
    const char* connect;  // at the end
    bool delivered;       // the mail reached the node
    bool filed;
  } options[] = {
      {"", "ONLINE", true, true},
      {"result = busy", "BUSY", false, false},
      {"result = notone", "NOTONE", false, false},
      {"result = noanswer", "RINGING", false, false},
      {"drop = send 2 5", "OFFLINE", true, false},
      {"abort = send 2 5", "ONLINE", true, false},
      {"drop = receive 1 5", "OFFLINE", false, false},
      // The mail stays waiting and goes out with the answer to the data.
      {"abort = receive 1 5", "ONLINE", true, true},
  };
  for (const auto& o : options) {
    for (int64_t turnaround : {1, 30}) {
      SCOPED_TRACE(std::string(o.dial) + ", turnaround " + std::to_string(turnaround));
      fs::remove_all(net);
      fs::remove(node / "MAIL_IN.XXX");
      put(node / "log.tmp", HALDEN_LOG);
      put(node / "mail_out.new", MAIL_OUT);
      put(node / "log2.tmp", std::string(20, ' ') + "\r\n");
      put(net / "ABC" / "waiting" / "a", WAITING);
      put(net / "ABC" / "signon", "QMXTRV47;KWN*LOP\r\n");
      scenario("[line]\nsend_rate = 100\nreceive_rate = 100\nturnaround = " +
               std::to_string(turnaround) + "\n[network]\nnetwork = halden\n[dial]\n" + o.dial +
               "\n");
      start();
      cmd("ACTIVATE");
      cmd("RECVFILE", "MAIL_IN.XXX");
      cmd("DIAL", "5551234");
      now += 2000 + 3000;
      if (cmd("STATUS", "CONNECT") == "ONLINE" && cmd("SENDFILE", "LOG.TMP") == "OK") {
        // The mailbox comes after the turnaround, delivered at the receive rate.
        now += 1000 + turnaround * 1000;
        EXPECT_NE("EOF", cmd("STATUS", "RECIEVE"));
        now += 60000;
        cmd("STATUS", "RECIEVE");
        if (cmd("SENDFILE", "MAIL_OUT.NEW", "NOEOF") == "OK") {
          now += 2000;
          if (cmd("STATUS", "SEND") != "ABORT") cmd("SENDFILE", "LOG2.TMP");
          now += 2000;
        }
      }
      now += 60000;
      EXPECT_EQ(o.connect, cmd("STATUS", "CONNECT"));
      EXPECT_EQ(o.delivered, slurp(node / "MAIL_IN.XXX") == WAITING);
      EXPECT_EQ(o.filed, slurp(net / "ABC" / "filed" / "0001.dat") == MAIL_OUT);
      sim_finish(&e, now);
    }
  }
}

TEST_F(SimCore, AbortsCutTheTransferAndLoseNothing) {
  corvo_files();
  put(net / "ABC" / "waiting" / "01.edi", WAITING);
  // Attempts 1 and 2 fail in different directions; attempt 3 has no section, so the defaults of
  // [dial] apply.
  scenario("[dial 1]\nabort = send 2 10\n[dial 2]\nabort = receive 1 5\n");
  go_online();
  EXPECT_EQ("DONE", send("LOG.TMP", "NOEOF"));
  EXPECT_EQ("ABORT", send("MAIL_OUT.NEW", "NOEOF"));
  send("BLANKS.TMP", "");
  EXPECT_FALSE(fs::exists(net / "ABC" / "filed"));  // the aborted transmission is not filed
  EXPECT_EQ("INACTIVE", cmd("STATUS", "RECIEVE"));
  sim_finish(&e, now);

  // The retry: the send goes through, the delivery aborts; the mail stays waiting.
  go_online();
  send("LOG.TMP", "NOEOF");
  send("MAIL_OUT.NEW", "NOEOF");
  send("BLANKS.TMP", "");
  EXPECT_EQ("ABORT", cmd("STATUS", "RECIEVE"));
  EXPECT_FALSE(fs::exists(node / "MAIL_IN.XXX"));
  EXPECT_TRUE(fs::exists(net / "ABC" / "waiting" / "01.edi"));
  sim_finish(&e, now);

  // The third attempt delivers it, once.
  go_online();
  send("LOG.TMP", "NOEOF");
  send("BLANKS.TMP", "");
  EXPECT_EQ("EOF", cmd("STATUS", "RECIEVE"));
  EXPECT_EQ(WAITING, slurp(node / "MAIL_IN.XXX"));
}

TEST_F(SimCore, LineDropsAtTheirPoint) {
  corvo_files();
  put(net / "ABC" / "waiting" / "01.edi", WAITING);
  scenario(
      "[dial 1]\ndrop = send 2 0\n[dial 2]\ndrop = online 30\n[dial 3]\ndrop = receive 1 10\n");

  // In the data: the send is cut, later sends find no line.
  go_online();
  EXPECT_EQ("DONE", send("LOG.TMP", "NOEOF"));
  // Called directly and not through send(), which expects ACTIVE first: a drop at byte 0 takes the
  // line at once.
  cmd("SENDFILE", "MAIL_OUT.NEW", "NOEOF");
  EXPECT_EQ("OFFLINE", cmd("STATUS", "CONNECT"));
  EXPECT_EQ("ABORT", cmd("STATUS", "SEND"));
  EXPECT_EQ("ERROR", cmd("SENDFILE", "BLANKS.TMP"));
  sim_finish(&e, now);

  // Thirty seconds after the line came up.
  go_online();
  // go_online() stops at the instant the line comes up, so `now` is the zero point of `online 30`.
  int64_t online = now;
  now = online + 29999;
  EXPECT_EQ("ONLINE", cmd("STATUS", "CONNECT"));
  // Started 1 ms before the drop, so the 33 bytes cannot be through when the line goes.
  EXPECT_EQ("OK", cmd("SENDFILE", "LOG.TMP", "NOEOF"));
  now = online + 30000;
  EXPECT_EQ("OFFLINE", cmd("STATUS", "CONNECT"));
  EXPECT_EQ("ABORT", cmd("STATUS", "SEND"));
  sim_finish(&e, now);

  // In the delivery: nothing reaches the receive file, the mail stays waiting.
  go_online();
  send("LOG.TMP", "NOEOF");
  send("BLANKS.TMP", "");
  EXPECT_EQ("OFFLINE", cmd("STATUS", "CONNECT"));
  EXPECT_EQ("ABORT", cmd("STATUS", "RECIEVE"));
  EXPECT_FALSE(fs::exists(node / "MAIL_IN.XXX"));
  EXPECT_TRUE(fs::exists(net / "ABC" / "waiting" / "01.edi"));
}

TEST_F(SimCore, SendErrorAsksForTheFileAgainAndMissingFilesAbort) {
  corvo_files();
  scenario("[dial]\nerror = send 2 5\n");
  go_online();
  send("LOG.TMP", "NOEOF");
  // The point is tied to send 2. The repeat is send 3, so it passes.
  EXPECT_EQ("ERROR", send("MAIL_OUT.NEW", "NOEOF"));
  EXPECT_EQ("DONE", send("MAIL_OUT.NEW", "NOEOF"));
  // A second "sendfile" while one runs is refused and changes nothing.
  EXPECT_EQ("OK", cmd("SENDFILE", "BLANKS.TMP"));
  EXPECT_EQ("BUSY", cmd("SENDFILE", "BLANKS.TMP"));
  now += 60000;
  EXPECT_EQ("EOF", cmd("STATUS", "SEND"));
  // The file went out twice but is filed once: the send that ended in ERROR leaves nothing behind.
  EXPECT_EQ(MAIL_OUT, slurp(net / "ABC" / "filed" / "0001.dat"));
  EXPECT_FALSE(fs::exists(net / "ABC" / "filed" / "0002.dat"));

  EXPECT_EQ("ERROR", cmd("SENDFILE", "NOSUCH.TMP"));
  EXPECT_EQ("ABORT", cmd("STATUS", "SEND"));
}

TEST_F(SimCore, AnswersTheWholeVocabulary) {
  start();
  // The rows run in order on one engine and depend on each other: STATUS RECIEVE is INVALID until
  // RECVFILE has been given, INACTIVE after it, and INVALID again after DEACTIVATE.
  const struct {
    const char* c;
    const char* a1;
    const char* a2;
    const char* reply;
  } cases[] = {
      {"status", "connect", "", "OFFLINE"},
      {"status", "send", "", "INACTIVE"},
      {"status", "recieve", "", "INVALID"},
      {"status", "modem", "", "INVALID"},
      {"setmode", "baseaddr", "2E0", "OK"},
      {"setmode", "intlevel", "3", "OK"},
      {"setmode", "trace", "no", "OK"},
      {"setmode", "recvspan", "Y", "OK"},
      {"setmode", "recvirs", "15", "OK"},
      {"setmode", "altirs", "1E", "OK"},
      {"setmode", "sendwrap", "Y", "OK"},
      {"setmode", "sendlen", "80", "OK"},
      {"setmode", "stermval", "15", "OK"},
      {"setmode", "addsterm", "Y", "OK"},
      {"setmode", "compress", "no", "OK"},
      {"setmode", "speed", "9600", "INVALID"},
      {"activate", "", "", "OK"},
      {"status", "recieve", "", "INVALID"},
      {"recvfile", "MAIL_IN.XXX", "", "OK"},
      {"status", "recieve", "", "INACTIVE"},
      {"hangup", "", "", "OK"},
      {"deactivate", "", "", "OK"},
      {"status", "recieve", "", "INVALID"},
      {"format", "c:", "", "INVALID"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reply, cmd(c.c, c.a1, c.a2)) << c.c << " " << c.a1;
  EXPECT_EQ("1E", e.modes["ALTIRS"]);
  EXPECT_FALSE(e.stopped);
  EXPECT_EQ("OK", cmd("STOPCOMM"));
  EXPECT_TRUE(e.stopped);
}

TEST_F(SimCore, TraceHoldsEveryCommandAndFoldsRepeatedPolls) {
  go_online();
  // 100 polls of two kinds taking turns. They fold into one count although neighbouring polls
  // differ, and HANGUP is still traced on a line of its own.
  for (int i = 0; i < 50; i++) {
    now += 5;
    cmd("STATUS", "CONNECT");
    cmd("STATUS", "SEND");
  }
  cmd("HANGUP");
  sim_finish(&e, now);
  std::string t = sim_take_trace(&e);
  EXPECT_NE(std::string::npos, t.find(" SETMODE \"TRACE\" \"YES\" -> \"OK\"\n"));
  EXPECT_NE(std::string::npos, t.find(" RECVFILE \"MAIL_IN.XXX\" -> \"OK\"\n"));
  EXPECT_NE(std::string::npos, t.find(" DIAL \"5551234\" -> \"OK\"\n"));
  EXPECT_NE(std::string::npos, t.find(" * the far end rings\n"));
  EXPECT_NE(std::string::npos, t.find(" STATUS \"SEND\" -> \"INACTIVE\"\n"));
  EXPECT_NE(std::string::npos, t.find(" ... 98 more status polls with the same replies\n"));
  EXPECT_NE(std::string::npos, t.find(" HANGUP -> \"OK\"\n"));
  EXPECT_NE(std::string::npos, t.find(" * engine ended\n"));
  // Every line starts with the time of the session clock.
  std::istringstream lines(t);
  std::string line;
  while (std::getline(lines, line)) {
    // "YYYY-MM-DD HH:MM:SS.mmm " is 24 characters, which puts '-' at 4, ':' at 13 and '.' at 19.
    // The ASSERT comes first because a shorter line could not be indexed there.
    ASSERT_GE(line.size(), 24u);
    EXPECT_EQ('-', line[4]);
    EXPECT_EQ(':', line[13]);
    EXPECT_EQ('.', line[19]);
  }
  // Taking the trace empties it, which is what lets flush_trace run after each call without
  // writing a line twice.
  EXPECT_EQ("", sim_take_trace(&e));
}

}  // namespace

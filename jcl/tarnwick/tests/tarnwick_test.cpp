// tarnwick run as the program itself against the test host, and once
// through the host program: the SEND statement in the IBM network's mail
// file, the path it is derived from, and the task's start and end.
#include "jcl/tarnwick/tarnwick.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "framework/task.h"
#include "jcl/tests/jcl_fixture.h"

namespace {

// The job cuts this directory after IBMNET\, so MAIL lies beside NODE1 and not in it.
const char NODE_DIR[] = "C:\\TAV\\IBMNET\\NODE1";
const char MAIL[] = "C:\\TAV\\IBMNET\\mail_out.new";
const char STATEMENT[] = "SEND ACCOUNT(A1) USERID(U1) CLASS('C1');";

struct Tarnwick : JclTest {
  // The base SetUp makes the drive that make_db writes to, so it comes first. The default key
  // picks the node with all three fields filled; the third node has empty fields for the test that
  // needs them.
  void SetUp() override {
    JclTest::SetUp();
    host.nodeKey = "IBMNet00200";
    make_db({{"IBMNet00100", 0, "", "", "", "", "", ""},
             {"IBMNet00200", 1, "A1", "U1", "C1", "", "", ""},
             {"IBMNet00300", 1, "", "", "", "", "", ""}});
  }
  int run_in(const std::string& dir) { return run(tarnwick_main, "tarnwick", dir); }
};

TEST_F(Tarnwick, WritesTheStatementAloneOrAfterTheSeparator) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no mail file
    std::string after;
  };
  const Case cases[] = {
      {"no mail file", nullptr, STATEMENT},
      {"empty mail file", "", STATEMENT},
      {"statement before", "SEND ACCOUNT(X) USERID(Y) CLASS('Z');",
       std::string("SEND ACCOUNT(X) USERID(Y) CLASS('Z');@@@") + STATEMENT},
      {"line end before", "mail\r\n", std::string("mail\r\n@@@") + STATEMENT},
  };
  // One fixture serves all the cases, so the host's record and the notices are cleared before each
  // run; otherwise the counts below would include those of the run before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_dir(NODE_DIR);
    // A null pointer leaves the file missing, while an empty string creates it with length 0. The
    // job must treat both alike and write no separator.
    if (c.before) write_file(MAIL, c.before);
    host.clear_record();
    notices.clear();
    EXPECT_EQ(run_in(NODE_DIR), 0);
    EXPECT_EQ(file(MAIL), c.after);
    // The end report, without a box, and the two notices.
    ASSERT_EQ(host.message_numbers(), std::vector<int>{101});
    const TestHostMessage& m = host.messages[0];
    EXPECT_EQ(m.kind, 0);
    EXPECT_EQ(m.location, 1);
    EXPECT_EQ(m.text1, "");
    EXPECT_EQ(m.text2, "");
    EXPECT_EQ(m.style, -1);
    EXPECT_EQ(m.title, "Tarnwick");
    EXPECT_EQ(m.programName, "TARNWICK");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].message, TM_STARTED);
    EXPECT_EQ(notices[0].wparam, taskId);
    // TM_RUN is posted: the job runs from the loop, after TM_STARTED.
    EXPECT_TRUE(notices[0].alive);
    EXPECT_EQ(notices[0].windowName, " ZIVODUZO ");
    EXPECT_FALSE(notices[0].visible);
    EXPECT_EQ(notices[1].message, TM_ENDED);
    EXPECT_EQ(notices[1].wparam, taskId);
    EXPECT_EQ(notices[1].lparam, 0);
    // The key must be asked for with the task id from the command line, which run() sets.
    EXPECT_EQ(host.last(HOST_OP_GET_NODE_KEY)->numbers.at(0), taskId);
    // Leaves no mail file for the next case, which would otherwise not start from its own content
    // if that is null.
    std::remove((root + "/TAV/IBMNET/mail_out.new").c_str());
  }
}

TEST_F(Tarnwick, TheMailFileIsTheIbmnetDirectorysInCapitals) {
  // The directories exist in small letters; the path is built in capitals.
  make_dir("C:\\TAV\\ibmnet\\node1");
  // The job builds C:\TAV\IBMNET\mail_out.new, and the DOS layer finds the small-letter directory
  // for it because it matches names without regard to case.
  ASSERT_EQ(run_in("c:\\tav\\ibmnet\\node1"), 0);
  EXPECT_EQ(file("C:\\TAV\\ibmnet\\mail_out.new"), STATEMENT);

  // These paths are worked out as text alone, so none of the directories has to exist.
  struct Case {
    const char* dir;
    const char* path;
  };
  const Case cases[] = {
      {"c:\\product\\ibmnet\\node1", "C:\\PRODUCT\\IBMNET\\mail_out.new"},
      {"C:\\PRODUCT\\IBMNET\\NODE12\\SUB", "C:\\PRODUCT\\IBMNET\\mail_out.new"},
      {"C:\\PRODUCT\\IBMNET\\", "C:\\PRODUCT\\IBMNET\\mail_out.new"},
      // Without a character after IBMNET, or without IBMNET, the file is
      // still put inside the directory.
      {"C:\\PRODUCT\\IBMNET", "C:\\PRODUCT\\IBMNET\\mail_out.new"},
      {"C:\\PRODUCT\\OTHER", "C:\\PRODUCT\\OTHER\\mail_out.new"},
      {"C:\\", "C:\\mail_out.new"},
  };
  for (const Case& c : cases) EXPECT_EQ(ibmnet_mail_path(c.dir), c.path) << c.dir;
}

// Empty fields are no error: the node is found, so the statement is written with nothing between
// its brackets and quotes.
TEST_F(Tarnwick, WritesTheFieldsAsTheyAre) {
  host.nodeKey = "IBMNet00300";
  ASSERT_EQ(run_in(NODE_DIR), 0);
  EXPECT_EQ(file(MAIL), "SEND ACCOUNT() USERID() CLASS('');");
}

TEST_F(Tarnwick, WithoutItsNodeNothingIsWrittenAndNothingReported) {
  for (const char* key : {"", "IBMNet00900"}) {
    SCOPED_TRACE(key);
    host.nodeKey = key;
    host.clear_record();
    EXPECT_EQ(run_in(NODE_DIR), 0);
    EXPECT_EQ(file(MAIL), "<none>");
    EXPECT_EQ(host.message_numbers(), std::vector<int>{101});
  }
}

TEST_F(Tarnwick, AMailFileThatCannotBeOpenedReports220) {
  make_dir(NODE_DIR);
  write_file(MAIL, "old");
  // Without a write permission bit the DOS layer itself refuses the open for append, so the test
  // does not depend on the user it runs as.
  ASSERT_EQ(chmod((root + "/TAV/IBMNET/mail_out.new").c_str(), 0444), 0);
  // The job returns -1 here, but its result is not used: the program still ends with 0 and shows
  // the failure through message 220 alone.
  ASSERT_EQ(run_in(NODE_DIR), 0);
  EXPECT_EQ(file(MAIL), "old");
  ASSERT_EQ(host.message_numbers(), (std::vector<int>{220, 101}));
  const TestHostMessage& m = host.messages[0];
  // These values mirror the arguments of the show_message call in write_send_statement: kind,
  // location, the two texts and the style.
  EXPECT_EQ(m.kind, 3);
  EXPECT_EQ(m.location, 1);
  EXPECT_EQ(m.text1, MAIL);
  EXPECT_EQ(m.text2, "TARNWICK");
  EXPECT_EQ(m.style, 0);
}

TEST_F(Tarnwick, AStopRequestBeforeTheJobEndsTheTaskWithoutWriting) {
  for (uint16_t stop : {TM_STOP, TM_LISTABORT}) {
    // The host window sends this while it handles TM_STARTED. TM_RUN is posted and waits for the
    // message loop, so the stop overtakes it; with a sent TM_RUN the job could already have
    // written.
    stopOnStart = stop;
    host.clear_record();
    notices.clear();
    EXPECT_EQ(run_in(NODE_DIR), 0);
    EXPECT_EQ(file(MAIL), "<none>");
    EXPECT_EQ(host.message_numbers(), std::vector<int>{101});
    // The task announced itself before it was stopped, so both the start and the end notice are
    // expected.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].message, TM_ENDED);
  }
}

TEST_F(Tarnwick, AFailedStartStillEndsWithTheEndReportAndNotice) {
  // The end sequence runs whole after a failed start (the close of the
  // unopened database reports 16). A command line that is not the host's
  // leaves the host window unknown: no notice reaches it.
  struct Case {
    const char* name;
    const char* marker;
    std::vector<int> numbers;
    size_t notices;
  };
  // The order matters: the second case deletes the database and nothing restores it, so a case
  // that needs the database has to stand before it.
  const Case cases[] = {
      {"refused command line", "XX", {102, 16, 101}, 0},
      {"no system database", "TV", {14, 16, 101}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.clear_record();
    notices.clear();
    // run() puts the marker into word 1 of the command line; a value other than TV is what gets
    // the command line refused.
    marker = c.marker;
    if (marker == "TV") std::remove((root + "/TAV/SYSTEM/S.TAV").c_str());
    EXPECT_EQ(run_in(NODE_DIR), 0);
    EXPECT_EQ(host.message_numbers(), c.numbers);
    if (marker == "TV") {
      EXPECT_EQ(host.messages[0].location, 2);
      EXPECT_EQ(host.messages[0].text1, "Tarnwick SYSTEM DATABASE");
      EXPECT_EQ(host.messages[0].text2, "C:\\TAV\\SYSTEM\\S.TAV");
    }
    // Asserted before back() is used below; the refused command line leaves the list empty.
    ASSERT_EQ(notices.size(), c.notices);
    if (!notices.empty()) {
      EXPECT_EQ(notices.back().message, TM_ENDED);
    }
    EXPECT_EQ(file(MAIL), "<none>");
  }
}

TEST_F(Tarnwick, TwoRunsThroughTheHostProgramBuildOneLine) {
  // Replaces the nodes from SetUp, so that the two tasks write statements that can be told apart.
  make_db({{"IBMNet00100", 0, "", "", "", "", "", ""},
           {"IBMNet00200", 1, "ACCT1", "USER1", "EDI", "", "", ""},
           {"IBMNet00300", 1, "ACCT2", "USER2", "X12", "", "", ""}});
  make_dir("C:\\TAV\\IBMNET\\NODE2");
  make_dir("C:\\TAV\\IBMNET\\NODE3");
  std::string out;
  // Both node directories are cut to C:\TAV\IBMNET\, so the tasks share one mail file. The first
  // finds none and writes its statement alone; the second finds it filled and puts @@@ before its
  // own. The expected text therefore depends on the order of the names in the arguments.
  int rc = run_tavhost(
      "[host]\nroot_dir = C:\\TAV\\\nstart_timeout = 10\n"
      "[task 2]\nname = first\nprogram = tarnwick\nnode_key = IBMNet00200\n"
      "node_dir = C:\\TAV\\IBMNET\\NODE2\n"
      "[task 3]\nname = second\nprogram = tarnwick\nnode_key = IBMNet00300\n"
      "node_dir = C:\\TAV\\IBMNET\\NODE3\n",
      {"run", "first", "second"}, &out);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(file(MAIL),
            "SEND ACCOUNT(ACCT1) USERID(USER1) CLASS('EDI');"
            "@@@SEND ACCOUNT(ACCT2) USERID(USER2) CLASS('X12');");
  // The end report of a task must show up in the host program's output, and no error beside it.
  EXPECT_NE(out.find("Status 101"), std::string::npos) << out;
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
}

}  // namespace

// bresol run as the program itself against the test host, and once through
// the host program: the DEFINE statement of the trading partners under the
// IBM network's node in bresol.tmp.
#include "jcl/bresol/bresol.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "framework/task.h"
#include "jcl/tests/jcl_fixture.h"

namespace {

const char OUT_DIR[] = "C:\\TAV\\IBMNET";
// The path write_define_statement builds from the host's directory and its own file name.
const char OUT[] = "C:\\TAV\\IBMNET\\bresol.tmp";

// Level 0 marks the head of a group, so this node also ends the partner list of the group before
// it.
JclNode network(const char* key) {
  return {key, 0, "", "", "", "", "", ""};
}
// Level 1 is the only level written to the statement. The last three values come out as NICKNAME,
// ACCOUNT and USERID; leaving one empty makes the node be passed over.
JclNode partner(const char* key, const char* nick, const char* account, const char* user,
                int16_t level = 1) {
  return {key, level, "", "", "", nick, account, user};
}

struct Bresol : JclTest {
  void SetUp() override {
    JclTest::SetUp();
    // The key is the argument list of the program's host_query_path call, with the task id 5 in
    // third place. Another id would find no directory and end in message 220.
    host.paths["1,-1,5,0,1,0"] = OUT_DIR;
    make_dir(OUT_DIR);
  }
  int run_job() { return run(bresol_main, "bresol", "C:\\TAV"); }
};

// Every case must also leave the same trace at the host, whether or not a partner was written: one
// report 101 and the started and ended notices.
TEST_F(Bresol, OneStatementForTheTradingPartnersUnderTheNetwork) {
  struct Case {
    const char* name;
    std::vector<JclNode> nodes;
    std::string out;
  };
  // The count decides the wording. When N2 has no account, the count goes from 2 back to 1, and N3
  // is written as number 2 without a second DEFINE. When the very first node is passed over, the
  // count returns to 0 and the next one still opens the statement. With no partner, not even the
  // semicolon is written. The last case ends because the key has no further record, not at a level
  // 0 node.
  const Case cases[] = {
      {"no partner", {network("IBMNet00100"), network("Pelly00100")}, ""},
      {"one partner",
       {network("IBMNet00100"), partner("IBMNet00200", "N1", "A1", "U1")},
       "DEFINE NICKNAME(N1) ACCOUNT(A1) USERID(U1);"},
      {"an empty field between two good nodes",
       {network("IBMNet00100"), partner("IBMNet00200", "N1", "A1", "U1"),
        partner("IBMNet00300", "N2", "", "U2"), partner("IBMNet00400", "N3", "A3", "U3")},
       "DEFINE NICKNAME(N1) ACCOUNT(A1) USERID(U1) NICKNAME(N3) ACCOUNT(A3) USERID(U3);"},
      {"the first node passed over",
       {network("IBMNet00100"), partner("IBMNet00200", "", "A1", "U1"),
        partner("IBMNet00300", "N2", "A2", "U2")},
       "DEFINE NICKNAME(N2) ACCOUNT(A2) USERID(U2);"},
      {"level 2 does not end the list, level 0 does",
       {network("IBMNet00100"), partner("IBMNet00200", "N1", "A1", "U1"),
        partner("IBMNet00300", "G", "AG", "UG", 2), partner("IBMNet00400", "N2", "A2", "U2"),
        network("Pelly00100"), partner("Pelly00200", "P1", "AP", "UP")},
       "DEFINE NICKNAME(N1) ACCOUNT(A1) USERID(U1) NICKNAME(N2) ACCOUNT(A2) USERID(U2);"},
      {"the network last in the file",
       {network("CORVO00100"), partner("CORVO00200", "C1", "AC", "UC"), network("IBMNet00100"),
        partner("IBMNet00200", "N1", "A1", "U1")},
       "DEFINE NICKNAME(N1) ACCOUNT(A1) USERID(U1);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_db(c.nodes);
    // Messages and notices pile up over runs, and the counts below are for one run.
    host.clear_record();
    notices.clear();
    EXPECT_EQ(run_job(), 0);
    EXPECT_EQ(file(OUT), c.out);
    ASSERT_EQ(host.message_numbers(), std::vector<int>{101});
    EXPECT_EQ(host.messages[0].title, "RAVazid");
    EXPECT_EQ(host.messages[0].programName, "BRESOL");
    EXPECT_EQ(host.messages[0].style, -1);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].message, TM_STARTED);
    // TM_RUN is sent: the job is done before the loop hands TM_STARTED over.
    EXPECT_FALSE(notices[0].alive);
    EXPECT_EQ(notices[1].message, TM_ENDED);
    EXPECT_EQ(notices[1].wparam, taskId);
  }
}

TEST_F(Bresol, ASecondRunRewritesTheFile) {
  make_db({network("IBMNet00100"), partner("IBMNet00200", "N1", "A1", "U1")});
  // Longer than the new statement, so its tail would remain behind the semicolon if the file were
  // not cut to nothing on opening.
  write_file(OUT, "left over from before, longer than the statement that replaces it");
  ASSERT_EQ(run_job(), 0);
  std::string first = file(OUT);
  EXPECT_EQ(first, "DEFINE NICKNAME(N1) ACCOUNT(A1) USERID(U1);");
  ASSERT_EQ(run_job(), 0);
  EXPECT_EQ(file(OUT), first);
}

// The output is opened, and so emptied, before the network's node is looked up; the old statement
// is therefore lost even though nothing replaces it. The job still ends with report 101 and exit
// code 0.
TEST_F(Bresol, AMissingNetworkNodeReports23AndLeavesTheFileEmpty) {
  make_db({network("CORVO00100"), partner("CORVO00200", "C1", "AC", "UC")});
  write_file(OUT, "old statement");
  ASSERT_EQ(run_job(), 0);
  EXPECT_EQ(file(OUT), "");
  ASSERT_EQ(host.message_numbers(), (std::vector<int>{23, 101}));
  const TestHostMessage& m = host.messages[0];
  EXPECT_EQ(m.kind, 3);
  EXPECT_EQ(m.location, 2);
  EXPECT_EQ(m.text1, "IBM Record Not Found");
  EXPECT_EQ(m.text2, "S.TAV");
  EXPECT_EQ(m.style, 0);
}

TEST_F(Bresol, AnOutputFileThatCannotBeOpenedReports220) {
  make_db({network("IBMNet00100"), partner("IBMNet00200", "N1", "A1", "U1")});
  struct Case {
    const char* name;
    bool readOnly;  // else the host names no directory
    const char* path;
  };
  // The order matters: the first case leaves "old" in the file, and the second checks that the
  // same text is still there.
  const Case cases[] = {
      {"read-only file", true, OUT},
      {"no directory from the host", false, "\\bresol.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.clear_record();
    if (c.readOnly) {
      write_file(OUT, "old");
      ASSERT_EQ(chmod((root + "/TAV/IBMNET/bresol.tmp").c_str(), 0444), 0);
    } else {
      // With no directory the path shrinks to "\bresol.tmp". It is still named in the report but
      // never opened, as it would otherwise land in the root of the drive.
      host.paths.clear();
    }
    ASSERT_EQ(run_job(), 0);
    EXPECT_EQ(file(OUT), "old");
    EXPECT_EQ(file("C:\\bresol.tmp"), "<none>");
    ASSERT_EQ(host.message_numbers(), (std::vector<int>{220, 101}));
    const TestHostMessage& m = host.messages[0];
    EXPECT_EQ(m.kind, 3);
    EXPECT_EQ(m.location, 1);
    EXPECT_EQ(m.text1, c.path);
    EXPECT_EQ(m.text2, "BRESOL");
    EXPECT_EQ(m.style, 0);
  }
}

// Runs the job from a host configuration instead of the test host. The star in the path key takes
// the place of the task id, so the entry serves task 4 here.
TEST_F(Bresol, ARunThroughTheHostProgram) {
  make_db({network("IBMNet00100"), partner("IBMNet00200", "ACME", "ACCT01", "ACMEUSR"),
           partner("IBMNet00300", "BIRCH", "ACCT02", "BIRCHUSR")});
  std::string out;
  int rc = run_tavhost(
      "[host]\nroot_dir = C:\\TAV\\\nstart_timeout = 10\n"
      "[paths]\n1,-1,*,0,1,0 = C:\\TAV\\IBMNET\n"
      "[task 4]\nname = nicknames\nprogram = bresol\nnode_dir = C:\\TAV\n",
      {"run", "nicknames"}, &out);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(file(OUT),
            "DEFINE NICKNAME(ACME) ACCOUNT(ACCT01) USERID(ACMEUSR) NICKNAME(BIRCH) "
            "ACCOUNT(ACCT02) USERID(BIRCHUSR);");
  // The closing report 101 shows up in the host program's output as a status line.
  EXPECT_NE(out.find("Status 101"), std::string::npos) << out;
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
}

}  // namespace

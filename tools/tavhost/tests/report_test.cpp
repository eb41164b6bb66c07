// The host's answers to reports and boxes, and the block it prints and logs.
#include "tools/tavhost/report.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

HostMessage report(int16_t kind, int16_t style, int16_t taskList = 0, int16_t unattended = 0) {
  HostMessage r;
  r.number = 22;
  r.kind = kind;
  r.style = style;
  r.context.taskListNumber = taskList;
  r.context.unattended = unattended;
  return r;
}

TEST(HostAnswer, BoxesAndTaskLists) {
  struct Case {
    int16_t kind, style, taskList, unattended;
    std::deque<int16_t> answers;
    int16_t expect;
    bool box;
  };
  const Case cases[] = {
      {0, -1, 0, 0, {4}, 1, false},                     // no box: 1, answers kept
      {2, 5, 0, 0, {}, 4, true},                        // Retry/Cancel default Retry
      {2, 5, 0, 0, {2}, 2, true},                       // scripted Cancel
      {2, 5 | 0x100, 0, 0, {}, 2, true},                // second button default
      {2, 0x1000, 0, 0, {7}, 1, true},                  // No is not a button of OK: default
      {2, 4, 0, 0, {7}, 7, true},                       // Yes/No
      {3, 0, 0, 1, {2}, 1, false},                      // unattended: no box
      {3, -1, 2, 0, {}, HOST_ANSWER_LISTABORT, false},  // fatal in a list without a box
      {3, 0, 2, 1, {}, HOST_ANSWER_LISTABORT, false},   // unattended fatal in a list
      {3, 2, 2, 0, {}, HOST_ANSWER_LISTABORT, true},    // list: fatal offers OK, OK aborts
      {1, 5, 2, 0, {2}, 2, true},                       // list: a warning offers OK/Cancel
      {1, 5, 2, 0, {4}, 1, true},                       // Retry no longer offered: default OK
      {1, -2, 2, 0, {}, 1, false},                      // list, no box, not fatal
  };
  for (const Case& c : cases) {
    HostAnswerSource src;
    src.queue = c.answers;
    FILE* sink = fopen("/dev/null", "w");
    src.out = sink;
    bool box = !c.box;
    HostMessage r = report(c.kind, c.style, c.taskList, c.unattended);
    EXPECT_EQ(host_answer_report(r, src, &box), c.expect)
        << "kind " << c.kind << " style " << c.style << " list " << c.taskList;
    EXPECT_EQ(box, c.box);
    fclose(sink);
  }
}

TEST(HostAnswer, TheTerminalIsAskedUntilAButtonIsGiven) {
  char input[] = "maybe\nr\n";
  FILE* in = fmemopen(input, strlen(input), "r");
  char* out_buf = nullptr;
  size_t out_len = 0;
  FILE* out = open_memstream(&out_buf, &out_len);
  HostAnswerSource src;
  src.in = in;
  src.out = out;
  EXPECT_EQ(host_answer_report(report(2, 2), src, nullptr), 4);
  // An empty line takes the default; end of input too.
  char enter[] = "\n";
  FILE* in2 = fmemopen(enter, 1, "r");
  src.in = in2;
  EXPECT_EQ(host_answer_report(report(2, 2 | 0x200), src, nullptr), 5);
  EXPECT_EQ(host_answer_report(report(2, 3), src, nullptr), 6);
  fclose(in);
  fclose(in2);
  fclose(out);
  std::string shown(out_buf, out_len);
  free(out_buf);
  EXPECT_NE(shown.find("[A]bort / [R]etry / [I]gnore"), std::string::npos) << shown;
  EXPECT_NE(shown.find("not one of the buttons"), std::string::npos);
}

TEST(HostAnswer, AnswerWords) {
  std::deque<int16_t> q;
  std::string err;
  EXPECT_TRUE(host_parse_answers("ok, Retry,3,no", q, err));
  EXPECT_EQ(q, (std::deque<int16_t>{1, 4, 3, 7}));
  EXPECT_FALSE(host_parse_answers("ok,,yes", q, err));
  EXPECT_FALSE(host_parse_answers("8", q, err));
  EXPECT_NE(err.find("\"8\""), std::string::npos);
}

TEST(HostMessageBlock, ShowsEverythingTheUserNeeds) {
  HostConfig c;
  c.messages[22] = "The database is busy";
  HostMessage r = report(2, 5);
  r.text1 = "S.TAV";
  r.text2 = "line one\r\nline two";
  r.programName = "corvo";
  r.context.taskId = 3;
  r.location = 3;
  r.locationCode = 511;
  r.lastStatus = -48;
  std::string b = host_report_block(c, r, true, 4, 0);
  EXPECT_EQ(b.rfind("--> ERROR 22: The database is busy\n", 0), 0u) << b;
  for (const char* part :
       {"Program : corvo   Task : 3   TaskList : 0\n", "Desc1 : S.TAV\n",
        "Desc2 : line one\n                line two\n", "Location : Code : 511  Offset : 3\n",
        "Secondary : -48\n", "Time : 19", "User Return : RETRY"})
    EXPECT_NE(b.find(part), std::string::npos) << part << "\n" << b;
  EXPECT_EQ(host_report_block(c, r, false, 1, 0).find("User Return"), std::string::npos);
}

}  // namespace

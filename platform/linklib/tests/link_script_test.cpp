// Tests of COMMINTERFACE over the scripted engine.
#include "link_script.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win/clock.h"

namespace {

// Checks reply sequences, logging, cutting and the responder through COMMINTERFACE, then the
// channel backend with no engine attached. The LinkScript fixture gives its tests a fresh script
// on a virtual clock and puts the default backend back afterwards, as the backend is global. Reply
// is a buffer prefilled with 'x' and one zero guard byte past the end, so a missing terminator or
// an overrun shows up.
struct Reply {
  char buf[LINK_REPLY_SIZE + 1];
  Reply() {
    std::memset(buf, 'x', sizeof buf);
    buf[LINK_REPLY_SIZE] = '\0';
  }
};

// A nonzero return code marks the test as failed, but EXPECT_EQ lets it go on and the reply is
// still returned.
std::string ask(const char* cmd, const char* a1 = "", const char* a2 = "") {
  Reply r;
  EXPECT_EQ(0, COMMINTERFACE(r.buf, cmd, a1, a2, "", "", "", "", ""));
  return r.buf;
}

class LinkScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // On a virtual clock the time between calls is the call cost alone, which lets the log test
    // compare exact differences.
    clock_set_virtual();
    clock_set_call_cost(5);
    link_script_install();
  }
  void TearDown() override { link_set_backend(nullptr); }
};

TEST_F(LinkScript, SequencesRepeatTheirLastReplyAndArgumentRulesWin) {
  link_script_reply("status", nullptr, {"INACTIVE"});
  link_script_reply("status", "connect", {"RINGING", "RINGING", "ONLINE"});
  EXPECT_EQ("RINGING", ask("STATUS", "CONNECT"));
  // Served by the rule without an argument; the connect sequence does not move, so the next
  // CONNECT gets its second reply.
  EXPECT_EQ("INACTIVE", ask("STATUS", "RECIEVE"));
  EXPECT_EQ("RINGING", ask("status", "Connect"));
  EXPECT_EQ("ONLINE", ask("STATUS", "CONNECT"));
  EXPECT_EQ("ONLINE", ask("STATUS", "CONNECT"));
  EXPECT_EQ("OK", ask("DIAL", "5551234"));

  // Setting the rule again replaces it and starts over.
  link_script_reply("STATUS", "CONNECT", {"BUSY", "ONLINE"});
  EXPECT_EQ("BUSY", ask("STATUS", "CONNECT"));
  EXPECT_EQ("ONLINE", ask("STATUS", "CONNECT"));
  link_script_default_reply("NAK");
  EXPECT_EQ("NAK", ask("HANGUP"));
}

TEST_F(LinkScript, LogsEveryCallWithItsTimeAndCost) {
  clock_set_call_cost(7);
  link_script_reply("STATUS", "SEND", {"ACTIVE", "EOF"});
  Reply r;
  COMMINTERFACE(r.buf, "SENDFILE", "LOG.TMP", "NOEOF", nullptr, nullptr, nullptr, nullptr, nullptr);
  COMMINTERFACE(r.buf, "STATUS", "SEND", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  COMMINTERFACE(r.buf, "STATUS", "SEND", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);

  const auto& log = link_script_log();
  ASSERT_EQ(3u, log.size());
  EXPECT_EQ("SENDFILE", log[0].command);
  EXPECT_EQ("LOG.TMP", log[0].args[0]);
  EXPECT_EQ("NOEOF", log[0].args[1]);
  // Passed as nullptr, which COMMINTERFACE replaced before the script logged it.
  EXPECT_EQ("", log[0].args[6]);
  EXPECT_EQ("OK", log[0].reply);
  EXPECT_EQ("EOF", log[2].reply);
  EXPECT_EQ(7, log[1].time_ms - log[0].time_ms);
  EXPECT_EQ(7, log[2].time_ms - log[1].time_ms);
  EXPECT_EQ(2u, link_script_calls("status").size());
  // Three calls at 7 ms each: the clock stands 21 ms past the first entry, which was stamped
  // before its own charge.
  EXPECT_EQ(log[0].time_ms + 21, clock_now_ms());
}

TEST_F(LinkScript, LongReplyIsCutAndTheByteAfterTheBufferStaysZero) {
  std::string lng(300, 'A');
  link_script_reply("STATUS", nullptr, {lng.c_str()});
  Reply r;
  COMMINTERFACE(r.buf, "STATUS", "CONNECT", "", "", "", "", "", "");
  EXPECT_EQ(size_t(LINK_REPLY_SIZE - 1), std::strlen(r.buf));
  EXPECT_EQ('\0', r.buf[LINK_REPLY_SIZE]);
}

TEST_F(LinkScript, ResponderAnswersFirstAndMayLeaveCallsToTheRules) {
  static int stops = 0;
  // The variable is static so that the lambda can use it without a capture, as a plain function
  // pointer requires; the reset makes a repeated run in one process start from 0.
  stops = 0;
  link_script_reply("STATUS", nullptr, {"ONLINE"});
  link_script_set_responder(
      [](void*, const char* const argv[], std::string& reply) {
        if (std::strcmp(argv[0], "STOPCOMM") != 0) return false;
        stops++;
        reply = "BYE";
        return true;
      },
      nullptr);
  EXPECT_EQ("ONLINE", ask("STATUS", "CONNECT"));
  EXPECT_EQ("BYE", ask("STOPCOMM"));
  EXPECT_EQ(1, stops);
  EXPECT_EQ("BYE", link_script_log().back().reply);
}

TEST(LinkChannel, NoEngineGivesAnEmptyReplyAndFailure) {
  link_set_backend(nullptr);
  link_attach_engine(0);
  // Filled beforehand, so the test shows that a failed call overwrites an old reply.
  char buf[LINK_REPLY_SIZE + 1] = "stale";
  EXPECT_EQ(-1, COMMINTERFACE(buf, "STATUS", "CONNECT", "", "", "", "", "", ""));
  EXPECT_STREQ("", buf);
}

}  // namespace

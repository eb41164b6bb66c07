// The host library over its byte encoding, end to end against the test host,
// and the guarantees the host_ calls give their callers.
#include "platform/hostlib/hostlib.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/hostlib/test_host.h"
#include "platform/hostlib/wire.h"

namespace {

// The far end of the channel: a test host answering decoded requests.
TestHost* far_host = nullptr;
// Counts the trips over the channel, so a test can tell that a host_ call made exactly one.
int transport_calls = 0;
// The transport is a plain function pointer with no room for an object, so the host it answers
// from has to be the global far_host.
bool loopback(const char* name, const ChanArgs& args, ChanReply* reply) {
  transport_calls++;
  return host_wire_serve(test_host_library, far_host, name, args, reply);
}
// A transport that never gets an answer, as when a task runs with no host.
bool no_host(const char*, const ChanArgs&, ChanReply*) {
  return false;
}

// Sends the host_ calls through the wire library and straight back into far, so both ends of the
// encoding run in one process.
struct OverWire : ::testing::Test {
  TestHost far;
  void SetUp() override {
    far_host = &far;
    transport_calls = 0;
    // For the wire library self is the transport itself, cast to void*; its send casts it back to
    // a HostWireCall before calling.
    host_use(&host_wire_library, reinterpret_cast<void*>(&loopback));
  }
  // Takes the wire library out again; otherwise later tests would call through loopback into a far
  // that no longer exists.
  void TearDown() override { host_use(nullptr, nullptr); }
};

TEST_F(OverWire, EveryOperationArrivesWithItsArgumentsAndAnswers) {
  far.rootDir = "D:\\PROD\\";
  far.nodeKey = "CORVO00200";
  far.values[2] = 768;
  far.paths["1,-1,7,0,1,0"] = "C:\\TAV\\IBM";
  far.productName = "Product";
  far.productSecond = "4.0";
  far.keyPrefix = "TAV";
  char buf[HOST_TEXT_SIZE];
  char second[8];

  EXPECT_EQ(host_query_path(1, -1, 7, 0, 1, 0, buf), 1);
  EXPECT_STREQ(buf, "C:\\TAV\\IBM");
  // The third selector is 8 instead of 7, so no key matches and the empty defaultPath gives result
  // 0.
  EXPECT_EQ(host_query_path(1, -1, 8, 0, 1, 0, buf), 0);
  EXPECT_STREQ(buf, "");
  host_file_notice("C:\\TAV\\CORVO\\mail_in.new", 1);
  EXPECT_EQ(host_get_node_key(7, buf), 1);
  EXPECT_STREQ(buf, "CORVO00200");
  host_message_notice(7, 2, 650);
  EXPECT_EQ(host_query_value(1, 2, 0, 0), 768);
  // Index 3 was never set, so the answer falls back to 0.
  EXPECT_EQ(host_query_value(1, 3, 0, 0), 0);
  EXPECT_EQ(host_get_root_dir(buf), 1);
  EXPECT_STREQ(buf, "D:\\PROD\\");
  EXPECT_EQ(host_get_product_name(buf, 50, second, 8), 1);
  EXPECT_STREQ(buf, "Product");
  EXPECT_STREQ(second, "4.0");
  EXPECT_EQ(host_get_key_prefix(buf, 8), 1);
  EXPECT_STREQ(buf, "TAV");
  host_task_facts(7, "network=CORVO00100\nsent=mail_out.new 120\nsent=second 5\n");
  EXPECT_EQ(far.fact("network"), "CORVO00100");
  // Both "sent" lines of the one text come back in order, joined by a newline; "network" is left
  // out.
  EXPECT_EQ(far.fact("sent"), "mail_out.new 120\nsecond 5");
  EXPECT_EQ(far.last(HOST_OP_TASK_FACTS)->numbers, std::vector<int32_t>{7});

  const TestHostCall* notice = far.last(HOST_OP_FILE_NOTICE);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->texts, std::vector<std::string>{"C:\\TAV\\CORVO\\mail_in.new"});
  EXPECT_EQ(notice->numbers, std::vector<int32_t>{1});
  const TestHostCall* mn = far.last(HOST_OP_MESSAGE_NOTICE);
  ASSERT_NE(mn, nullptr);
  EXPECT_EQ(mn->numbers, (std::vector<int32_t>{7, 2, 650}));
  // last gives the second of the two path queries, the one with 8.
  EXPECT_EQ(far.last(HOST_OP_QUERY_PATH)->numbers, (std::vector<int32_t>{1, -1, 8, 0, 1, 0}));
  // Path and value were each asked twice and the other seven operations once: 2 + 2 + 7 = 11. The
  // equal transport count shows that no call was repeated or answered locally.
  EXPECT_EQ(far.calls.size(), 11u);
  EXPECT_EQ(transport_calls, 11);
}

// The context fields hold different values, so two fields swapped on either side of the channel
// would show up. The negative ones check that the sign survives the trip.
TEST_F(OverWire, ShowMessageCarriesContextAndReturnsTheAnswer) {
  far.answers = {4};
  HostContextBlock ctx;
  ctx.unattended = 1;
  ctx.auditOn = 2;
  ctx.hostParam2 = 3;
  ctx.taskListNumber = 4;
  ctx.hostParam6 = 5;
  ctx.pidNumber = 6;
  ctx.taskId = 7;
  ctx.hostWindow = -8;
  ctx.programName = "corvo";
  ctx.sessionText = "night";
  // The null text2 is passed on purpose; it has to arrive as an empty text.
  EXPECT_EQ(host_show_message(22, 2, 3, "S.TAV", nullptr, 5, "Wait For Call", &ctx, -5, 511), 4);
  ASSERT_EQ(far.messages.size(), 1u);
  const TestHostMessage& m = far.messages[0];
  EXPECT_EQ(m.number, 22);
  EXPECT_EQ(m.kind, 2);
  EXPECT_EQ(m.location, 3);
  EXPECT_EQ(m.text1, "S.TAV");
  EXPECT_EQ(m.text2, "");
  EXPECT_EQ(m.style, 5);
  EXPECT_EQ(m.title, "Wait For Call");
  EXPECT_EQ(m.context.unattended, 1);
  EXPECT_EQ(m.context.auditOn, 2);
  EXPECT_EQ(m.context.hostParam2, 3);
  EXPECT_EQ(m.context.taskListNumber, 4);
  EXPECT_EQ(m.context.hostParam6, 5);
  EXPECT_EQ(m.context.pidNumber, 6);
  EXPECT_EQ(m.context.taskId, 7);
  EXPECT_EQ(m.context.hostWindow, -8);
  EXPECT_EQ(m.programName, "corvo");
  EXPECT_EQ(m.sessionText, "night");
  EXPECT_EQ(m.lastStatus, -5);
  EXPECT_EQ(m.locationCode, 511);
  // Answers are used by boxes only; once used up the answer is 1.
  EXPECT_EQ(host_show_message(101, 0, 0, "", "", -1, "", &ctx, 0, 0), 1);
  // This style does ask for a box answer, but the 4 was used by the first report, so the default
  // of 1 comes back.
  EXPECT_EQ(host_show_message(16, 3, 1, "", "", 2, "", &ctx, 0, 0), 1);
}

TEST_F(OverWire, RepliesAreCutToTheCallersBuffer) {
  far.productName = std::string(200, 'P');
  far.keyPrefix = "ABCDEFGHIJ";
  far.rootDir = std::string(300, 'R');
  char name[50];
  char second[8];
  char prefix[8];
  // The 16 bytes beyond HOST_PATH_SIZE are filled with x, so a write past the promised size is
  // noticed instead of damaging the stack.
  char root[HOST_PATH_SIZE + 16];
  memset(root, 'x', sizeof root);
  EXPECT_EQ(host_get_product_name(name, 50, second, 8), 1);
  EXPECT_EQ(strlen(name), 49u);
  EXPECT_EQ(host_get_key_prefix(prefix, 8), 1);
  // Eight bytes hold seven characters and the terminator, so "ABCDEFGHIJ" loses its last three.
  EXPECT_STREQ(prefix, "ABCDEFG");
  host_get_root_dir(root);
  EXPECT_EQ(strlen(root), static_cast<size_t>(HOST_PATH_SIZE - 1));
  EXPECT_EQ(root[HOST_PATH_SIZE], 'x');
  host_copy_text(prefix, 8, nullptr);  // no text: an empty one
  EXPECT_STREQ(prefix, "");
}

TEST(Wire, CallsThatDoNotFitAnOperationAreRefused) {
  TestHost h;
  ChanReply reply;
  // Starts at a nonzero value, so the 0 expected after a refusal has to come from host_wire_serve
  // clearing the reply.
  reply.value = 9;
  struct Case {
    const char* name;
    ChanArgs args;
  };
  const Case cases[] = {
      {"host_nothing", {}},
      {nullptr, {}},
      {"host_get_node_key", {}},                       // argument missing
      {"host_get_node_key", {{3, 4}, {}}},             // one too many
      {"host_file_notice", {{1}, {}}},                 // text missing
      {"host_show_message", {{1, 2, 3}, {"a", "b"}}},  // short
      {"host_get_key_prefix", {{100000}, {}}},         // larger than the host fills
      {"host_get_product_name", {{0, 8}, {}}},         // no room for the name
      {"host_task_facts", {{7}, {}}},                  // the facts missing
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(host_wire_serve(test_host_library, &h, c.name, c.args, &reply))
        << (c.name ? c.name : "(null)");
    EXPECT_EQ(reply.value, 0);
  }
  // No refused call reached the library: name, argument counts and sizes are checked before it is
  // called.
  EXPECT_TRUE(h.calls.empty());
}

TEST(Wire, LongTextsAreCutAtTheHost) {
  TestHost h;
  ChanReply reply;
  // The 5000 letters alone exceed the limit, so the length cut decides here and the zero byte
  // behind them is already gone when text_arg looks for one.
  ChanArgs args{{0}, {std::string(5000, 'a') + std::string(1, '\0') + "b"}};
  EXPECT_TRUE(host_wire_serve(test_host_library, &h, "host_file_notice", args, &reply));
  EXPECT_EQ(h.last(HOST_OP_FILE_NOTICE)->texts.at(0).size(),
            static_cast<size_t>(HOST_TEXT_SIZE - 1));
}

// Covers the wire library's fallback when the transport returns false: result 0 and empty buffers,
// but a report is printed and answered 1.
TEST(Wire, WithoutHostCallsFailWithEmptyBuffersAndReportsAreNotLost) {
  host_use(&host_wire_library, reinterpret_cast<void*>(&no_host));
  // Filled beforehand, so the empty text checked below proves that the failed call did write to
  // the buffer.
  char buf[HOST_PATH_SIZE] = "junk";
  EXPECT_EQ(host_get_root_dir(buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(host_get_node_key(1, buf), 0);
  EXPECT_EQ(host_query_value(1, 0, 0, 0), 0);
  testing::internal::CaptureStderr();
  HostContextBlock ctx;
  ctx.programName = "corvo";
  // The number and text1 have to turn up in what was captured from standard error; the null text2
  // must not disturb the printing.
  EXPECT_EQ(host_show_message(102, 3, 1, "N=10 Hwnd=5 glob=5", nullptr, 0, "", &ctx, 0, 0), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("102"), std::string::npos);
  EXPECT_NE(err.find("N=10 Hwnd=5 glob=5"), std::string::npos);
  // No fixture cleans up here, so the test removes the wire library itself.
  host_use(nullptr, nullptr);
}

// Uses the test host without the channel, and with null texts and a null context.
TEST(TestHostDirect, RecordsAndClears) {
  TestHost h;
  TestHostScope scope(h);
  host_show_message(100, 0, 0, nullptr, nullptr, -1, nullptr, nullptr, 0, 0);
  host_show_message(101, 0, 0, "a", "b", -1, "t", nullptr, 0, 0);
  EXPECT_EQ(h.message_numbers(), (std::vector<int>{100, 101}));
  EXPECT_EQ(h.messages[0].text1, "");
  EXPECT_EQ(h.count(HOST_OP_SHOW_MESSAGE), 2);
  // An operation that was never called gives a null pointer, so callers check before they
  // dereference.
  EXPECT_EQ(h.last(HOST_OP_GET_ROOT_DIR), nullptr);
  h.clear_record();
  EXPECT_TRUE(h.calls.empty());
  EXPECT_TRUE(h.messages.empty());
}

}  // namespace

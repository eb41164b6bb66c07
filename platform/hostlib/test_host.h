// The in-process test host: a host library whose answers a test sets and which
// records every call made to it.
//
//   TestHost host;                  // sensible answers out of the box
//   host.nodeKey = "CORVO00200";
//   host.values[1] = 5;
//   host.answers = {4, 4, 2};       // next box answers, in order
//   TestHostScope scope(host);      // installed until the end of the scope
//   ... run the code under test ...
//   EXPECT_EQ(host.messages.at(0).number, 102);
//   EXPECT_EQ(host.count(HOST_OP_FILE_NOTICE), 1);
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/hostlib/hostlib.h"

// One call of any operation, arguments in order: the numbers in numbers, the
// texts in texts (host_show_message: number, kind, location, style, the eight
// context values, lastStatus, locationCode; texts text1, text2, title,
// programName, sessionText). result is what the host answered.
struct TestHostCall {
  int op = 0;
  std::vector<int32_t> numbers;
  std::vector<std::string> texts;
  int32_t result = 0;
};

// One host_show_message, as the host received it, with its answer.
using TestHostMessage = HostMessage;

struct TestHost {
  // ---- Answers -----------------------------------------------------------
  std::string rootDir = "C:\\TAV\\";
  std::string productName = "TAV II";
  std::string productSecond = "";
  std::string keyPrefix = "TAV";
  std::string nodeKey = "";                  // empty: the task has no node (result 0)
  std::map<int, int32_t> values;             // host_query_value by index; others 0
  std::map<std::string, std::string> paths;  // host_query_path by "s1,s2,s3,s4,s5,s6"
  std::string defaultPath = "";              // for selectors not in paths; empty: result 0
  // Box answers for reports with a box, taken in order; when none is left the
  // answer is 1. A report with a negative style always gets 1.
  std::deque<int16_t> answers;

  // ---- Record --------------------------------------------------------------
  std::vector<TestHostCall> calls;
  std::vector<TestHostMessage> messages;
  std::string facts;  // every host_task_facts text, one after the other

  int count(int op) const;                 // calls of one operation
  const TestHostCall* last(int op) const;  // the latest call of op, or nullptr
  std::vector<int> message_numbers() const;
  // The values of the facts named name, in order, joined by "\n"; empty
  // when the task gave none.
  std::string fact(const std::string& name) const;
  void clear_record();
};

// The test host as a backend (self: the TestHost).
extern const HostLibrary test_host_library;

// Installs a test host for the lifetime of the scope, then restores the default.
struct TestHostScope {
  explicit TestHostScope(TestHost& host) { host_use(&test_host_library, &host); }
  ~TestHostScope() { host_use(nullptr, nullptr); }
  TestHostScope(const TestHostScope&) = delete;
  TestHostScope& operator=(const TestHostScope&) = delete;
};

// How tavhost presents a task's report: the printed and logged block, the
// message box's buttons, and the answer the host gives back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <string>

#include "platform/hostlib/hostlib.h"
#include "tools/tavhost/config.h"

enum : int16_t { HOST_ANSWER_LISTABORT = 0x605 };

const char* host_kind_word(int kind);      // "Status", "Warning", "ERROR", "FATAL ERROR"
const char* host_answer_name(int answer);  // "OK" ... "NO", "TASKLIST ABORT"; " " otherwise

// The buttons of a box style (low four bits) and its default (0x100: the
// second, 0x200: the third). An unknown set counts as OK alone.
struct HostBoxButtons {
  int count = 1;
  int16_t answer[3] = {1, 0, 0};
  int defaultIndex = 0;
};
HostBoxButtons host_box_buttons(int16_t style);

// Where box answers come from: the --answers list first, then the terminal
// (when in is one), then the default button.
struct HostAnswerSource {
  std::deque<int16_t> queue;
  FILE* in = nullptr;   // terminal to ask on, or nullptr
  FILE* out = nullptr;  // where the question goes
};

// "ok", "Retry", "4", ... as an answer code; 0 for anything else.
int16_t host_parse_answer(const std::string& word);
// A comma-separated list of answers ("retry,retry,cancel").
bool host_parse_answers(const char* list, std::deque<int16_t>& out, std::string& error);

// The host's side of a report: whether a box is shown (not for unattended
// runs or a negative style), the style it is shown with (inside a task list
// warnings and errors offer OK and Cancel, fatal errors OK), the answer, and
// a task-list abort (0x605) for a fatal error inside a task list that is
// confirmed or shown without a box. box_shown tells whether a box was shown.
int16_t host_answer_report(const HostMessage& r, HostAnswerSource& source, bool* box_shown);

// The readable block printed and logged for a report ("\n" line ends, no
// trailing line end). answer is shown when box_shown.
std::string host_report_block(const HostConfig& config, const HostMessage& r, bool box_shown,
                              int16_t answer, time_t when);

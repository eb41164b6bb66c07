// The audit log "audit.log", the unattended log "audit.unt" and the
// process-id files "PID\P<n>.pid" under the product's root directory: each
// report of the task's own message service is appended to them as a text
// block, and numbers 0, 1 and 2 mark the start and end of a session.
#pragma once

#include <cstdint>
#include <string>

// One report as it is logged.
struct AuditReport {
  int16_t number = 0;
  int16_t kind = 0;
  int16_t location = 0;
  const char* headline = "";    // first line of the message text
  const char* text1 = nullptr;  // absent texts are logged empty
  const char* text2 = nullptr;
  const char* timeText = "";         // 12 characters: month, day, hours, minutes
  const char* answerName = nullptr;  // the box answer's name; nullptr: no box
};

// "Status", "Warning", "ERROR", "FATAL ERROR" for kinds 0 to 3; "" otherwise.
const char* message_kind_word(int16_t kind);

// The text with every line feed that does not follow a carriage return
// turned into carriage return and line feed (nullptr gives "").
std::string audit_line_ends(const char* text);

// The report block (starts with a line break, none at its end), with the
// task's programName, taskListNumber, last_status and location_code; the
// "User Return" line only when a box was shown.
std::string audit_block(const AuditReport& r);

// The session mark of number 0 (start), 1 (end) or 2 (end for restart).
std::string audit_session_mark(int16_t number, bool unattended, const char* timeText,
                               const char* sessionText);

// Appends the report when the run is unattended (to "audit.unt"), or when
// auditOn is set and style is -1 or above (to "audit.log"): the session mark
// for numbers 0 to 2, the report block otherwise. With a pidNumber above 0 the
// report block also goes to the process-id file, whose directory is made when
// missing. style is the one the box was shown with, before its icon bits.
// Files that cannot be opened or written are skipped without a report.
void audit_log(const AuditReport& r, int16_t style);

// `tavhost report`: the nights of the night files read back, as a text
// summary and as one self-contained HTML page.
//
// A night is one run of `tavhost run` (its "run" id); its task objects and
// its closing "run" object may lie in the current night file and in the
// rotated ones (NAME.JSL.1, ...). The files are read as a stream, line by
// line, oldest first, and only the last nights asked for are kept; each cap
// below bounds what one file can make the reader hold.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "tools/tavhost/config.h"

inline constexpr size_t REPORT_LINE_MAX = 1 << 20;  // bytes of one line; longer ones are skipped
inline constexpr int REPORT_TASKS_MAX = 1000;       // tasks kept per night
inline constexpr int REPORT_FILES_MAX = 200;        // sent or received files kept per task
inline constexpr int REPORT_PROBLEMS_MAX = 100;     // lines that could not be read, listed
inline constexpr int REPORT_NIGHTS_MAX = 1000;      // --nights at most

struct ReportFile {
  std::string name;
  int64_t bytes = 0;
};

// One task object of a night file, as read (missing members keep these).
struct ReportTask {
  int index = 0, id = 0;
  std::string program, node, dir, network, mailbox, start, end, outcome, reason;
  double seconds = 0;
  int exit = -1;    // -1: null
  int message = 0;  // 0: null
  int dials = 0, retries = 0;
  int64_t sentBytes = 0, receivedBytes = 0;
  std::vector<ReportFile> sent, received;  // at most REPORT_FILES_MAX each
  int sentMore = 0, receivedMore = 0;      // files beyond the cap
  bool update = false;                     // an update object was given
  std::string kit;
  int nodesAdded = 0, nodesChanged = 0, nodesDeleted = 0, filesInstalled = 0, filesPassedOver = 0;
  int statements = -1;  // jcl statements; -1: none given
};

struct ReportNight {
  std::string run;                // the run's id: start time "/" process id
  std::string night;              // the task words of the run
  std::vector<ReportTask> tasks;  // in the order of the file, at most REPORT_TASKS_MAX
  int tasksMore = 0;              // task objects beyond the cap
  bool closed = false;            // its "run" object was read
  std::string start, end;         // from the run object (start also from the id)
  double seconds = 0;
  int exit = -1, signal = 0, tasksWritten = 0;
};

struct NightReport {
  std::vector<ReportNight> nights;    // oldest first, at most the number kept
  std::vector<std::string> problems;  // "FILE:LINE: what", at most REPORT_PROBLEMS_MAX
  int problemsMore = 0;
  std::vector<std::string> filesRead;     // the files read, in order
  std::vector<std::string> filesSkipped;  // rotated files not read (compressed)
};

// Reads the night file at linux_path (named display in the problems) line
// by line into r, keeping the last `keep` nights: a line that is not a
// JSON object, is longer than REPORT_LINE_MAX, holds a schema it does not
// know, has no run id or is cut short at the file's end becomes a problem
// naming display:LINE and why. False (with a problem naming the file and
// the system's reason) when the file cannot be opened or read; a missing
// file is not read and not a problem (true).
bool night_report_read_file(const std::string& linux_path, const std::string& display, int keep,
                            NightReport* r);

// Reads the night file of the log's Linux path night_linux (NAME.JSL) and
// its rotated forms beside it (NAME.JSL.N, oldest first; compressed ones
// NAME.JSL.N.gz are listed in filesSkipped), keeping the last `keep` nights.
void night_report_read_all(const std::string& night_linux, const std::string& display, int keep,
                           NightReport* r);

// The text summary: per night a head line, one line per task (failures
// first: failed, killed, stopped, partial, then quiet and ok), a total line;
// then what could not be read. Lines end with "\n".
std::string night_report_text(const NightReport& r);

// The page: one HTML document with its style inline and no script, font or
// image from elsewhere (pictures are inline SVG). Every text from the files
// is escaped. now is shown as the time the page was made.
std::string night_report_html(const NightReport& r, time_t now);

// text with &, <, >, " and ' as character references.
std::string html_escape(const std::string& text);

// `tavhost report [--nights N] [--html FILE]` with the words after
// "report": reads the night file of config's log (its drive map in use),
// prints the text summary of the last N nights (default 7) and with --html
// writes the page to the Linux path FILE (a new file put in place by
// rename) and names it. Returns 0, 1 when a night file or the page could
// not be read or written, 2 for a usage error.
int host_report_main(const HostConfig& config, const std::vector<std::string>& words);

// tavdb: looks into, checks and fills record files with the system
// database's or the message file's table built in.
//
//   tavdb create FILE
//   tavdb dump FILE [--table system|message]
//   tavdb load FILE [--table ...] [--batch N]     (JSON lines on standard input)
//   tavdb put FILE [--table ...] [--batch N]      (JSON lines on standard input)
//   tavdb delete FILE KEY [--table ...]
//   tavdb get FILE KEY [--index N] [--table ...]
//   tavdb verify FILE [--table ...]
//   tavdb stat FILE
//   tavdb salvage FILE NEWFILE [--table ...]
//   tavdb --help | --version
//
// Every command takes --shared: FILE is opened in shared mode. Options are
// read with getopt_long, anywhere after the command. Exit status 0 success,
// 1 a problem found or a record refused, 2 usage or I/O error (one line on
// standard error), 128 + the signal's number for an interrupted load or put.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "db_file.h"

namespace {

// Printed by main on standard output for --help, -h or help as the first word; a usage error only
// points to it. The command lines here are written by hand and not taken from the commands table,
// so a command or option added there needs its line here as well.
const char* const main_help =
    "Usage: tavdb COMMAND FILE [options]\n"
    "\n"
    "Looks into, checks and fills record files such as the system database\n"
    "(SYSTEM\\S.TAV) and the message file (SYSTEM\\e.tav).\n"
    "\n"
    "Commands:\n"
    "  create FILE                           make a new, empty record file\n"
    "  dump FILE [--table T]                 every record as a JSON line\n"
    "  load FILE [--table T] [--batch N]     add the JSON lines on standard input\n"
    "  put FILE [--table T] [--batch N]      replace or add records by their key 1\n"
    "  delete FILE KEY [--table T]           remove the record whose key 1 is KEY\n"
    "  get FILE KEY [--index N] [--table T]  the records whose key N equals KEY\n"
    "  verify FILE [--table T]               check the file's structure\n"
    "  stat FILE                             figures of the file, and how full it is\n"
    "  salvage FILE NEWFILE [--table T]      every record FILE still holds, in a\n"
    "                                        new file\n"
    "\n"
    "T is the record table: system (the default) or message. FILE is a Linux\n"
    "path, or a DOS path (C:\\...) on the drives of TAV_DRIVES. Options may come\n"
    "anywhere after the command; a word after '--' is an operand (a KEY that\n"
    "begins with '-').\n"
    "--shared (every command) opens FILE in shared mode, to look into or change\n"
    "a file that tasks have open in shared mode: each operation waits for the\n"
    "file lock, and a record another user has locked is not replaced.\n"
    "A file whose journal this user may not write (a program of another user,\n"
    "root say, left it behind) is not damaged: every command says whose the\n"
    "journal is (exit status 2), and 'tavdb verify FILE' run once by that user\n"
    "or root completes what it holds and takes it away.\n"
    "'tavdb COMMAND --help' describes one command; 'tavdb --version' prints\n"
    "the version.\n"
    "\n"
    "Environment: TAV_DRIVES maps DOS drives onto Linux directories\n"
    "(C=/srv/tav/c;D=/data); without it C: is /.\n"
    "\n"
    "Exit status: 0 success, 1 a problem found or a record refused,\n"
    "2 usage or I/O error, 128 + the signal's number when load or put was\n"
    "interrupted (SIGINT, SIGTERM, SIGHUP).\n";

// One row of the commands table. main finds the row by name, uses the takes flags to refuse
// options the command has no use for, checks the operand count and then calls run. The rows are
// filled by position and four bools stand side by side, so two of them swapped still compile; a
// member added in the middle shifts the values in the rows below.
struct CommandInfo {
  // Compared with the first word in full: unlike long options, a command cannot be shortened.
  const char* name;
  // Its result becomes the exit status of the process, so it has to keep to the statuses that
  // main_help promises.
  int (*run)(const Args&);
  // The exact number, not a minimum: for dump, which has 1, both no file and two files are usage
  // errors.
  int positional;        // arguments after the command
  const char* operands;  // their names, for a usage error
  bool takesTable;
  bool takesIndex;
  bool takesBatch;
  bool takesAll;  // --all: every line of its lists
  // Written with fputs, which adds no line end, so the text has to end with its own.
  const char* help;
};

// What load and put say about their batches, refusals and summary.
#define TAVDB_BATCH_HELP                                                             \
  "The lines are written in batches of N lines (--batch, default 5000; a batch\n"    \
  "the file's journal cannot hold ends early), each one transaction of the\n"        \
  "journal: after a crash or a kill the file holds the records of the lines up\n"    \
  "to the end of some batch, none of the batch in flight. A journal the command\n"   \
  "makes has 16 MiB, for batches of thousands of records. On a terminal a\n"         \
  "progress line on standard error shows the lines read and the line the file\n"     \
  "holds up to.\n"                                                                   \
  "\n"                                                                               \
  "A refused line (bad JSON, an unknown field, a text longer than its field\n"       \
  "holds, an integer out of its field's range, a unique key another record\n"        \
  "holds) is reported on standard error with its line number, its key and\n"         \
  "the field with its limit (\"line 3, S00 \\\"B\\\": refused: S01: 4 characters,\n" \
  "the field holds 3\"); the other lines are still written, and the exit\n"          \
  "status is 1. Blank lines are skipped; \"_recno\" is ignored; missing fields\n"    \
  "are empty or 0; a line with the same member twice is refused. At the end\n"       \
  "one line on standard output sums up: lines read, records added, replaced\n"       \
  "and refused. Of many refused lines the first 100 are named and the others\n"      \
  "counted (\"and 150 more lines refused\"); --all names every one.\n"               \
  "\n"                                                                               \
  "A write that fails (a full disk, a full file) ends the command with the\n"        \
  "system's reason and the line the file holds up to (exit status 2; when a\n"       \
  "line does not fit into a full file, the lines before it are kept); so\n"          \
  "does SIGINT, SIGTERM or SIGHUP, after the batch in hand is written (exit\n"       \
  "status 128 + the signal's number). A damaged file is left as it is: the\n"        \
  "whole file is checked first, as 'tavdb verify' checks it (a record file\n"        \
  "holds at most 32 MiB), and nothing is written (exit status 2; 'tavdb\n"           \
  "verify' lists the damage, 'tavdb salvage' saves the records in a new file).\n"

// In a row the four flags stand for --table, --index, --batch and --all, in that order: get has
// true, true, false, false and so takes --table and --index but refuses --batch and --all.
// --shared has no flag because main accepts it for whichever command was named. The shared text on
// batches is joined into the help of load and put as adjacent string literals.
const CommandInfo commands[] = {
    {"create", cmd_create, 1, "FILE", false, false, false, false,
     "usage: tavdb create FILE [--shared]\n"
     "\n"
     "Makes FILE a new, empty record file. An existing file is left alone\n"
     "(exit status 2).\n"},
    {"dump", cmd_dump, 1, "FILE", true, false, false, true,
     "usage: tavdb dump FILE [--table system|message] [--all] [--shared]\n"
     "\n"
     "Writes every record of FILE to standard output in record-number order,\n"
     "one JSON object per line: \"_recno\", then every field of the table by\n"
     "its name (S00 ... S74, or MsgKey, MsgNo, MsgLine, MsgText); texts as\n"
     "strings (the stored bytes read as Latin-1), integers as numbers.\n"
     "\n"
     "A damaged file is dumped as far as it can be read: records are read by\n"
     "their numbers and, past damage in the tree, from the file's pages. Each\n"
     "record that cannot be read is named on standard error with its number,\n"
     "a key when one is known and the engine's code, and the exit status is\n"
     "1; so it is for a file whose header cannot be read, and for a record\n"
     "whose key field disagrees with its index (the record or the index is\n"
     "damaged; it is dumped as it reads). A line on standard error tells when\n"
     "the file showed damage; 'tavdb salvage' writes the same records into a\n"
     "new file. Of many records left out or in doubt the first 100 are named\n"
     "and the others counted; --all names every one. A file whose journal\n"
     "holds operations that cannot be written\n"
     "into it (the disk is full, or this user may not write the file) is not\n"
     "damaged: the message says which operations wait (exit status 2).\n"},
    {"load", cmd_load, 1, "FILE", true, false, true, true,
     "usage: tavdb load FILE [--table system|message] [--batch N] [--all] [--shared]\n"
     "         < records.jsonl\n"
     "\n"
     "Adds each JSON object read from standard input, one per line, as a new\n"
     "record of FILE. A line whose unique key another record holds is refused\n"
     "('tavdb put' replaces such records).\n"
     "\n" TAVDB_BATCH_HELP},
    {"put", cmd_put, 1, "FILE", true, false, true, true,
     "usage: tavdb put FILE [--table system|message] [--batch N] [--all] [--shared]\n"
     "         < records.jsonl\n"
     "\n"
     "Replaces, for each JSON object read from standard input, one per line,\n"
     "the record of FILE whose key 1 (S00, or MsgKey) is the line's, or adds\n"
     "it when there is none. A replaced record keeps its record number, so\n"
     "that what refers to it by number stays valid; the line gives the whole\n"
     "record (fields it leaves out become empty or 0). A line without key 1 is\n"
     "refused.\n"
     "\n" TAVDB_BATCH_HELP},
    {"delete", cmd_delete, 2, "FILE and KEY", true, false, false, false,
     "usage: tavdb delete FILE KEY [--table system|message] [--shared]\n"
     "\n"
     "Removes the record whose key 1 (S00, or MsgKey) is KEY, with its key\n"
     "entries; its record number is handed out again. Exit status 1 when\n"
     "there is none. A KEY that begins with '-' follows '--'. A damaged file\n"
     "is left as it is, as load and put leave it (exit status 2).\n"},
    {"get", cmd_get, 2, "FILE and KEY", true, true, false, false,
     "usage: tavdb get FILE KEY [--index N] [--table system|message] [--shared]\n"
     "\n"
     "Writes the records whose key N (default 1) equals KEY as JSON lines,\n"
     "as dump does. Exit status 1 when there is none. Keys of the system\n"
     "table: 1 S00, 2 S01, 3 S02, 4 S58; of the message table: 1 MsgKey.\n"
     "A KEY that begins with '-' follows '--'.\n"},
    {"verify", cmd_verify, 1, "FILE", true, false, false, false,
     "usage: tavdb verify FILE [--table system|message] [--shared]\n"
     "\n"
     "Checks FILE's structure (header, pages, entry order, record numbers)\n"
     "and reads every record with the table. Prints each problem found on\n"
     "standard output, one line each beginning with FILE; exit status 1 if\n"
     "there is any. A line tells when the open repeated operations that a\n"
     "crash had left in the journal only.\n"},
    {"stat", cmd_stat, 1, "FILE", false, false, false, false,
     "usage: tavdb stat FILE [--shared]\n"
     "\n"
     "Prints the header fields, the tree height, the pages in use and\n"
     "written, how full the file is (a record file holds at most 32767\n"
     "pages, 32 MiB), the entries of each index, how full the leaves are and\n"
     "the journal.\n"},
    {"salvage", cmd_salvage, 2, "FILE and NEWFILE", true, false, false, true,
     "usage: tavdb salvage FILE NEWFILE [--table system|message] [--all] [--shared]\n"
     "\n"
     "Makes NEWFILE, which must not exist, a new, sound record file holding\n"
     "every record that can still be read from FILE, read as dump reads it:\n"
     "by record number through the tree, and from every page of the file, so\n"
     "that damage to one index or page hides no record that another still\n"
     "holds. FILE is only read. The new file numbers its records anew from 1\n"
     "and gets every key from the records themselves.\n"
     "\n"
     "Prints each record that could not be read or saved (its number in FILE,\n"
     "a key when one is known and the engine's code), each saved record whose\n"
     "key field disagreed with its index, then the number of records saved:\n"
     "of many the first 100, then how many more (--all prints every one). On\n"
     "a terminal a progress line on standard error shows the record numbers\n"
     "read and the records written. NEWFILE is written in batches of 5000\n"
     "records under a name of its own beside it and takes its name only when\n"
     "it is complete; nothing else is left beside it. Exit status 0\n"
     "when nothing was left out or in doubt, 1 when something was (or FILE's\n"
     "header cannot be read), 2 usage or I/O error.\n"},
};

// Returns the exit status for a usage error, so that main can report and leave in one return
// statement. The text often quotes the user's own words; it is passed as an argument to %s, so a
// percent sign in it is printed and not read as a format.
int usage_error(const std::string& text) {
  fprintf(stderr, "tavdb: %s (tavdb --help lists the commands)\n", text.c_str());
  return 2;
}

// TAV_VERSION has to expand to a string literal, since it is joined to its neighbours when the
// program is compiled; a bare number would not compile.
const char* const version_text = "tavdb (TAV II) " TAV_VERSION
                                 "\n"
                                 "Looks into, checks and fills the record files of TAV II.\n";

// The values getopt_long returns for the long options. They must differ from one another and from
// '?' and ':', which report errors. Being letters does not make them short options: only h is in
// main's option string, so -h and --help meet in kHelp, while -t is refused as unknown.
enum Option { kTable = 't', kIndex = 'i', kShared = 's', kBatch = 'b', kAll = 'a', kHelp = 'h' };

// The null flag pointer in the third column makes getopt_long return the value in the fourth. The
// row of zeros ends the array, which is passed without a length. getopt_long also accepts a
// shortened name as long as it fits one option: --tab means --table, and a new option that begins
// the same way would make that ambiguous.
const option long_options[] = {
    {"table", required_argument, nullptr, kTable},
    {"index", required_argument, nullptr, kIndex},
    {"batch", required_argument, nullptr, kBatch},
    {"shared", no_argument, nullptr, kShared},
    {"all", no_argument, nullptr, kAll},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

// A whole number from lo to hi, or false.
bool number_in(const char* text, long lo, long hi, long* out) {
  // strtol leaves end at the first character it did not use, which is how trailing text is
  // noticed.
  char* end = nullptr;
  // strtol sets errno when the number overflows but does not clear it on success, so a value left
  // by an earlier call would refuse a good number.
  errno = 0;
  long n = strtol(text, &end, 10);
  // The empty text needs its own test: strtol gives 0 for it with *end already 0, which would pass
  // as a number wherever lo is 0 or less. With 1 to 15, "12" passes, "12x" fails on the character
  // left over, "16" on the range, and a number too long for a long on errno. Leading blanks and a
  // plus sign are accepted, as strtol skips them.
  if (*text == 0 || *end != 0 || errno != 0 || n < lo || n > hi) return false;
  *out = n;
  // Reached only for a number in range; on false, *out keeps what the caller had in it.
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before argv[1] is made into a string, since that pointer is null when no word was
  // given.
  if (argc < 2) return usage_error("no command given");
  std::string name = argv[1];
  // These words count only in the first place. After a command, --help describes that command
  // instead, and --version is an unknown option.
  if (name == "--help" || name == "-h" || name == "help") {
    fputs(main_help, stdout);
    // The text may still be in stdio's buffer, so a failing write, to a full disk for example, can
    // first show at the flush; it then ends with status 2 instead of 0.
    return fflush(stdout) == 0 ? 0 : 2;
  }
  if (name == "--version") {
    fputs(version_text, stdout);
    return fflush(stdout) == 0 ? 0 : 2;
  }
  // Points into the static table, so it stays valid for as long as the command runs.
  const CommandInfo* cmd = nullptr;
  for (const CommandInfo& c : commands)
    if (name == c.name) cmd = &c;
  if (cmd == nullptr) {
    // A word such as --table in the first place gets a message about the order, since the option
    // may well be a valid one. A lone "-" is treated as an unknown command.
    if (name.size() > 1 && name[0] == '-')
      return usage_error("the command comes first, not \"" + name + "\"");
    return usage_error("unknown command \"" + name + "\"");
  }

  // The command's words, options anywhere among its operands; after "--"
  // every word is an operand.
  Args args;
  // getopt_long takes element 0 for the program's name and starts at element 1. Moving the array
  // up by one puts the command in that place, so the parsing begins with the word after it.
  int n = argc - 1;
  char** words = argv + 1;
  // Silences getopt's own messages, so that standard error gets just the one line from
  // usage_error.
  opterr = 0;
  optind = 1;
  int c;
  // The leading ':' in the option string makes a missing value come back as ':' instead of '?',
  // which allows a message of its own. Operands met on the way are moved behind the options: "get
  // F K --index 2" ends as "get --index 2 F K" with optind at 3, the place of F.
  while ((c = getopt_long(n, words, ":h", long_options, nullptr)) != -1) {
    // The word to quote in an error. For an unknown long option optopt is 0 and the word just
    // read, at optind - 1, is shown: "--foo". For an unknown letter optopt holds it, and it is
    // needed: in "-xh" getopt is still inside the word when it refuses x, so optind - 1 would name
    // the word before.
    std::string shown = c == '?' && optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                        : optind - 1 < n        ? words[optind - 1]
                                                : "";
    switch (c) {
      // Acts at once, before the operands are counted, so "tavdb get --help" works without FILE
      // and KEY. Options to the left of it have been checked already, and a bad one there ends
      // with its usage error instead.
      case kHelp:
        fputs(cmd->help, stdout);
        return fflush(stdout) == 0 ? 0 : 2;
      case kShared:
        // The mode is not carried in args but set through db_set_mode, which happens before run is
        // called, wherever --shared stands in the line.
        db_set_mode('S');
        break;
      case kAll:
        if (!cmd->takesAll) return usage_error(name + " takes no --all");
        args.all = true;
        break;
      // The value is the next word whatever it looks like: in "--table --shared" the table's name
      // is "--shared". The name is not checked in this loop. When an option is repeated, the last
      // value holds, as it does for --index and --batch.
      case kTable:
        if (!cmd->takesTable) return usage_error(name + " takes no --table");
        args.table = optarg;
        break;
      // The braces are required: without them the later case labels would jump past the
      // initialization of v, which C++ does not allow.
      case kIndex: {
        long v = 0;
        if (!cmd->takesIndex) return usage_error(name + " takes no --index");
        // 1 to 15 are the numbers that on_scan_item in recover.cpp takes for key entries. Whether
        // the chosen table has such a key is not decided here, as --table may still follow:
        // "--index 7" passes this test for the message table too, which has key 1 only.
        if (!number_in(optarg, 1, 15, &v))
          return usage_error(std::string("--index takes a key number from 1 to 15, not \"") +
                             optarg + "\"");
        args.index = static_cast<int>(v);
        break;
      }
      case kBatch: {
        long v = 0;
        if (!cmd->takesBatch) return usage_error(name + " takes no --batch");
        if (!number_in(optarg, 1, 1000000, &v))
          return usage_error(
              std::string("--batch takes a number of lines from 1 to 1000000, not \"") + optarg +
              "\"");
        args.batch = v;
        break;
      }
      // Comes up when the line ends after an option that needs a value, as in "tavdb dump FILE
      // --table". That option is the last word read, so shown holds its name.
      case ':':
        return usage_error("option \"" + shown + "\" needs a value");
      // Takes in '?', which getopt_long returns for an unknown option, letter or long name.
      default:
        return usage_error("unknown option \"" + shown + "\" for " + name);
    }
  }
  // From optind on only operands are left, in the order they were typed; a "--" has been stepped
  // over, so in "get F -- -K" the key is "-K".
  for (int i = optind; i < n; ++i) args.positional.push_back(words[i]);
  // Checked after the loop, because the operands are known only when the options have been taken
  // out. For "tavdb get FILE" the count is 1 against 2, and the message says that get takes FILE
  // and KEY.
  if (static_cast<int>(args.positional.size()) != cmd->positional)
    return usage_error(name + " takes " + cmd->operands + "; tavdb " + name +
                       " --help describes it");
  // The command's status is passed on unchanged; a load stopped by SIGINT, signal 2, is documented
  // to end with 130.
  return cmd->run(args);
}

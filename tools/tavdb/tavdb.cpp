// tavdb: looks into, checks and fills record files with the system
// database's or the message file's table built in.
//
//   tavdb create FILE
//   tavdb dump FILE [--table system|message]
//   tavdb load FILE [--table system|message]      (JSON lines on standard input)
//   tavdb get FILE KEY [--index N] [--table ...]
//   tavdb verify FILE [--table ...]
//   tavdb stat FILE
//   tavdb salvage FILE NEWFILE [--table ...]
//
// Every command takes --shared: FILE is opened in shared mode. Exit status
// 0 success, 1 a problem found or a record refused, 2 usage or I/O error
// (one line on standard error).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "db_file.h"

namespace {

// Printed as a whole by main for --help, -h or help as the first word. The command lines in it are
// plain text, not built from the commands table, so a new command or a changed option has to be
// entered in both places.
const char* const main_help =
    "Usage: tavdb COMMAND FILE [options]\n"
    "\n"
    "Looks into, checks and fills record files such as the system database\n"
    "(SYSTEM\\S.TAV) and the message file (SYSTEM\\e.tav).\n"
    "\n"
    "Commands:\n"
    "  create FILE                           make a new, empty record file\n"
    "  dump FILE [--table T]                 every record as a JSON line\n"
    "  load FILE [--table T]                 add the JSON lines on standard input\n"
    "  get FILE KEY [--index N] [--table T]  the records whose key N equals KEY\n"
    "  verify FILE [--table T]               check the file's structure\n"
    "  stat FILE                             header, tree and index figures\n"
    "  salvage FILE NEWFILE [--table T]      every record FILE still holds, in a\n"
    "                                        new file\n"
    "\n"
    "T is the record table: system (the default) or message. FILE is a Linux\n"
    "path, or a DOS path (C:\\...) on the drives of TAV_DRIVES.\n"
    "--shared (every command) opens FILE in shared mode, to look into or change\n"
    "a file that tasks have open in shared mode: each operation waits for the\n"
    "file lock, and a record another user has locked is not replaced.\n"
    "'tavdb COMMAND --help' describes one command.\n"
    "\n"
    "Exit status: 0 success, 1 a problem found or a record refused,\n"
    "2 usage or I/O error.\n";

// One row per command. main finds the row by name, lets its flags decide which options are
// accepted, holds the operand count against it and then calls run. The rows below are filled in by
// position, so the order of the members here must match them.
struct CommandInfo {
  const char* name;
  // Its return value becomes the exit status of the process. It is called only after the whole
  // command line has been accepted.
  int (*run)(const Args&);
  int positional;        // arguments after the command
  const char* operands;  // their names, for a usage error
  // When false, --table is refused as an unknown option, as for create and stat; takesIndex works
  // the same way for --index. --shared has no flag because every command takes it.
  bool takesTable;
  bool takesIndex;
  // Written with fputs, which adds no line end, so the text must end with its own.
  const char* help;
};

// The search in main compares names only, so the order of the rows is free, but each name must
// occur once: the loop does not stop at a match, and a later row would win.
const CommandInfo commands[] = {
    {"create", cmd_create, 1, "FILE", false, false,
     "usage: tavdb create FILE [--shared]\n"
     "\n"
     "Makes FILE a new, empty record file. An existing file is left alone\n"
     "(exit status 2).\n"},
    {"dump", cmd_dump, 1, "FILE", true, false,
     "usage: tavdb dump FILE [--table system|message] [--shared]\n"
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
     "new file.\n"},
    {"load", cmd_load, 1, "FILE", true, false,
     "usage: tavdb load FILE [--table system|message] [--shared]  < records.jsonl\n"
     "\n"
     "Adds each JSON object read from standard input, one per line, as a\n"
     "record of FILE. \"_recno\" is ignored; missing fields are empty or 0.\n"
     "A refused record (a unique key already stored, a text too long for its\n"
     "field, bad JSON, an unknown field) is reported on standard error with\n"
     "its line number and the engine's code; the other records are still\n"
     "loaded, and the exit status is 1. Blank lines are skipped. A line with\n"
     "the same member twice is refused.\n"
     "\n"
     "A file whose header or tree is visibly damaged (its header, and the\n"
     "edges of its tree, are checked at open) is left as it is: nothing is\n"
     "loaded and the exit status is 2 ('tavdb verify' lists the damage,\n"
     "'tavdb salvage' saves the records in a new file).\n"},
    {"get", cmd_get, 2, "FILE and KEY", true, true,
     "usage: tavdb get FILE KEY [--index N] [--table system|message] [--shared]\n"
     "\n"
     "Writes the records whose key N (default 1) equals KEY as JSON lines,\n"
     "as dump does. Exit status 1 when there is none. Keys of the system\n"
     "table: 1 S00, 2 S01, 3 S02, 4 S58; of the message table: 1 MsgKey.\n"
     "A KEY that begins with '-' follows '--'.\n"},
    {"verify", cmd_verify, 1, "FILE", true, false,
     "usage: tavdb verify FILE [--table system|message] [--shared]\n"
     "\n"
     "Checks FILE's structure (header, pages, entry order, record numbers)\n"
     "and reads every record with the table. Prints each problem found on\n"
     "standard output; exit status 1 if there is any.\n"},
    {"stat", cmd_stat, 1, "FILE", false, false,
     "usage: tavdb stat FILE [--shared]\n"
     "\n"
     "Prints the header fields, the tree height, the pages in use and\n"
     "written, the entries of each index and how full the leaves are.\n"},
    {"salvage", cmd_salvage, 2, "FILE and NEWFILE", true, false,
     "usage: tavdb salvage FILE NEWFILE [--table system|message] [--shared]\n"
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
     "key field disagreed with its index, then the number of records saved.\n"
     "NEWFILE is written as NEWFILE.tmp and takes its name only when it is\n"
     "complete. Exit status 0 when nothing was left out or in doubt, 1 when\n"
     "something was (or FILE's header cannot be read), 2 usage or I/O error.\n"},
};

// Returns the exit status as well as printing, so that main can end with "return
// usage_error(...)". The text is given without a line end, since the hint and the line end follow
// it.
int usage_error(const std::string& text) {
  fprintf(stderr, "tavdb: %s (tavdb --help lists the commands)\n", text.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage_error("no command given");
  std::string name = argv[1];
  // Tested before the command lookup, which would refuse these words as unknown commands. Help
  // that was asked for is a success: standard output and status 0.
  if (name == "--help" || name == "-h" || name == "help") {
    fputs(main_help, stdout);
    return 0;
  }
  const CommandInfo* cmd = nullptr;
  for (const CommandInfo& c : commands)
    if (name == c.name) cmd = &c;
  // Must come before the option loop, which reads the row's help text and flags through cmd.
  if (cmd == nullptr) return usage_error("unknown command \"" + name + "\"");

  Args args;
  bool optionsEnd = false;  // after "--" every word is an argument
  // Options and operands may come in any order: "get --index 2 FILE KEY" and "get FILE KEY --index
  // 2" give the same Args. A repeated --table or --index overwrites the earlier value.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // The first "--" only sets the flag and is dropped; a second one is an operand. So "get FILE
    // -- -5" yields the operands FILE and -5.
    if (optionsEnd || a == "--") {
      if (optionsEnd) args.positional.push_back(a);
      optionsEnd = true;
      continue;
    }
    std::string value;
    // Kept apart from value so that "--index=" (a value given, but empty) differs from "--index"
    // (the value is the next word).
    bool hasValue = false;
    size_t eq = a.find('=');
    // Only words beginning with "--" are split, and at the first '=': "--table=x=y" gives the
    // value "x=y", while a file name such as "a=b.tav" stays whole.
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      hasValue = true;
    }
    // Answered as soon as it is met, so "tavdb get --help" works without FILE and KEY; the operand
    // count is checked only after the loop.
    if (a == "--help" || a == "-h") {
      fputs(cmd->help, stdout);
      return 0;
    }
    // The mode is set here, before run is called and can open a file. "--shared=x" does not match
    // and ends as an unknown option.
    if (a == "--shared" && !hasValue) {
      db_set_mode('S');
      continue;
    }
    if ((a == "--table" && cmd->takesTable) || (a == "--index" && cmd->takesIndex)) {
      if (!hasValue) {
        if (i + 1 >= argc) return usage_error(a + " needs a value");
        // Stepping i consumes the value, so the loop does not take it for an operand. The next
        // word is taken as it is, even when it begins with '-'.
        value = argv[++i];
      }
      if (a == "--table") {
        args.table = value;
      } else {
        char* end = nullptr;
        long n = strtol(value.c_str(), &end, 10);
        // *end is not 0 when something follows the digits, as in "3x". A number too large for long
        // comes back as LONG_MAX or LONG_MIN and fails the range test, which also makes the cast
        // to int below lossless.
        if (value.empty() || *end != 0 || n < 1 || n > 15)
          return usage_error("--index takes a key number from 1 to 15, not \"" + value + "\"");
        args.index = static_cast<int>(n);
      }
      continue;
    }
    // A lone "-" passes as an operand. Options this command does not take also end here: "stat
    // FILE --table system" reports "--table" for stat.
    if (a.size() > 1 && a[0] == '-' && a != "-")
      return usage_error("unknown option \"" + a + "\" for " + name);
    args.positional.push_back(argv[i]);
  }
  // The count must match exactly, so run can rely on its operands being there: "get FILE" has one
  // of two and is refused with "get takes FILE and KEY".
  if (static_cast<int>(args.positional.size()) != cmd->positional)
    return usage_error(name + " takes " + cmd->operands + "; tavdb " + name +
                       " --help describes it");
  return cmd->run(args);
}

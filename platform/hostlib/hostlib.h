// The host library: what a task asks of the host that started it.
//
// The host owns the product's configuration (root directory, product name,
// key prefix, the task's node, numbered values and paths) and shows, logs and
// answers the task's numbered reports. A task reaches it through the host_
// calls below. Behind them sits one backend, chosen at start-up: the channel
// to the host program (tavhost) for a real run, or the in-process test host
// (test_host.h, library tav_test_host) in tests, which is in no program.
//
// Texts are zero-terminated; buffers belong to the caller. The host writes at
// most the sizes given below into a caller's buffer, terminator included, and
// always terminates what it writes.
#pragma once

#include <cstdint>
#include <string>

// Word 1 of every command line the host builds; tasks compare it without
// regard to case.
inline constexpr char HOST_MARKER[] = "TV";

enum : int {
  HOST_PATH_SIZE = 80,      // host_query_path, host_get_root_dir: a DOS path
  HOST_NODE_KEY_SIZE = 98,  // host_get_node_key: a node key (S00 of a record)
  HOST_TEXT_SIZE = 1024,    // longest text host_show_message carries; longer is cut
};

// The task's start parameters as the host sees them again in every report.
struct HostContextBlock {
  int16_t unattended = 0;
  int16_t auditOn = 0;
  int16_t hostParam2 = 0;
  int16_t taskListNumber = 0;
  int16_t hostParam6 = 0;
  int16_t pidNumber = 0;
  int16_t taskId = 0;
  int16_t hostWindow = 0;
  const char* programName = "";
  const char* sessionText = "";
};

// One host_show_message with its texts copied, as a host keeps it.
struct HostMessage {
  int16_t number = 0;
  int16_t kind = 0;
  int16_t location = 0;
  std::string text1;
  std::string text2;
  int16_t style = 0;
  std::string title;
  HostContextBlock context;  // its two text pointers are null: see the two texts below
  std::string programName;
  std::string sessionText;
  int16_t lastStatus = 0;
  int16_t locationCode = 0;
  int16_t answer = 0;  // the host's answer, once given
};

// Copies a host_show_message's arguments (absent texts as empty texts).
HostMessage host_message_copy(int16_t number, int16_t kind, int16_t location, const char* text1,
                              const char* text2, int16_t style, const char* title,
                              const HostContextBlock& context, int16_t lastStatus,
                              int16_t locationCode);

// The operations, by the number the host knows them by.
enum : int {
  HOST_OP_QUERY_PATH = 5,
  HOST_OP_FILE_NOTICE = 6,
  HOST_OP_GET_NODE_KEY = 7,
  HOST_OP_MESSAGE_NOTICE = 9,
  HOST_OP_QUERY_VALUE = 10,
  HOST_OP_GET_ROOT_DIR = 17,
  HOST_OP_SHOW_MESSAGE = 18,
  HOST_OP_GET_PRODUCT_NAME = 20,
  HOST_OP_GET_KEY_PREFIX = 21,
  // Not one of the product host's ordinals: a call of this system's own
  // between a task and tavhost (host_task_facts).
  HOST_OP_TASK_FACTS = 64,
};

// "host_query_path" for 5 and so on; nullptr for a number that is no operation.
const char* host_op_name(int op);

// Fills buffer (HOST_PATH_SIZE) with a directory, no trailing backslash.
// Non-zero when the host knows the path; otherwise the buffer is empty.
int16_t host_query_path(int16_t s1, int16_t s2, int16_t s3, int16_t s4, int16_t s5, int16_t s6,
                        char* buffer);

// Tells the host a mailbox file was archived (mode 1) or put in place (mode 0).
void host_file_notice(const char* path, int16_t mode);

// Fills buffer (HOST_NODE_KEY_SIZE) with the key of the task's node; 0 when the
// task has no node (buffer empty).
int16_t host_get_node_key(int16_t taskId, char* buffer);

// Tells the host a report from the task's own message service was shown.
void host_message_notice(int16_t taskId, int16_t kind, int16_t number);

// A configuration number of the host; 0 when it has none.
int32_t host_query_value(int16_t a, int16_t index, int16_t c, int16_t d);

// Fills buffer (HOST_PATH_SIZE) with the product's root directory, ending with
// a backslash. Non-zero on success.
int16_t host_get_root_dir(char* buffer);

// Shows, logs and answers a numbered report. Absent texts count as empty.
// Returns the box answer (1 to 7), 1 when no box was shown, or 0x605 when the
// running task list is to be aborted.
int16_t host_show_message(int16_t number, int16_t kind, int16_t location, const char* text1,
                          const char* text2, int16_t style, const char* title,
                          const HostContextBlock* context, int16_t lastStatus,
                          int16_t locationCode);

// The product's name into name (nameSize) and a second text into second
// (secondSize). Non-zero on success.
int16_t host_get_product_name(char* name, int16_t nameSize, char* second, int16_t secondSize);

// The key prefix of the system control record into buffer (size). Non-zero on
// success.
int16_t host_get_key_prefix(char* buffer, int16_t size);

// Tells the host what the task did, once, as it ends (before TM_ENDED): the
// facts of its night record, one "name=value" line each ("\n" ends a line; a
// value holds no line end). A value is cut at HOST_TEXT_SIZE - 1 bytes in
// all. The names a task may give, all optional:
//   cause     plain words of why the task did not do its job, naming the file
//             to look at ("host key of ... is not the one in ...")
//   network   the network record's key ("CORVO00100"); mailbox  "ABC"
//   sent      "NAME BYTES" of a file sent, once per file; received  the same
//   dials, retries, seconds   comm tasks: dial commands, failed attempts and
//             lost dials, length of the last attempt
//   kit, nodes_added, nodes_changed, nodes_deleted, files_installed,
//   files_passed_over, passed_over (a name, once per file)   update
//   statements   the JCL generators: statements written
// Unknown names are kept by the host and otherwise ignored. Nothing comes
// back; a host that does not know the call ignores it.
void host_task_facts(int16_t taskId, const char* facts);

// ---- Backends ----------------------------------------------------------------

// One backend: a table of the operations. Each entry receives the calls'
// arguments as above, with absent texts already replaced by "" and buffer
// sizes in place of the fixed ones; it must terminate every buffer it fills.
struct HostLibrary {
  int16_t (*query_path)(void* self, const int16_t selectors[6], char* buffer, int size);
  void (*file_notice)(void* self, const char* path, int16_t mode);
  int16_t (*get_node_key)(void* self, int16_t taskId, char* buffer, int size);
  void (*message_notice)(void* self, int16_t taskId, int16_t kind, int16_t number);
  int32_t (*query_value)(void* self, int16_t a, int16_t index, int16_t c, int16_t d);
  int16_t (*get_root_dir)(void* self, char* buffer, int size);
  int16_t (*show_message)(void* self, int16_t number, int16_t kind, int16_t location,
                          const char* text1, const char* text2, int16_t style, const char* title,
                          const HostContextBlock& context, int16_t lastStatus,
                          int16_t locationCode);
  int16_t (*get_product_name)(void* self, char* name, int nameSize, char* second, int secondSize);
  int16_t (*get_key_prefix)(void* self, char* buffer, int size);
  void (*task_facts)(void* self, int16_t taskId, const char* facts);  // null: ignored
};

// Makes lib (with its self pointer) the backend of every host_ call; nullptr
// restores the default, the channel to the host program.
void host_use(const HostLibrary* lib, void* self);

// Whether a host answers the host_ calls: a backend set with host_use, or
// the channel to the host program that started this one. Reads only.
bool host_present();

// Copies text into buffer of size bytes, cut and always terminated (nothing
// when size < 1; no text copies an empty one). The one text copy of the
// system: every fixed text field is filled through it.
void host_copy_text(char* buffer, int size, const char* text);
// The same into a fixed field, cut to the field's room.
template <size_t N>
void host_copy_text(char (&buffer)[N], const char* text) {
  host_copy_text(buffer, static_cast<int>(N), text);
}

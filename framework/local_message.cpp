// show_local_message until the message file service is in place: no task
// issues a number from 600 yet, so such a report is refused as the service's
// own failure (0) and written to standard error so that it is not lost.
#include <cstdio>

#include "framework/message.h"
#include "framework/task.h"

int16_t show_local_message(int16_t number, int16_t kind, int16_t location, const char* text1,
                           const char* text2, int16_t style) {
  fprintf(stderr, "%s: message %d (kind %d, location %d, style %d) has no local service: %s %s\n",
          task_context.programName, number, kind, location, style, text1 ? text1 : "",
          text2 ? text2 : "");
  return 0;
}

// show_message: reports below 600 to the host, from 600 to the local service.
#include "framework/message.h"

#include "framework/task.h"
#include "platform/hostlib/hostlib.h"

// Reports split by number between two services: 599 goes to the host with a context block copied
// from task_context, while 600 goes through this pointer with its arguments unchanged, null texts
// included.
LocalMessageService local_message_service = show_local_message;

int16_t show_message(int16_t number, int16_t kind, int16_t location, const char* text1,
                     const char* text2, int16_t style) {
  if (number >= 600) return local_message_service(number, kind, location, text1, text2, style);
  const TaskContext& t = task_context;
  HostContextBlock ctx;
  ctx.unattended = t.unattended;
  ctx.auditOn = t.auditOn;
  ctx.hostParam2 = t.hostParam2;
  ctx.taskListNumber = t.taskListNumber;
  ctx.hostParam6 = t.hostParam6;
  ctx.pidNumber = t.pidNumber;
  ctx.taskId = t.taskId;
  ctx.hostWindow = t.hostWindow;
  ctx.programName = t.programName ? t.programName : "";
  // ctx borrows the string's buffer, so sessionText must stay unchanged until the host call
  // returns.
  ctx.sessionText = t.sessionText.c_str();
  return host_show_message(number, kind, location, text1 ? text1 : "", text2 ? text2 : "", style,
                           task_title, &ctx, last_status, location_code);
}

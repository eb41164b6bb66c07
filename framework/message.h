// The message service: every report of a task goes through show_message.
#pragma once

#include <cstdint>

// Kinds of report.
enum : int16_t { MSG_STATUS = 0, MSG_WARNING = 1, MSG_ERROR = 2, MSG_FATAL = 3 };

// Reports message `number`. Numbers below 600 are the host's: they go to
// host_show_message with task_title, the task's context, last_status and
// location_code. Numbers from 600 go to local_message_service. style < 0
// shows no box. Returns the box answer 1 to 7, 1 without a box, 0x605 when
// the task list is to be aborted, or 0 when the local service failed.
int16_t show_message(int16_t number, int16_t kind, int16_t location, const char* text1,
                     const char* text2, int16_t style);

// The task's own message service for numbers from 600 (message file, box,
// audit log).
int16_t show_local_message(int16_t number, int16_t kind, int16_t location, const char* text1,
                           const char* text2, int16_t style);

// The service show_message hands numbers from 600 to; show_local_message
// unless a test puts another in its place.
using LocalMessageService = int16_t (*)(int16_t number, int16_t kind, int16_t location,
                                        const char* text1, const char* text2, int16_t style);
extern LocalMessageService local_message_service;

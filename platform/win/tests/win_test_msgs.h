// Messages between the window layer's tests and their child program.
#pragma once

#include "platform/win/win.h"

enum : uint16_t {
  MSG_HELLO = WM_USER + 1,   // child to parent, posted
  MSG_PING = WM_USER + 2,    // parent to child, posted
  MSG_PONG = WM_USER + 3,    // child to parent, posted
  MSG_DOUBLE = WM_USER + 4,  // parent to child, sent
  MSG_NESTED = WM_USER + 5,  // parent to child, sent; the child sends MSG_ASK_PARENT
  MSG_ASK_PARENT = WM_USER + 6,
  MSG_DIE = WM_USER + 7,      // parent to child, sent; the child ends without replying
  MSG_CHECKED = WM_USER + 8,  // child to parent, posted
};

// bresol, the nickname JCL generator: writes one DEFINE statement naming
// every trading partner node under the IBM network's node into bresol.tmp
// of the directory the host names.
#pragma once

#include <cstdint>

#include "platform/win/win.h"

// The IBM network's node in the system database.
inline constexpr char IBM_NETWORK_KEY[] = "IBMNet00100";

// Rewrites "<host path>\bresol.tmp" with
//   DEFINE NICKNAME(S46) ACCOUNT(S55) USERID(S56) NICKNAME(...) ...;
// for the nodes with I11 1 that follow the network's node in key order, up
// to the first node with I11 0; a node with an empty S46, S55 or S56 is
// passed over. Returns the number of nodes written, or -1 when the file
// cannot be opened (message 220) or the network's node is missing (message
// 23; the file is left empty) or a write fails.
int16_t write_define_statement();

LResult BRESOLWNDPROC(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam);

// The program: one instance at a time, a hidden window, TM_RUN sent.
int bresol_main(int argc, char** argv);

// tarnwick, the class JCL generator: appends a SEND statement with the
// account, user id and class of the task's node to the IBM network's
// outgoing mail file.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win/win.h"

// The outgoing mail file for a current directory: the directory in capitals,
// cut after "IBMNET" and the character that follows it, then "mail_out.new"
// (C:\TAV\IBMNET\NODE12 gives C:\TAV\IBMNET\mail_out.new). A directory that
// does not end with a backslash there gets one before the file name.
std::string ibmnet_mail_path(const std::string& currentDir);

// Appends "SEND ACCOUNT(S40) USERID(S41) CLASS('S42');" of the task's node
// to the mail file of the current directory, after "@@@" when the file is
// not empty. Returns the close's result (0 after a good write), 0 when the
// node cannot be read, -1 when the file cannot be opened (message 220) or a
// write fails.
int16_t write_send_statement();

LResult TARNWICKWNDPROC(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam);

// The program: one instance at a time, a hidden window, TM_RUN posted.
int tarnwick_main(int argc, char** argv);

// LZ expansion of compressed kit files, over platform/dos handles.
//
// A compressed file is one made by the DOS and Windows LZ compressor: an
// SZDD header (signature, algorithm, the missing last character of the
// expanded name, the expanded length) and LZSS data. Decompression is
// libmspack's; this layer opens and closes the files, tells compressed from
// plain, and turns libmspack's errors into the LZERROR codes below. A file
// that is not compressed is copied unchanged. Damaged input gives a negative
// code, never a crash or a hang: the output written is bounded by what the
// input can expand to.
//
// Handles are platform/dos handles: lz_open_file gives one, lz_close closes
// it, and a handle from dos_open or dos_create serves lz_copy as well. The
// layer keeps no state between calls.
#pragma once

#include <cstdint>

// Results of the calls (all negative).
enum : int {
  LZERROR_BADINHANDLE = -1,   // the source cannot be opened or read from its handle
  LZERROR_BADOUTHANDLE = -2,  // the target handle is not open
  LZERROR_READ = -3,          // reading the source failed, or its compressed data is damaged
  LZERROR_WRITE = -4,         // writing the target failed
  LZERROR_GLOBALLOC = -5,     // no memory for the expansion
  LZERROR_GLOBLOCK = -6,      // (not given on this platform)
  LZERROR_BADVALUE = -7,      // an argument out of range
  LZERROR_UNKNOWNALG = -8,    // compressed with an algorithm this layer does not expand
};

// Styles of lz_open_file.
enum : unsigned {
  LZ_OF_READ = 0x0000,    // open an existing file for reading
  LZ_OF_WRITE = 0x0001,   // with LZ_OF_CREATE: the new file is written
  LZ_OF_CREATE = 0x1000,  // create the file, or truncate it to nothing
};

// Opens the DOS path: LZ_OF_READ for reading (deny-write sharing),
// LZ_OF_CREATE | LZ_OF_WRITE created or truncated for writing. Returns the
// handle (>= 0), which the caller closes with lz_close, or
// LZERROR_BADINHANDLE when the file cannot be opened or created (a missing
// source, a read-only or unreachable target) and LZERROR_BADVALUE for
// another style.
int lz_open_file(const char* path, unsigned style);

// Copies the whole source (from its start) to the target at its current
// position: a compressed source is expanded, any other copied byte for
// byte. Returns the number of bytes written, or a negative LZERROR code;
// after a failure the target may hold part of the output. Neither handle is
// closed.
int32_t lz_copy(int source, int target);

// Closes a handle of lz_open_file; a negative value is ignored.
void lz_close(int handle);

// The name the source file expands to, into buffer (size bytes, always
// terminated): for a compressed file whose name ends in "_" the "_" becomes
// the stored last character (in the case of the name's other letters), or
// is dropped when none is stored; any other name is copied unchanged.
// Returns 1, LZERROR_BADINHANDLE when the file cannot be opened or read, or
// LZERROR_BADVALUE when the name does not fit.
int lz_get_expanded_name(const char* source, char* buffer, int size);

// The same for the file open as the handle h (read from its start, and left
// at its start), whose name is source: the name comes from the bytes of the
// file that was opened. Results as lz_get_expanded_name; the handle stays
// open.
int lz_get_expanded_name_of(int h, const char* source, char* buffer, int size);

// The mailbox file archive: a handled mailbox file moves into the "ARCHIVE"
// directory beside it under a generation number 01 to 99, the oldest
// generation making room when all are taken.
#pragma once

#include <cstdint>
#include <string>

// The name of generation n (1 to 99) of a file: its directory, "\ARCHIVE",
// a prefix by the last character of the base name ("\OUT_" for T, "\IN_" for
// N, "\M_" otherwise, either case), the number in two digits and the file's
// extension (what follows its first dot). A file name without a dot gives a
// generation without an extension. A path without a directory archives into
// "ARCHIVE" in the current directory.
std::string archive_generation_name(const char* path, int n);

// Moves the file at path into its archive as the first free generation of
// 1 to `generations`, or, when all are taken, in place of the one with the
// earliest last-write time (the lowest number among equal times). Reports 315
// for a count outside 1 to 99 and 274 when the archive directory is missing
// and cannot be made, and returns 0; otherwise returns what
// rename_with_notice returns (style 0x1000).
int16_t move_to_archive(const char* path, int16_t generations);

// Renames old_name to new_name; reports 225 on success (no box) and returns
// 1, reports 327 with `style` on failure and returns 0.
int16_t rename_with_notice(const char* old_name, const char* new_name, int16_t style);

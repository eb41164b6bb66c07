// The system database's record: the one layout of 75 typed fields that every
// node record shares, and its field table.
//
// Fields are named by type letter and field number: S text, I 16-bit, L
// 32-bit. S00 is the node key (index 1, unique); S01 (index 2), S02 (index
// 3, the node sequence number) and S58 (index 4) are keys that allow
// duplicates. The structure holds the fields in field order, except that
// I11 and I12 come before I09 and I10; its integer members are naturally
// aligned, so they may be used like any other variable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/record_table.h"

struct SystemRecord {
  char S00[98];
  char S01[4];
  char S02[15];
  char S03[9];
  char S04[9];
  char S05[2];
  char S06[21];
  char S07[21];
  char S08[31];
  int16_t I11;
  int16_t I12;
  int16_t I09;
  int16_t I10;
  int16_t I13;
  int16_t I14;
  char S15[8];
  int32_t L16;
  char S17[61];
  char S18[128];
  int16_t I19;
  int16_t I20;
  int16_t I21;
  int16_t I22;
  int16_t I23;
  int16_t I24;
  int16_t I25;
  int16_t I26;
  int16_t I27;
  int16_t I28;
  int32_t L29;
  int32_t L30;
  int32_t L31;
  int32_t L32;
  int32_t L33;
  int32_t L34;
  int32_t L35;
  int32_t L36;
  int32_t L37;
  int32_t L38;
  char S39[11];
  char S40[11];
  char S41[11];
  char S42[11];
  char S43[21];
  char S44[21];
  char S45[21];
  char S46[21];
  char S47[21];
  char S48[41];
  char S49[41];
  char S50[41];
  char S51[41];
  char S52[61];
  char S53[61];
  char S54[61];
  char S55[81];
  char S56[81];
  char S57[81];
  char S58[81];
  int16_t I59;
  int16_t I60;
  int32_t L61;
  int16_t I62;
  int16_t I63;
  int16_t I64;
  int16_t I65;
  int32_t L66;
  int16_t I67;
  int16_t I68;
  char S69[2];
  char S70[2];
  char S71[2];
  int16_t I72;
  char S73[15];
  char S74[95];
};

// Entries of the system database's descriptor table: 75 fields and the end.
inline constexpr int SYSTEM_FIELDS = 76;
// Work buffer the engine is given for the system database.
inline constexpr int16_t SYSTEM_WORK_SIZE = 1800;

extern const RecordTable system_table;

// Fills desc (SYSTEM_FIELDS entries) with the descriptors of rec's fields.
void system_table_fill(FieldDesc* desc, SystemRecord* rec);

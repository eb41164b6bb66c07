// The system database's field table.
#include "framework/system_record.h"

namespace {

// The row index is the field number: table_bind copies row i to descriptor i, so rows must stay in
// number order even where the structure does not. offsetof bridges the difference: I11 lies at
// offset 210 and I09 at 214, yet row 9 still yields a pointer to I09. Each text length equals the
// size of its array, so S00 with 98 holds 97 characters and the NUL. Integer lengths do not give
// the storage size: L29 says 2 and L16 says 8, though both are 32-bit variables. A changed text
// array needs its row changed too.
const TableField fields[] = {
    {"S00", 'S', 'S', 'U', 98, 1, offsetof(SystemRecord, S00)},
    {"S01", 'S', 'S', 'D', 4, 2, offsetof(SystemRecord, S01)},
    {"S02", 'S', 'S', 'D', 15, 3, offsetof(SystemRecord, S02)},
    {"S03", 'S', 'N', 'N', 9, 0, offsetof(SystemRecord, S03)},
    {"S04", 'S', 'N', 'N', 9, 0, offsetof(SystemRecord, S04)},
    {"S05", 'S', 'N', 'N', 2, 0, offsetof(SystemRecord, S05)},
    {"S06", 'S', 'N', 'N', 21, 0, offsetof(SystemRecord, S06)},
    {"S07", 'S', 'N', 'N', 21, 0, offsetof(SystemRecord, S07)},
    {"S08", 'S', 'N', 'N', 31, 0, offsetof(SystemRecord, S08)},
    {"I09", 'I', 'N', 'N', 2, 0, offsetof(SystemRecord, I09)},
    {"I10", 'I', 'N', 'N', 2, 0, offsetof(SystemRecord, I10)},
    {"I11", 'I', 'N', 'N', 2, 0, offsetof(SystemRecord, I11)},
    {"I12", 'I', 'N', 'N', 2, 0, offsetof(SystemRecord, I12)},
    {"I13", 'I', 'N', 'N', 2, 0, offsetof(SystemRecord, I13)},
    {"I14", 'I', 'N', 'N', 2, 0, offsetof(SystemRecord, I14)},
    {"S15", 'S', 'N', 'N', 8, 0, offsetof(SystemRecord, S15)},
    {"L16", 'L', 'N', 'N', 8, 0, offsetof(SystemRecord, L16)},
    {"S17", 'S', 'N', 'N', 61, 0, offsetof(SystemRecord, S17)},
    {"S18", 'S', 'N', 'N', 128, 0, offsetof(SystemRecord, S18)},
    {"I19", 'I', 'N', 'N', 2, 0, offsetof(SystemRecord, I19)},
    {"I20", 'I', 'N', 'N', 2, 0, offsetof(SystemRecord, I20)},
    {"I21", 'I', 'N', 'N', 2, 0, offsetof(SystemRecord, I21)},
    {"I22", 'I', 'N', 'N', 2, 0, offsetof(SystemRecord, I22)},
    {"I23", 'I', 'N', 'N', 2, 0, offsetof(SystemRecord, I23)},
    {"I24", 'I', 'N', 'N', 2, 0, offsetof(SystemRecord, I24)},
    {"I25", 'I', 'N', 'N', 2, 0, offsetof(SystemRecord, I25)},
    {"I26", 'I', 'N', 'N', 2, 0, offsetof(SystemRecord, I26)},
    {"I27", 'I', 'N', 'N', 2, 0, offsetof(SystemRecord, I27)},
    {"I28", 'I', 'N', 'N', 2, 0, offsetof(SystemRecord, I28)},
    {"L29", 'L', 'N', 'N', 2, 0, offsetof(SystemRecord, L29)},
    {"L30", 'L', 'N', 'N', 2, 0, offsetof(SystemRecord, L30)},
    {"L31", 'L', 'N', 'N', 2, 0, offsetof(SystemRecord, L31)},
    {"L32", 'L', 'N', 'N', 2, 0, offsetof(SystemRecord, L32)},
    {"L33", 'L', 'N', 'N', 2, 0, offsetof(SystemRecord, L33)},
    {"L34", 'L', 'N', 'N', 2, 0, offsetof(SystemRecord, L34)},
    {"L35", 'L', 'N', 'N', 2, 0, offsetof(SystemRecord, L35)},
    {"L36", 'L', 'N', 'N', 2, 0, offsetof(SystemRecord, L36)},
    {"L37", 'L', 'N', 'N', 2, 0, offsetof(SystemRecord, L37)},
    {"L38", 'L', 'N', 'N', 2, 0, offsetof(SystemRecord, L38)},
    {"S39", 'S', 'N', 'N', 11, 0, offsetof(SystemRecord, S39)},
    {"S40", 'S', 'N', 'N', 11, 0, offsetof(SystemRecord, S40)},
    {"S41", 'S', 'N', 'N', 11, 0, offsetof(SystemRecord, S41)},
    {"S42", 'S', 'N', 'N', 11, 0, offsetof(SystemRecord, S42)},
    {"S43", 'S', 'N', 'N', 21, 0, offsetof(SystemRecord, S43)},
    {"S44", 'S', 'N', 'N', 21, 0, offsetof(SystemRecord, S44)},
    {"S45", 'S', 'N', 'N', 21, 0, offsetof(SystemRecord, S45)},
    {"S46", 'S', 'N', 'N', 21, 0, offsetof(SystemRecord, S46)},
    {"S47", 'S', 'N', 'N', 21, 0, offsetof(SystemRecord, S47)},
    {"S48", 'S', 'N', 'N', 41, 0, offsetof(SystemRecord, S48)},
    {"S49", 'S', 'N', 'N', 41, 0, offsetof(SystemRecord, S49)},
    {"S50", 'S', 'N', 'N', 41, 0, offsetof(SystemRecord, S50)},
    {"S51", 'S', 'N', 'N', 41, 0, offsetof(SystemRecord, S51)},
    {"S52", 'S', 'N', 'N', 61, 0, offsetof(SystemRecord, S52)},
    {"S53", 'S', 'N', 'N', 61, 0, offsetof(SystemRecord, S53)},
    {"S54", 'S', 'N', 'N', 61, 0, offsetof(SystemRecord, S54)},
    {"S55", 'S', 'N', 'N', 81, 0, offsetof(SystemRecord, S55)},
    {"S56", 'S', 'N', 'N', 81, 0, offsetof(SystemRecord, S56)},
    {"S57", 'S', 'N', 'N', 81, 0, offsetof(SystemRecord, S57)},
    {"S58", 'S', 'S', 'D', 81, 4, offsetof(SystemRecord, S58)},
    {"I59", 'I', 'N', 'N', 1, 0, offsetof(SystemRecord, I59)},
    {"I60", 'I', 'N', 'N', 1, 0, offsetof(SystemRecord, I60)},
    {"L61", 'L', 'N', 'N', 8, 0, offsetof(SystemRecord, L61)},
    {"I62", 'I', 'N', 'N', 3, 0, offsetof(SystemRecord, I62)},
    {"I63", 'I', 'N', 'N', 3, 0, offsetof(SystemRecord, I63)},
    {"I64", 'I', 'N', 'N', 4, 0, offsetof(SystemRecord, I64)},
    {"I65", 'I', 'N', 'N', 4, 0, offsetof(SystemRecord, I65)},
    {"L66", 'L', 'N', 'N', 8, 0, offsetof(SystemRecord, L66)},
    {"I67", 'I', 'N', 'N', 5, 0, offsetof(SystemRecord, I67)},
    {"I68", 'I', 'N', 'N', 1, 0, offsetof(SystemRecord, I68)},
    {"S69", 'S', 'N', 'N', 2, 0, offsetof(SystemRecord, S69)},
    {"S70", 'S', 'N', 'N', 2, 0, offsetof(SystemRecord, S70)},
    {"S71", 'S', 'N', 'N', 2, 0, offsetof(SystemRecord, S71)},
    {"I72", 'I', 'N', 'N', 3, 0, offsetof(SystemRecord, I72)},
    {"S73", 'S', 'N', 'N', 15, 0, offsetof(SystemRecord, S73)},
    {"S74", 'S', 'N', 'N', 95, 0, offsetof(SystemRecord, S74)},
};

// SYSTEM_FIELDS counts the end entry, so 76 - 1 = 75 rows, S00 to S74. A missing or extra row
// stops the build here, before it can shift the numbers of the fields after it. Two rows exchanged
// keep the count and pass unnoticed.
static_assert(sizeof(fields) / sizeof(fields[0]) == SYSTEM_FIELDS - 1);
// Holds the structure to the order S08, I11, I12, I09, I10, I13. The binding would work with any
// order, since its offsets are computed, but code or data that relies on the record's raw layout
// would not.
static_assert(offsetof(SystemRecord, I11) < offsetof(SystemRecord, I12) &&
              offsetof(SystemRecord, I12) < offsetof(SystemRecord, I09) &&
              offsetof(SystemRecord, I09) < offsetof(SystemRecord, I10) &&
              offsetof(SystemRecord, S08) < offsetof(SystemRecord, I11) &&
              offsetof(SystemRecord, I10) < offsetof(SystemRecord, I13));

}  // namespace

// The count leaves out the end entry, which table_bind writes itself at desc[75]. recordSize
// includes alignment padding, such as the two bytes between S15 and L16. The header's extern
// declaration gives this const object external linkage; without it the name would be local to this
// source.
const RecordTable system_table = {
    "system", fields, SYSTEM_FIELDS - 1, sizeof(SystemRecord), SYSTEM_WORK_SIZE,
};

// The descriptors receive addresses inside rec, and no field value is read or changed. rec must
// therefore stay in place for as long as desc is used, and another record variable needs a fresh
// fill. open_system_db binds the global system_record this way each time it allocates a new table.
void system_table_fill(FieldDesc* desc, SystemRecord* rec) {
  table_bind(system_table, rec, desc);
}

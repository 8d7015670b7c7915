/* Crafted payload records, written field by field: magic "oPLD", reserved1 (32 bits),
   reserved2 (16), fileTime (two 32-bit halves), dataSize (32), nameLength (16), name, data.
   In RCDATA a number with L is 32 bits, one without 16 bits, and a string has no NUL. */
#define RECORD_HEAD(dataSize, nameLength) "oPLD", 1L, 0, 0L, 0L, dataSize##L, nameLength

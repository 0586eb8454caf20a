// Frequency tuning words of direct digital synthesizers:
// ftw = floor(2^bits * f_out / f_in) for 0 <= f_out < f_in, in 64-bit integer
// arithmetic (no floating point: the target has no FPU). Sub-hertz parts of
// both frequencies take part.
#pragma once

#include <cstdint>

#include "frame/tqtypes.h"

struct FtwRecord {
  uint32_t bits;  // tuning-word width: 32 AD9910, 48 AD9912, 24 AD5932
  tq_freq f_in;   // reference (system clock)
  tq_freq f_out;  // wanted output
  uint64_t ftw;   // right-aligned result
};

// bits stored, both frequencies 0, ftw 0.
void FTW_init(FtwRecord* record, uint32_t bits);
// Copy a frequency in without calculating (ftw stays stale until a calculation).
void FTW_presetIn(FtwRecord* record, const tq_freq* f_in);
void FTW_presetOut(FtwRecord* record, const tq_freq* f_out);
// Store and calculate.
void FTW_setIn(FtwRecord* record, tq_freq f_in);
void FTW_setOut(FtwRecord* record, tq_freq f_out);
void FTW_set(FtwRecord* record, tq_freq f_in, tq_freq f_out);
// The calculation; the result is left in record->ftw (the return value is 0
// and carries no meaning). Results for f_out >= f_in or f_in = 0 have none.
int FTW_calcFtwFast(FtwRecord* record);
int FTW_calcFTW(FtwRecord* record);
int FTW_calcPreset(FtwRecord* record);

// Replaces *word by the nearest value whose low n bits equal pattern (ties go
// up). pattern must have no bits at or above n.
void FTW_roundToPattern(uint64_t* word, uint32_t n, uint64_t pattern);
// Rounds *word to the nearest multiple of 2^n; an exact half goes down.
void FTW_round(uint64_t* word, uint32_t n);

// Upper 64 bits of the 128-bit product a * b.
uint64_t mulQuotientDivisor(uint64_t a, uint64_t b);

// "value: " and the 64 bits, most significant first, to standard output.
void printBinary64(uint64_t value);
// "freq: ", the integer part's 64 bits, a blank, the fraction's 64 bits.
void printBinary(tq_freq value);

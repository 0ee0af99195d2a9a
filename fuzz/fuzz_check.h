// A failed property check in a fuzz target: a crash libFuzzer records with
// the input that caused it.
#pragma once

#define FUZZ_CHECK(condition)           \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (0)

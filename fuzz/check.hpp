// What the fuzz programs share: a check that stops the run with a message libFuzzer keeps with the input.
#pragma once
#include <cstdio>
#include <cstdlib>

// Aborts with the failed condition when `cond` is false (also in builds without assertions).
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (false)

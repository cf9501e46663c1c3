#pragma once
// What the fuzz targets share: a check that stops the run with a message when a property does not hold.
// Memory faults and undefined behaviour are the sanitizers' to find.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, what)                                            \
    do {                                                                       \
        if (!(condition)) {                                                    \
            std::fprintf(stderr, "%s: %s (%s)\n", __FILE__, what, #condition); \
            std::abort();                                                      \
        }                                                                      \
    } while (0)

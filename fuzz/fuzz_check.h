// Failing a fuzz check: say which one, then abort so libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_FAIL() (std::fprintf(stderr, "check failed at %s:%d\n", __FILE__, __LINE__), std::abort())

// Fuzz target: arbitrary text as a hard limits file ("--hard_limit"), its
// limits applied to one item of each limited type, which must then be
// within them, and the result written and read back (see fuzz_support.h).
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (fuzz::apply_limits_text(data, size) == fuzz::FuzzOutcome::Broken) std::abort();
    return 0;
}

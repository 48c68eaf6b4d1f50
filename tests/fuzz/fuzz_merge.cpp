// Fuzz target: arbitrary bytes as two files, the second merged into the
// first, the result written and read back (see fuzz_support.h).
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (fuzz::merge_two(data, size) == fuzz::FuzzOutcome::Broken) std::abort();
    return 0;
}

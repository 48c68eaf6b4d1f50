// Fuzz target: arbitrary text as the game's INI file and as an input list
// of "--input", whose lines are run as items of the load loop (see
// fuzz_support.h).
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzz::scan_ini_text(data, size)) std::abort();
    if (fuzz::run_input_list(data, size) == fuzz::FuzzOutcome::Broken) std::abort();
    return 0;
}

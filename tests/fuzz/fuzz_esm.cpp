// Fuzz target: arbitrary bytes as a data file. Reads them, lists and
// queries the result, writes it and reads the output back, which must parse
// with a header that counts its records (see fuzz_support.h).
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (fuzz::read_list_query_write(data, size) == fuzz::FuzzOutcome::Broken) std::abort();
    return 0;
}

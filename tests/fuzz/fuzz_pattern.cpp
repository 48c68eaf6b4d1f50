// Fuzz target: arbitrary text as a pattern list. Parses it, tests it with
// every matcher against every record and subrecord of a small fixed file,
// and runs the query and the record walk with it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::unique_ptr<ESM> esm = fuzz::pattern_test_esm();
    // A pattern is a zero-terminated text: what follows a zero byte is not
    // part of it.
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(std::strlen(text.c_str()));
    fuzz::match_everything(*esm, text);
    return 0;
}

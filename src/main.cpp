#include "main.h"

// Builds with the address sanitizer free everything, so that its leak check
// stays meaningful.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeaveDataAtExit = false;
#else
constexpr bool kLeaveDataAtExit = true;
#endif

int main(int argc, char** argv) { return run_program(argc, argv, kLeaveDataAtExit); }

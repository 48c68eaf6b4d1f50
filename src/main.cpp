#include "main.h"
#include "main_exit.h"

// Builds with the address sanitizer free everything, so that its leak check
// stays meaningful; they also end in the process started, so that the leak
// check's verdict is its exit status.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeaveDataAtExit = false;
#else
constexpr bool kLeaveDataAtExit = true;
#endif

int main(int argc, char** argv) {
    if (!kLeaveDataAtExit) return run_program(argc, argv, false);
    return run_with_early_exit([&] { return run_program(argc, argv, true); });
}

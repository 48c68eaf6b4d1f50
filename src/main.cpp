#include "main.h"
#include "main_exit.h"

// Builds with the address sanitizer free everything, so that its leak check
// stays meaningful.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeaveDataAtExit = false;
#else
constexpr bool kLeaveDataAtExit = true;
#endif

// Builds with a sanitizer end in the process started: a sanitizer gives its
// verdict as the exit status when the process ends, which the early end
// would not wait for.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kEndEarly = false;
#else
constexpr bool kEndEarly = true;
#endif

int main(int argc, char** argv) {
    if (!kEndEarly) return run_program(argc, argv, kLeaveDataAtExit);
    return run_with_early_exit([&] { return run_program(argc, argv, kLeaveDataAtExit); });
}

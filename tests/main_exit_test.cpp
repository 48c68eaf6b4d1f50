// Ending the program early: the process started ends with the status (or
// the signal) of the work, as soon as the work is done, and with its output
// complete; without a child process the work runs in place.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "main_exit.h"

namespace {

/// What a process that ran run_with_early_exit(work) left: its wait status
/// and everything the work wrote to standard output.
struct Ended {
    int wstatus = 0;
    std::string out;
};

/// Runs run_with_early_exit(work) in a process of its own, as the program's
/// entry does, and waits for that process to end. After the work, the
/// child blocks for good: only an early end of the process started lets
/// this return.
Ended run_started(const std::function<int()>& work) {
    // A process that waited for the child's end would wait for good: the
    // test fails at the alarm instead.
    alarm(60);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    int never[2];
    EXPECT_EQ(pipe(never), 0);
    std::fflush(nullptr);
    const pid_t started = fork();
    if (started == 0) {
        close(out[0]);
        close(never[1]);
        dup2(out[1], 1);
        close(out[1]);
        const int status = run_with_early_exit(work);
        // Stands for the system taking a large load order's memory back.
        char c;
        while (read(never[0], &c, 1) < 0) {
        }
        _exit(status);
    }
    close(out[1]);
    Ended e;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) e.out.append(buf, static_cast<size_t>(n));
    close(out[0]);
    waitpid(started, &e.wstatus, 0);
    close(never[0]);
    close(never[1]);
    alarm(0);
    return e;
}

TEST(EarlyExit, TheStartedProcessEndsAsTheWorkEnds) {
    unsetenv("QUILTWARDEN_NO_FORK");
    const pid_t self = getpid();
    struct Case {
        const char* name;
        std::function<int()> work;
        bool exited;
        int code;  // exit status, or the signal
    };
    const Case cases[] = {
        {"returns", [] { std::printf("done"); return 5; }, true, 5},
        {"exits from within", [] { std::printf("done"); std::fflush(stdout); std::exit(3); return 0; }, true, 3},
        {"killed by a signal", [] { std::printf("done"); std::fflush(stdout); raise(SIGUSR1); return 0; }, false,
         SIGUSR1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ended e = run_started(c.work);
        EXPECT_EQ(e.out, "done");
        if (c.exited) {
            ASSERT_TRUE(WIFEXITED(e.wstatus)) << e.wstatus;
            EXPECT_EQ(WEXITSTATUS(e.wstatus), c.code);
        } else {
            ASSERT_TRUE(WIFSIGNALED(e.wstatus)) << e.wstatus;
            EXPECT_EQ(WTERMSIG(e.wstatus), c.code);
        }
    }
    EXPECT_EQ(getpid(), self);
}

TEST(EarlyExit, TheWorkRunsInAChildUnlessTurnedOff) {
    // The work tells which process ran it through its status: 1 for the
    // process started, 2 for another.
    for (const char* off : {"", "1"}) {
        SCOPED_TRACE(off);
        setenv("QUILTWARDEN_NO_FORK", off, 1);
        std::fflush(nullptr);
        const pid_t started = fork();
        if (started == 0) {
            const pid_t me = getpid();
            _exit(run_with_early_exit([me] { return getpid() == me ? 1 : 2; }));
        }
        int wstatus = 0;
        waitpid(started, &wstatus, 0);
        ASSERT_TRUE(WIFEXITED(wstatus));
        EXPECT_EQ(WEXITSTATUS(wstatus), *off ? 1 : 2);
    }
    unsetenv("QUILTWARDEN_NO_FORK");
}

}  // namespace

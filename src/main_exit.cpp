#include "main_exit.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

/// The child the calling process waits for (read by the signal handler).
volatile sig_atomic_t g_child = 0;

extern "C" void pass_on(int sig) {
    if (g_child > 0) kill(static_cast<pid_t>(g_child), sig);
}

/// Ends the calling process as the child ended: with its exit status, or
/// by the same signal.
[[noreturn]] void end_like(int wstatus) {
    if (WIFEXITED(wstatus)) _exit(WEXITSTATUS(wstatus));
    if (WIFSIGNALED(wstatus)) {
        const int sig = WTERMSIG(wstatus);
        signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        raise(sig);
    }
    _exit(1);
}

/// The calling process: waits for the child's status byte (or its end
/// without one) and ends with it.
[[noreturn]] void wait_for(pid_t child, int statusPipe, const sigset_t& before) {
    g_child = child;
    for (int sig : kPassedOn) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction act {};
        act.sa_handler = pass_on;
        sigemptyset(&act.sa_mask);
        sigaction(sig, &act, nullptr);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    unsigned char status = 0;
    ssize_t got;
    do {
        got = read(statusPipe, &status, 1);
    } while (got < 0 && errno == EINTR);
    if (got == 1) _exit(status);
    // The child ended before its work was done (a signal, or an exit from
    // within the work): the same end here.
    int wstatus = 0;
    while (waitpid(child, &wstatus, 0) < 0) {
        if (errno != EINTR) _exit(1);
    }
    end_like(wstatus);
}

/// Points the standard streams at /dev/null, so that whoever reads the
/// program's output sees its end now and nothing later lands on a reused
/// descriptor.
void close_standard_streams() {
    std::fflush(stdout);
    std::fflush(stderr);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; ++fd) {
        if (null >= 0)
            dup2(null, fd);
        else
            close(fd);
    }
    if (null > 2) close(null);
}

}  // namespace

int run_with_early_exit(const std::function<int()>& work) {
    const char* off = std::getenv("QUILTWARDEN_NO_FORK");
    if (off && *off) return work();
    int statusPipe[2];
    if (pipe2(statusPipe, O_CLOEXEC) != 0) return work();
    // No signal is handled between the fork and the calling process's
    // handlers: it waits until they are in place.
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int sig : kPassedOn) sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &before);
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
        close(statusPipe[0]);
        close(statusPipe[1]);
        return work();
    }
    if (child > 0) {
        close(statusPipe[1]);
        wait_for(child, statusPipe[0], before);
    }
    close(statusPipe[0]);
    // The child dies with the calling process: a kill of the process the
    // user started stops the work too.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    const int status = work();
    close_standard_streams();
    const unsigned char byte = static_cast<unsigned char>(status);
    ssize_t put;
    do {
        put = write(statusPipe[1], &byte, 1);
    } while (put < 0 && errno == EINTR);
    close(statusPipe[1]);
    return status;
}

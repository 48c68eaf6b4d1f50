// Ending the program as soon as its work is done: the work runs in a child
// process, and the process started by the user ends with the child's exit
// status once the child has written everything and closed its output,
// while the system is still taking the child's memory back (some tens of
// milliseconds for a large load order).
#pragma once

#include <functional>

/// Runs `work` and returns its exit status. Where the system allows, the
/// work runs in a child process: the calling process then ends (and does not
/// return) with the work's status as soon as the work has returned and its
/// standard streams are flushed and closed, while the child ends on its own.
/// Signals that stop the program (SIGINT, SIGTERM, SIGHUP, SIGQUIT) sent to
/// the calling process are passed on to the child, whose end (status or
/// signal) the calling process then takes over; when the calling process is
/// killed, the child is killed too. Without a child process (fork refused,
/// or the environment variable QUILTWARDEN_NO_FORK set to anything but
/// empty) the work runs here and its status is returned.
int run_with_early_exit(const std::function<int()>& work);

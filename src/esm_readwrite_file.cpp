// Safe replacement of the files the program writes.
#include "esm_readwrite_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "esm_readwrite.h"

namespace {

/// The files read as inputs of this run. A file read ahead is noted from its
/// reading thread.
struct InputFiles {
    std::mutex lock;
    std::set<std::pair<dev_t, ino_t>> ids;
};

InputFiles& inputs() {
    static InputFiles files;
    return files;
}

// The name the user gave the target of the write in progress, and its
// temporary file (none for a device or pipe). When the program ends during
// the write (the TES3 writer ends it on a failed write), the exit handler
// removes the half-written file and says which file was not written.
std::string g_pendingTemp;
std::string g_pendingPath;

// The same temporary name for the signal handler, which may only read a
// text prepared beforehand. The buffer is replaced only while no write is
// pending.
std::unique_ptr<char[]> g_signalCopy;
std::atomic<char*> g_signalTemp{nullptr};
static_assert(std::atomic<char*>::is_always_lock_free, "the signal handler reads the name without a lock");

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

/// Removes the temporary file and ends the program the way the signal would
/// have: the handler was reset to the default on entry (SA_RESETHAND), and
/// the signal raised again is delivered when the handler returns.
extern "C" void remove_temp_on_signal(int sig) {
    const int saved = errno;
    if (char* name = g_signalTemp.load()) unlink(name);
    raise(sig);
    errno = saved;
}

void exit_during_write() {
    const int error = errno;
    if (g_pendingPath.empty()) return;
    g_signalTemp.store(nullptr);
    if (!g_pendingTemp.empty()) unlink(g_pendingTemp.c_str());
    g_pendingTemp.clear();
    error_printf("Failed to write %s: %s\n", g_pendingPath.c_str(),
                 error ? std::strerror(error) : "the write did not complete");
}

/// Marks the write to `path` as in progress, with `temp` as its temporary
/// file (nullptr when a device or pipe is written into).
void pending_set(const char* temp, const char* path) {
    static const bool exitHandler = std::atexit(exit_during_write) == 0;
    (void)exitHandler;
    g_pendingPath = path;
    if (!temp) return;
    g_pendingTemp = temp;
    const size_t n = std::strlen(temp) + 1;
    g_signalCopy = std::make_unique<char[]>(n);
    std::memcpy(g_signalCopy.get(), temp, n);
    g_signalTemp.store(g_signalCopy.get());
}

void pending_clear() {
    g_signalTemp.store(nullptr);
    g_pendingTemp.clear();
    g_pendingPath.clear();
}

/// Removes the temporary file on SIGINT, SIGTERM and SIGHUP for the life of
/// the object. A signal the program ignores (nohup) or handles otherwise
/// keeps its disposition.
struct StopSignalGuard {
    struct sigaction old[3] = {};
    bool installed[3] = {};

    StopSignalGuard() {
        for (int i = 0; i < 3; ++i) {
            if (sigaction(kStopSignals[i], nullptr, &old[i]) != 0) continue;
            if ((old[i].sa_flags & SA_SIGINFO) || old[i].sa_handler != SIG_DFL) continue;
            struct sigaction act {};
            act.sa_handler = remove_temp_on_signal;
            sigemptyset(&act.sa_mask);
            act.sa_flags = SA_RESETHAND;
            installed[i] = sigaction(kStopSignals[i], &act, nullptr) == 0;
        }
    }
    StopSignalGuard(const StopSignalGuard&) = delete;
    StopSignalGuard& operator=(const StopSignalGuard&) = delete;
    ~StopSignalGuard() {
        for (int i = 0; i < 3; ++i)
            if (installed[i]) sigaction(kStopSignals[i], &old[i], nullptr);
    }
};

/// The permission bits a newly created file gets (0666 less the umask).
mode_t new_file_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

/// Runs the producer on the open stream and closes it, checking the stream
/// after the producer, the flush and the close.
WriteResult produce_and_close(std::FILE* f, const std::function<bool(std::FILE*)>& produce) {
    errno = 0;
    const bool produced = produce(f);
    int error = errno;
    bool failed = std::ferror(f) != 0;
    if (std::fflush(f) != 0) {
        if (!failed) error = errno;
        failed = true;
    }
    if (std::fclose(f) != 0) {
        if (!failed) error = errno;
        failed = true;
    }
    if (failed) return {WriteOutcome::writeFailed, error ? error : EIO};
    if (!produced) return {WriteOutcome::notProduced, 0};
    return {WriteOutcome::written, 0};
}

}  // namespace

void input_file_note(int fd) {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return;
    InputFiles& in = inputs();
    std::lock_guard<std::mutex> hold(in.lock);
    in.ids.emplace(st.st_dev, st.st_ino);
}

std::FILE* input_file_open(const char* path) {
    std::FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (f) input_file_note(fileno(f));
    return f;
}

bool input_file_is_noted(dev_t dev, ino_t ino) {
    InputFiles& in = inputs();
    std::lock_guard<std::mutex> hold(in.lock);
    return in.ids.count({dev, ino}) != 0;
}

void input_files_forget() {
    InputFiles& in = inputs();
    std::lock_guard<std::mutex> hold(in.lock);
    in.ids.clear();
}

std::string temp_name_pattern(const std::string& target) { return target + ".qwtmp-XXXXXX"; }

WriteTarget write_target_of(const char* path) {
    WriteTarget t;
    t.target = path ? path : "";
    // A target that is a symbolic link is written where the link points, so
    // that the link itself stays.
    struct stat link {};
    if (lstat(t.target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (char* real = realpath(t.target.c_str(), nullptr)) {
            t.target = real;
            std::free(real);
        }
    }
    t.exists = stat(t.target.c_str(), &t.st) == 0;
    if (t.exists && faccessat(AT_FDCWD, t.target.c_str(), W_OK, AT_EACCESS) != 0)
        t.writable = !(errno == EACCES || errno == EPERM);
    return t;
}

WriteRefusal write_refusal(const WriteTarget& t) {
    if (!t.exists) return WriteRefusal::none;
    if (input_file_is_noted(t.st.st_dev, t.st.st_ino)) return WriteRefusal::isInput;
    if (S_ISREG(t.st.st_mode) && !t.writable) return WriteRefusal::writeProtected;
    return WriteRefusal::none;
}

WriteResult file_replace(const char* path, const WriteOptions& options,
                         const std::function<bool(std::FILE*)>& produce) {
    if (!path || !*path) return {WriteOutcome::openFailed, ENOENT};
    const WriteTarget t = write_target_of(path);
    switch (write_refusal(t)) {
    case WriteRefusal::isInput:
        return {WriteOutcome::isInput, 0};
    case WriteRefusal::writeProtected:
        return {WriteOutcome::writeProtected, 0};
    case WriteRefusal::none:
        break;
    }
    if (t.exists && S_ISDIR(t.st.st_mode)) return {WriteOutcome::openFailed, EISDIR};
    if (t.exists && !S_ISREG(t.st.st_mode)) {
        // A device or pipe cannot be replaced by a file: write into it.
        std::FILE* f = std::fopen(t.target.c_str(), options.mode);
        if (!f) return {WriteOutcome::openFailed, errno};
        pending_set(nullptr, path);
        const WriteResult result = produce_and_close(f, produce);
        pending_clear();
        return result;
    }

    StopSignalGuard signals;
    std::string pattern = temp_name_pattern(t.target);
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back(0);
    // Held back until the temporary file is known, so that a stop between
    // its creation and its noting cannot leave it behind.
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int s : kStopSignals) sigaddset(&stops, s);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    const int fd = mkstemp(temp.data());
    const int openError = errno;
    if (fd >= 0) pending_set(temp.data(), path);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (fd < 0) return {WriteOutcome::openFailed, openError};

    if (t.exists) {
        // Keep the owner where allowed; otherwise the file stays ours.
        [[maybe_unused]] int owned = fchown(fd, t.st.st_uid, t.st.st_gid);
        fchmod(fd, t.st.st_mode & 07777);
    } else {
        fchmod(fd, new_file_mode());
    }
    WriteResult result;
    if (std::FILE* f = fdopen(fd, options.mode)) {
        result = produce_and_close(f, produce);
    } else {
        result = {WriteOutcome::openFailed, errno};
        close(fd);
    }
    if (result.outcome == WriteOutcome::written && std::rename(temp.data(), t.target.c_str()) != 0)
        result = {WriteOutcome::writeFailed, errno};
    if (result.outcome != WriteOutcome::written) unlink(temp.data());
    pending_clear();
    if (result.outcome == WriteOutcome::written && options.keepTimes && t.exists) {
        struct timespec times[2] = {t.st.st_atim, t.st.st_mtim};
        utimensat(AT_FDCWD, t.target.c_str(), times, 0);
    }
    return result;
}

bool report_write(const char* path, const WriteResult& r, const WriteMessages& m) {
    switch (r.outcome) {
    case WriteOutcome::written:
        return true;
    case WriteOutcome::isInput:
        error_printf(m.isInput, path);
        break;
    case WriteOutcome::notProduced:
        if (!m.notProducedIsOpen) {
            error_printf(m.cannotWrite, path, std::strerror(r.error ? r.error : m.unknownError));
            break;
        }
        [[fallthrough]];
    case WriteOutcome::writeProtected:  // as an open for writing would fail
    case WriteOutcome::openFailed:
        error_printf(m.cannotOpen, path);
        break;
    case WriteOutcome::writeFailed:
        error_printf(m.cannotWrite, path, std::strerror(r.error ? r.error : m.unknownError));
        break;
    }
    return false;
}

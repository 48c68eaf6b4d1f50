// Safe replacement of written files: the decision which targets are
// refused, the old file surviving every failure, and the temporary file
// removed when the write fails, the program ends or a stop signal comes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "esm_readwrite_file.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace qwtest;

namespace {

/// A target as write_target_of would describe it.
WriteTarget target(bool exists, mode_t type, bool writable, dev_t dev = 1, ino_t ino = 1) {
    WriteTarget t;
    t.target = "x";
    t.exists = exists;
    t.st.st_mode = type | 0644;
    t.st.st_dev = dev;
    t.st.st_ino = ino;
    t.writable = writable;
    return t;
}

/// Writes `text` into the stream.
bool put(std::FILE* f, const char* text) { return std::fputs(text, f) >= 0; }

/// The bytes file_replace writes in these tests.
const char kNew[] = "new contents\n";

/// A folder holding old.txt ("old contents"), the file the tests replace.
struct OldFile : TempDir {
    OldFile() : TempDir("qwfile") { write("old.txt", std::string("old contents")); }
    std::string old() const { return path("old.txt"); }
};

}  // namespace

TEST(WriteRefusal, Decision) {
    input_files_forget();
    // old.txt is noted as an input.
    OldFile f;
    struct stat st {};
    ASSERT_EQ(stat(f.old().c_str(), &st), 0);
    int fd = open(f.old().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    input_file_note(fd);
    close(fd);

    struct Case {
        const char* what;
        WriteTarget t;
        WriteRefusal want;
    };
    const Case cases[] = {
        {"a new file", target(false, S_IFREG, true), WriteRefusal::none},
        {"a file the user may write", target(true, S_IFREG, true), WriteRefusal::none},
        {"a file the user may not write", target(true, S_IFREG, false), WriteRefusal::writeProtected},
        {"an input, also when writable", target(true, S_IFREG, true, st.st_dev, st.st_ino), WriteRefusal::isInput},
        {"an input that is write-protected", target(true, S_IFREG, false, st.st_dev, st.st_ino),
         WriteRefusal::isInput},
        {"a device: its own permissions decide", target(true, S_IFCHR, false), WriteRefusal::none},
        {"a pipe", target(true, S_IFIFO, true), WriteRefusal::none},
        {"same inode on another device", target(true, S_IFREG, true, st.st_dev + 1, st.st_ino), WriteRefusal::none},
    };
    for (const Case& c : cases) EXPECT_EQ(write_refusal(c.t), c.want) << c.what;
    input_files_forget();
    EXPECT_EQ(write_refusal(target(true, S_IFREG, true, st.st_dev, st.st_ino)), WriteRefusal::none);
}

TEST(WriteRefusal, TargetOfAPath) {
    OldFile f;
    fs::create_symlink("old.txt", f.path("link.txt"));
    WriteTarget link = write_target_of(f.path("link.txt").c_str());
    EXPECT_EQ(link.target, fs::canonical(f.old()).string());
    EXPECT_TRUE(link.exists);
    EXPECT_TRUE(S_ISREG(link.st.st_mode));
    EXPECT_TRUE(link.writable);

    WriteTarget fresh = write_target_of(f.path("new.txt").c_str());
    EXPECT_FALSE(fresh.exists);
    EXPECT_EQ(write_refusal(fresh), WriteRefusal::none);

    // A 0444 file is write-protected for anyone but root, who may write any
    // file; as root the check runs as the user nobody, in a child.
    ASSERT_EQ(chmod(f.old().c_str(), 0444), 0);
    const std::string path = f.old();
    const auto check = [&] {
        WriteTarget locked = write_target_of(path.c_str());
        return locked.exists && !locked.writable && write_refusal(locked) == WriteRefusal::writeProtected;
    };
    if (geteuid() != 0) {
        EXPECT_TRUE(check());
        return;
    }
    EXPECT_TRUE(write_target_of(path.c_str()).writable);
    ASSERT_EQ(chmod(f.dir().c_str(), 0755), 0);
    const auto asNobody = [&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) std::exit(3);
        std::exit(check() ? 0 : 2);
    };
    EXPECT_EXIT(asNobody(), testing::ExitedWithCode(0), "");
}

TEST(FileReplace, ReplacesKeepingPermissionsAndOptionallyTimes) {
    OldFile f;
    ASSERT_EQ(chmod(f.old().c_str(), 0640), 0);
    struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.old().c_str(), times, 0), 0);
    WriteOptions keep;
    keep.keepTimes = true;
    WriteResult r = file_replace(f.old().c_str(), keep, [](std::FILE* out) { return put(out, kNew); });
    EXPECT_EQ(r.outcome, WriteOutcome::written);
    struct stat st {};
    ASSERT_EQ(stat(f.old().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1100000000);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(file_text(f.old()), kNew);

    // Without keepTimes the file has the time of writing.
    r = file_replace(f.old().c_str(), WriteOptions{}, [](std::FILE* out) { return put(out, "again"); });
    EXPECT_EQ(r.outcome, WriteOutcome::written);
    ASSERT_EQ(stat(f.old().c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1100000000);
    EXPECT_EQ(file_text(f.old()), "again");
    EXPECT_EQ(f.entries(), std::set<std::string>{"old.txt"});
}

TEST(FileReplace, FailuresLeaveTheOldFile) {
    OldFile f;
    // The producer gives up without a failed write.
    WriteResult r = file_replace(f.old().c_str(), WriteOptions{}, [](std::FILE* out) {
        put(out, kNew);
        return false;
    });
    EXPECT_EQ(r.outcome, WriteOutcome::notProduced);
    EXPECT_EQ(file_text(f.old()), "old contents");
    EXPECT_EQ(f.entries(), std::set<std::string>{"old.txt"});

    // A folder cannot be replaced; a missing folder cannot take the file.
    fs::create_directory(f.path("dir"));
    r = file_replace(f.path("dir").c_str(), WriteOptions{}, [](std::FILE* out) { return put(out, kNew); });
    EXPECT_EQ(r.outcome, WriteOutcome::openFailed);
    r = file_replace(f.path("nodir/x.txt").c_str(), WriteOptions{}, [](std::FILE* out) { return put(out, kNew); });
    EXPECT_EQ(r.outcome, WriteOutcome::openFailed);
    EXPECT_EQ(f.entries(), (std::set<std::string>{"dir", "old.txt"}));
    EXPECT_TRUE(fs::is_empty(f.path("dir")));
}

TEST(FileReplace, AFullDiskLeavesTheOldFile) {
    // Under a file size limit of 1 KiB every write past it fails (EFBIG), as
    // on a full disk; in a child, so that the limit does not stay.
    OldFile f;
    const std::string path = f.old();
    const auto child = [&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = 1024;
        setrlimit(RLIMIT_FSIZE, &limit);
        const std::string big(100000, 'x');
        WriteResult r = file_replace(path.c_str(), WriteOptions{}, [&](std::FILE* out) { return put(out, big.c_str()); });
        std::exit(r.outcome == WriteOutcome::writeFailed && r.error == EFBIG ? 0 : 2);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    EXPECT_EQ(file_text(f.old()), "old contents");
    EXPECT_EQ(f.entries(), std::set<std::string>{"old.txt"});
}

TEST(FileReplace, DevicesAreWrittenInto) {
    WriteResult r = file_replace("/dev/null", WriteOptions{}, [](std::FILE* out) { return put(out, kNew); });
    EXPECT_EQ(r.outcome, WriteOutcome::written);
    r = file_replace("/dev/full", WriteOptions{}, [](std::FILE* out) { return put(out, kNew); });
    EXPECT_EQ(r.outcome, WriteOutcome::writeFailed);
    EXPECT_EQ(r.error, ENOSPC);
}

TEST(FileReplace, AStopSignalRemovesTheTemporaryFile) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        OldFile f;
        const std::string path = f.old();
        EXPECT_EXIT(
            {
                // A test started from a background job inherits SIGINT
                // ignored, and an ignored signal stays ignored.
                signal(sig, SIG_DFL);
                file_replace(path.c_str(), WriteOptions{}, [&](std::FILE* out) {
                    put(out, kNew);
                    std::fflush(out);
                    raise(sig);
                    return true;
                });
                std::exit(0);
            },
            testing::KilledBySignal(sig), "");
        EXPECT_EQ(file_text(f.old()), "old contents");
        EXPECT_EQ(f.entries(), std::set<std::string>{"old.txt"});
    }
}

TEST(FileReplace, TheSignalsAreHandledOnlyDuringTheWrite) {
    // SIGTERM as by default; SIGHUP ignored, as under nohup, which the write
    // must not undo.
    OldFile f;
    signal(SIGTERM, SIG_DFL);
    void (*oldHup)(int) = signal(SIGHUP, SIG_IGN);
    bool termHandled = false, hupIgnored = false;
    file_replace(f.old().c_str(), WriteOptions{}, [&](std::FILE* out) {
        struct sigaction during {};
        sigaction(SIGTERM, nullptr, &during);
        termHandled = during.sa_handler != SIG_DFL && during.sa_handler != SIG_IGN;
        sigaction(SIGHUP, nullptr, &during);
        hupIgnored = during.sa_handler == SIG_IGN;
        return put(out, kNew);
    });
    EXPECT_TRUE(termHandled);
    EXPECT_TRUE(hupIgnored);
    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
    ASSERT_EQ(sigaction(SIGHUP, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    signal(SIGHUP, oldHup);
}

TEST(FileReplace, AnEndDuringTheWriteNamesTheFileAndRemovesTheTemporaryFile) {
    // The TES3 writer ends the program on a failed write.
    OldFile f;
    const std::string path = f.old();
    EXPECT_EXIT(
        {
            file_replace(path.c_str(), WriteOptions{}, [&](std::FILE* out) {
                put(out, kNew);
                errno = ENOSPC;
                std::exit(1);
                return true;
            });
        },
        testing::ExitedWithCode(1), "^Failed to write " + path + ": No space left on device\n$");
    EXPECT_EQ(file_text(f.old()), "old contents");
    EXPECT_EQ(f.entries(), std::set<std::string>{"old.txt"});
}

// Safe replacement of the files the program writes (the output, CSV files,
// height maps): the bytes go to a temporary file beside the target, every
// write and the close are checked, and only a complete file is renamed over
// the old one. A file that was read as an input of the run is never
// replaced, nor an existing file the user may not write.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>

/// Remembers the file open on `fd` (by device and inode, so that every name
/// and link of it counts) as an input of this run.
void input_file_note(int fd);

/// Opens a data file for reading ("rb") and notes it as an input of this
/// run; nullptr when it cannot be opened.
std::FILE* input_file_open(const char* path);

/// True when the file with this device and inode was noted as an input.
bool input_file_is_noted(dev_t dev, ino_t ino);

/// Forgets every noted input (for tests).
void input_files_forget();

/// What stands at a path that is about to be written.
struct WriteTarget {
    std::string target;      // where the bytes go: a symbolic link's destination, else the path
    bool exists = false;     // something stands at target
    struct stat st {};       // its status, when it exists
    bool writable = true;    // the user may write it (the system's access check)
};

/// Looks at the path: follows a symbolic link to its destination and, when
/// something stands there, takes its status and asks the system whether the
/// user may write it.
WriteTarget write_target_of(const char* path);

/// Why a target must not be written, if at all.
enum class WriteRefusal {
    none,            // may be written
    isInput,         // it is a file read as an input of this run
    writeProtected,  // an existing file the user may not write
};

/// The decision on a target: an input of the run is never written; an
/// existing regular file the user may not write is not replaced (the rename
/// would replace it all the same, as it needs only the folder's permission).
/// Devices and pipes are written into, and their own permissions decide.
WriteRefusal write_refusal(const WriteTarget& t);

/// How one safe write ended.
enum class WriteOutcome {
    written,         // the complete file is in place
    isInput,         // refused: see WriteRefusal
    writeProtected,  // refused: see WriteRefusal
    openFailed,      // the file (or its temporary file) could not be created
    notProduced,     // the producer gave up without a failed write; nothing changed
    writeFailed,     // a write, the close or the rename failed (see error)
};

/// The outcome and, for writeFailed, the system's error number.
struct WriteResult {
    WriteOutcome outcome = WriteOutcome::openFailed;
    int error = 0;
};

/// What a caller of file_replace prints for each way writing can fail: each
/// format takes the path, cannotWrite the reason after it.
struct WriteMessages {
    const char* isInput = nullptr;      // the target is an input of this run
    const char* cannotOpen = nullptr;   // it cannot be opened (or may not be written)
    const char* cannotWrite = nullptr;  // a write, the flush, the close or the rename failed
    bool notProducedIsOpen = false;     // a producer that gives up counts as a failed open
    int unknownError = 0;               // the reason when the system gave none
};

/// Prints the message of `m` for the result of file_replace of `path`, if
/// any; true when the file was written.
bool report_write(const char* path, const WriteResult& r, const WriteMessages& m);

/// How a file is written.
struct WriteOptions {
    const char* mode = "wb";  // stdio mode of the stream handed to the producer ("wb" or "w")
    bool keepTimes = false;   // an existing file keeps its access and modification times
};

/// Writes the file at `path` through `produce`, which writes into the open
/// stream and returns false when it gives up. A regular file (or a new one)
/// is written to a temporary file in the same folder, which replaces the
/// target (a symbolic link's destination) only when complete; an existing
/// file keeps its permissions and, where allowed, its owner. On any failure
/// the old file stays as it was and the temporary file is removed, also when
/// the program ends during the write (the end is then reported with the
/// file's name) or is stopped by SIGINT, SIGTERM or SIGHUP. A device or pipe
/// is written into. A folder cannot be written (openFailed). Prints nothing
/// itself except at such an end: the caller reports the outcome.
WriteResult file_replace(const char* path, const WriteOptions& options,
                         const std::function<bool(std::FILE*)>& produce);

/// The temporary file's name pattern for a target (mkstemp form); a
/// leftover of a stopped run is recognised by it.
std::string temp_name_pattern(const std::string& target);

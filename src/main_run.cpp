// Program entry, the process-wide run settings and the load loop.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <string>
#include <vector>

#include "esm_readwrite_file.h"
#include "esm_readwrite_write.h"
#include "flags.h"
#include "flags_limits.h"
#include "flags_masters.h"
#include "main.h"

#include "clash_id.h"
#include "merge.h"
#include "query.h"

RunSettings g_settings;
int g_exitStatus = 0;

namespace {

const char kBanner[] =
    "Quiltwarden V2.5 DEV F - BETA\n"
    "This is free software, provided as is: there is NO WARRANTY, not even for\n"
    "MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE. You use it at your own\n"
    "risk; keep copies of your data files before letting it write over them.\n"
    "You may copy and share it; changed versions must say that they were changed.\n"
    "\n";

/// True when `log` holds a line that is exactly `item`, ignoring case.
bool load_log_has(const std::string& log, const char* item) {
    const size_t n = std::strlen(item);
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos) end = log.size();
        if (end - pos == n && strncasecmp(log.data() + pos, item, n) == 0) return true;
        pos = end + 1;
    }
    return false;
}

/// Brings a further file into the accumulated data: the incoming file's
/// clash table is built (unless reading it ahead did) and cross-type ID clashes handled (the accumulated
/// names are found through `names`, which the records the merge appends are
/// added to), then the file is merged. Returns true when its records became
/// part of the accumulated data.
bool merge_incoming(ESM& acc, std::unique_ptr<ESM>& incoming, ClashNameIndex& names) {
    // A file read ahead has its table already (a made table holds at least
    // the closing empty entry).
    if (incoming->clashList.empty()) build_clash_table(*incoming);
    detect_id_clashes(acc, *incoming, &names);
    // The merge only appends records, but a lookup during it may sort the
    // array, and then the appended ones are no longer at its end: they are
    // told to the index by name.
    std::vector<Record*> appended;
    acc.appendLog = &appended;
    merge_esm(&acc, incoming.get());
    acc.appendLog = nullptr;
    clash_index_add(names, acc, appended);
    return true;
}

/// Drops from the accumulated header every master that was itself loaded as
/// an input after the last "--reference" or "--exclude_unchanged": its
/// records are part of the output. Only positions that were loaded as input
/// files are compared; option words and their arguments never are.
void exclude_loaded_masters(ESM& acc, int count, char** list, const std::vector<char>& loadedAt,
                            const std::vector<char>& optionAt) {
    if (!acc.header) return;
    for (int i = count - 2; i >= 1; --i) {
        const char* item = list[i];
        if (!item) continue;
        if (optionAt[i] &&
            (std::strcmp(item, "--reference") == 0 || std::strcmp(item, "--exclude_unchanged") == 0))
            break;
        if (loadedAt[i]) drop_loaded_master(acc, item);
    }
}

/// Writes the accumulated data to `path` through the safe replacement of
/// esm_readwrite_file: a failed write never leaves a cut-off or emptied
/// output behind, and an existing output keeps its permissions and its
/// access and modification times. An input of the run, an option word (the
/// output name was forgotten) and a file the user may not write are refused.
/// Returns false (after reporting it) when the output was not written.
bool write_output(ESM& esm, const char* path) {
    std::fputs("\n\nWriting: ", stdout);
    if (is_option_word(path)) {
        error_printf("Output %s is an option word: not written\n", path);
        return false;
    }
    // The writer needs a header; data without one cannot become a file.
    if (!esm.header) {
        error_printf("Failed to open %s for writing", path);
        return false;
    }
    WriteOptions options;
    options.mode = "wb";
    options.keepTimes = true;
    const WriteResult r = file_replace(path, options, [&](std::FILE* f) { return esm_write(f, esm) != nullptr; });
    WriteMessages messages;
    messages.isInput = "Output %s is an input file of this run: not written\n";
    messages.cannotOpen = "Failed to open %s for writing";
    messages.cannotWrite = "Failed to write %s: %s\n";
    // The writer gives up only where it printed why (or had no header).
    messages.notProducedIsOpen = true;
    return report_write(path, r, messages);
}

/// Frees the data at the end of the run, or, when the process ends right
/// after and no debug trace of the freeing is wanted, leaves it to the
/// system.
void finish_with(std::unique_ptr<ESM>& esm, bool leaveDataAtExit) {
    if (leaveDataAtExit && g_settings.debugLevel < 2) {
        static_cast<void>(esm.release());
        return;
    }
    esm_free(esm);
}

/// Single-file mode: list the file's records, or query them with the second
/// argument (unless it is an option, which is applied instead).
void run_single_file(int argc, char** argv, bool leaveDataAtExit) {
    const char* name = argv[1];
    std::FILE* f = input_file_open(name);
    if (!f) {
        error_printf("Error opening %s\n", name);
        g_exitStatus = 1;
        return;
    }
    std::printf("\n%s: ", name);
    std::unique_ptr<ESM> esm = esm_read(f, name);
    std::fclose(f);
    if (!esm) {
        g_exitStatus = 1;
        return;
    }
    if (argc > 2 && argv[2]) {
        if (parse_option(2, argc, argv, esm) == 0 && esm) query_records(*esm, argv[2]);
    } else {
        query_records(*esm, nullptr);
    }
    finish_with(esm, leaveDataAtExit);
}

}  // namespace

/// Frees a merged file on a thread of its own while the next one is read
/// and merged; one file at a time. Freeing prints lines from the second
/// debug level on, so there it is done in turn as always.
struct FreeBehind {
    std::thread worker;
    std::unique_ptr<ESM> pending;

    FreeBehind() = default;
    FreeBehind(const FreeBehind&) = delete;
    FreeBehind& operator=(const FreeBehind&) = delete;
    ~FreeBehind() { wait(); }

    /// Waits until the file handed over before is freed.
    void wait() {
        if (worker.joinable()) worker.join();
    }
    /// Frees `esm` now or on the thread.
    void take(std::unique_ptr<ESM>& esm) {
        wait();
        if (g_settings.debugLevel >= 2) {
            esm_free(esm);
            return;
        }
        pending = std::move(esm);
        try {
            worker = std::thread([this] { esm_free_quietly(pending); });
        } catch (const std::system_error&) {
            esm_free_quietly(pending);
        }
    }
};

/// A file read on a thread of its own while the file before it is merged.
/// Reading takes nothing from the merge and the merge nothing from reading:
/// the settings that reading follows change only between files, through
/// options, so only a file that directly follows another one is read ahead.
/// What reading prints and counts is held back and given out when the load
/// loop reaches the file, so the output is that of reading it then.
struct ReadAhead {
    std::thread worker;
    int position = -1;  // the list position read, -1 for none
    bool opened = false;
    std::unique_ptr<ESM> esm;
    HeldOutput output;

    ReadAhead() = default;
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead() { drop(); }

    /// Starts reading `path` (list position `at`); false when no thread could
    /// be had.
    bool start(int at, const char* path) {
        position = at;
        try {
            worker = std::thread([this, path] {
                output_hold(&output);
                if (std::FILE* f = input_file_open(path)) {
                    opened = true;
                    esm = esm_read(f, path);
                    std::fclose(f);
                    // The clash table depends on the file alone and prints
                    // nothing: made here, the merge need not wait for it.
                    if (esm) build_clash_table(*esm);
                }
                output_hold(nullptr);
            });
        } catch (const std::system_error&) {
            position = -1;
            return false;
        }
        return true;
    }

    /// Waits for the reading to end.
    void wait() {
        if (worker.joinable()) worker.join();
    }

    /// Forgets a file read ahead that the loop does not take.
    void drop() {
        wait();
        if (esm) esm_free(esm);
        position = -1;
        opened = false;
        output = HeldOutput{};
    }
};

/// True when the load loop, at list position `at`, would read the item
/// there as a further file right after `current` (nothing between them);
/// `acc` is the data loaded so far, nullptr while `current` is the first.
bool reads_next(int at, int count, char** list, const ESM* acc, const char* current) {
    if (at > count - 2 || !list[at] || !*list[at] || is_option_word(list[at])) return false;
    return strcasecmp(list[at], current) != 0 && !(acc && load_log_has(acc->loadLog, list[at]));
}

std::unique_ptr<ESM> load_files(int count, char** list, std::unique_ptr<ESM> acc) {
    if (!list || count < 2) return acc;
    std::vector<char> loadedAt(count, 0);
    std::vector<char> optionAt(count, 0);
    ReadAhead ahead;
    FreeBehind freeBehind;
    ClashNameIndex clashNames;

    for (int i = 1; i <= count - 2;) {
        const char* item = list[i];
        if (!item) {
            ++i;
            continue;
        }
        int k = parse_option(i, count, list, acc);
        if (k > 0) {
            // An option may rename or add accumulated records.
            clash_index_forget(clashNames);
            optionAt[i] = 1;
            i += k;
            continue;
        }
        ++i;
        // A file read ahead for another position is not the one wanted.
        if (ahead.position >= 0 && ahead.position != i - 1) ahead.drop();
        if (!*item) continue;
        if (acc && load_log_has(acc->loadLog, item)) continue;  // loaded before

        std::unique_ptr<ESM> incoming;
        bool read = false;  // opened and read, whatever came of it
        if (ahead.position == i - 1) {
            ahead.wait();
            if (ahead.opened) {
                std::printf("\n    %s: ", item);
                output_replay(ahead.output);
                incoming = std::move(ahead.esm);
                read = true;
            }
            // Not there when it was read ahead: tried again, as always.
            ahead.drop();
        }
        if (!read) {
            std::FILE* f = input_file_open(item);
            if (!f) {
                error_printf("Error opening %s\n", item);
                g_exitStatus = 1;
                continue;
            }
            std::printf("\n    %s: ", item);
            // The first file is mostly the large master: the next one is
            // read beside it.
            if (!acc && reads_next(i, count, list, nullptr, item)) ahead.start(i, list[i]);
            incoming = esm_read(f, item);
            std::fclose(f);
        }
        if (!incoming) {
            g_exitStatus = 1;
        } else if (!acc) {
            acc = std::move(incoming);
            clash_index_forget(clashNames);
            loadedAt[i - 1] = 1;
        } else {
            if (reads_next(i, count, list, acc.get(), item)) ahead.start(i, list[i]);
            if (merge_incoming(*acc, incoming, clashNames)) loadedAt[i - 1] = 1;
            freeBehind.take(incoming);
        }
        if (acc) {
            acc->loadLog += item;
            acc->loadLog += '\n';
        }
    }

    ahead.drop();
    if (!acc || acc->fileName.empty()) return acc;
    exclude_loaded_masters(*acc, count, list, loadedAt, optionAt);
    return acc;
}

int run_program(int argc, char** argv, bool leaveDataAtExit) {
    std::fputs(kBanner, stdout);
    if (argc < 2 || !argv) {
        const char* self = argv && argc > 0 && argv[0] ? argv[0] : "quiltwarden";
        std::printf("Usage: %s [options] [--input inputFile] filelist outputfile\n%s", self,
                    option_help_text());
        return g_exitStatus;
    }
    const int args = argc - 1;
    const bool loadIniFirst = argv[1] && std::strcmp(argv[1], "--load_ini") == 0;
    if (args <= 2 && !loadIniFirst) {
        if (argv[1]) run_single_file(argc, argv, leaveDataAtExit);
        return g_exitStatus;
    }

    std::unique_ptr<ESM> acc;
    if (args > 2 || (args == 2 && loadIniFirst)) acc = load_files(argc, argv, nullptr);
    if (acc) {
        // Applied once, to the final data, also when nothing is written.
        apply_hard_limits(*acc);
        const char* out = argv[argc - 1];
        if (out && std::strcmp(out, "--no_output") == 0) {
            std::fputs("\n\nWriting: Skipped....\n", stdout);
        } else if (out) {
            if (!write_output(*acc, out)) g_exitStatus = 1;
        }
    }
    finish_with(acc, leaveDataAtExit);
    return g_exitStatus;
}

// Merges of records that do not depend on each other, run side by side on
// a few threads that are started once for the whole run. What each merge
// prints is held back and printed, together with the driver's own output,
// in the order a merge on one thread prints it, and the masters a merge
// adds back to the header are added in that order too.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <unordered_set>
#include <vector>

#include "esm_readwrite.h"

/// The merge threads of the run: 0 (the default) picks a number from the
/// machine's cores; 1 or less than 0 runs every merge on the calling thread.
void merge_threads_set(int threads);
/// The number of merge threads the run uses (0: none, merges run in turn).
int merge_threads();

struct MergeJob;

/// What one stretch of work printed and the masters it added back, held
/// until they can be given out in order.
struct MergeHeld {
    HeldOutput output;
    std::vector<MasterEntry> masters;
};

/// The merges of one incoming file that run side by side, from the first
/// one started to the next finish(). While merges are running, the caller's
/// own output and the masters it adds back are held back too, so that they
/// come out between theirs in order; the caller may go on merging records
/// that none of the running merges reads or changes.
class MergeBatch {
public:
    /// A batch for merges into `acc`; empty until the first add.
    explicit MergeBatch(ESM& acc);
    /// Finishes what is still running.
    ~MergeBatch();
    MergeBatch(const MergeBatch&) = delete;
    MergeBatch& operator=(const MergeBatch&) = delete;

    /// Starts `work`, which changes the accumulated records in `touched` and
    /// no others (and reads nothing any other merge of the batch changes),
    /// beside the merges started before it. When one of those changes one
    /// of the same records, they are all finished first. The first record
    /// picks the thread, so that a record is merged on the same thread from
    /// one file to the next and the thread's kept tables serve it again.
    void add(std::span<Record* const> touched, std::function<void()> work);
    /// Waits for every merge started, prints all held output in order, adds
    /// the masters they added back, and stops holding the caller's output.
    /// A failure (an exception) of a merge is thrown here, after the output
    /// of the merges before it.
    void finish();

private:
    ESM& acc_;
    std::vector<std::unique_ptr<MergeJob>> jobs_;
    /// What the caller printed and added back before each job, and after
    /// the last.
    std::vector<std::unique_ptr<MergeHeld>> between_;
    /// Starts a new stretch of the caller's output.
    void hold_caller();
    std::unordered_set<Record*> touched_;
};

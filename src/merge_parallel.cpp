// The merge threads and the batches of merges run on them.
#include "merge_parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "merge_pathgrid_index.h"
#include "merge_refindex.h"

namespace {

constexpr const char* kModule = "merge_parallel";

/// At most this many merge threads: past it, the merges of a file wait for
/// the largest few of them rather than for a free thread.
constexpr int kMaxThreads = 8;

int g_threadsWanted = 0;

}  // namespace

/// One merge of a batch, with what it printed and the masters it added back.
struct MergeJob {
    std::function<void()> work;
    MergeHeld held;
    std::exception_ptr failure;
    std::atomic<bool> done{false};
};

namespace {

/// One thread with its own queue, so that a job goes to the thread its key
/// picked.
struct Worker {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<MergeJob*> queue;
    /// Jobs in the queue, read without the lock while the thread looks for
    /// work before going to sleep.
    std::atomic<size_t> queued{0};
    bool sleeping = false;  // under lock
    bool stop = false;      // under lock
    std::thread thread;
};

/// Holds this thread's output and added-back masters in `held` (nullptr:
/// gives them out at once again).
void hold_into(MergeHeld* held) {
    output_hold(held ? &held->output : nullptr);
    master_add_back_defer(held ? &held->masters : nullptr);
}

void run_job(MergeJob& job) {
    hold_into(&job.held);
    try {
        job.work();
    } catch (...) {
        job.failure = std::current_exception();
    }
    hold_into(nullptr);
    job.done.store(true, std::memory_order_release);
    job.done.notify_one();
}

/// How long a thread without work looks for more before it sleeps: jobs
/// come a few microseconds apart while a file is merged, and waking a
/// sleeping thread costs more than that.
constexpr auto kLookForWork = std::chrono::microseconds(200);

void worker_loop(Worker& w, int workers) {
    // The tables a merge keeps for the next merge of the same record are
    // kept per thread; together the threads keep what one would.
    reference_index_share_budget(workers);
    path_grid_memo_share_budget(workers);
    for (;;) {
        if (w.queued.load(std::memory_order_acquire) == 0) {
            const auto until = std::chrono::steady_clock::now() + kLookForWork;
            while (w.queued.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
        }
        MergeJob* job = nullptr;
        {
            std::unique_lock<std::mutex> hold(w.lock);
            w.sleeping = true;
            w.wake.wait(hold, [&] { return w.stop || !w.queue.empty(); });
            w.sleeping = false;
            if (w.queue.empty()) return;
            job = w.queue.front();
            w.queue.pop_front();
            w.queued.fetch_sub(1, std::memory_order_relaxed);
        }
        run_job(*job);
    }
}

/// The merge threads, started at the first batch and stopped when the
/// program ends.
class Pool {
public:
    /// Starts up to `threads` threads; as many as the system gives.
    explicit Pool(int threads) {
        for (int i = 0; i < threads; ++i) {
            auto w = std::make_unique<Worker>();
            Worker* self = w.get();
            try {
                w->thread = std::thread([self, threads] { worker_loop(*self, threads); });
            } catch (const std::system_error&) {
                break;
            }
            workers_.push_back(std::move(w));
        }
    }
    ~Pool() {
        for (std::unique_ptr<Worker>& w : workers_) {
            {
                std::lock_guard<std::mutex> hold(w->lock);
                w->stop = true;
            }
            w->wake.notify_one();
        }
        for (std::unique_ptr<Worker>& w : workers_) w->thread.join();
    }
    size_t size() const { return workers_.size(); }
    void submit(size_t worker, MergeJob* job) {
        Worker& w = *workers_[worker % workers_.size()];
        bool asleep;
        {
            std::lock_guard<std::mutex> hold(w.lock);
            w.queue.push_back(job);
            w.queued.fetch_add(1, std::memory_order_release);
            asleep = w.sleeping;
        }
        if (asleep) w.wake.notify_one();
    }

private:
    std::vector<std::unique_ptr<Worker>> workers_;
};

Pool& pool() {
    static Pool p(merge_threads());
    return p;
}

/// The thread a record's merges go to.
size_t worker_of(const Record* r, size_t workers) {
    uint64_t x = reinterpret_cast<uintptr_t>(r) >> 4;
    x *= 0x9e3779b97f4a7c15ull;
    return static_cast<size_t>((x >> 32) % workers);
}

/// Prints what a job or the caller held back and adds the masters it added
/// back.
void replay(ESM& acc, const MergeHeld& held) {
    output_replay(held.output);
    for (const MasterEntry& m : held.masters) master_add_back(acc, m);
}

}  // namespace

void merge_threads_set(int threads) { g_threadsWanted = threads; }

int merge_threads() {
    int n = g_threadsWanted;
    if (n == 0) {
        // The reader of the next file and the freeing of the last one run
        // beside the merge: leave them a core each.
        int cores = static_cast<int>(std::thread::hardware_concurrency());
        n = std::min(kMaxThreads, cores - 3);
    }
    return n < 2 ? 0 : std::min(n, 64);
}

MergeBatch::MergeBatch(ESM& acc) : acc_(acc) {}

MergeBatch::~MergeBatch() {
    // A failure thrown from here would end the program: the caller sees it
    // from finish() when it gets that far.
    try {
        finish();
    } catch (...) {
    }
}

void MergeBatch::add(std::span<Record* const> touched, std::function<void()> work) {
    QW_ASSERT(!touched.empty(), kModule);
    Pool& p = pool();
    if (p.size() == 0) {
        // No thread could be started: the work is done here and now, as
        // without threads.
        finish();
        work();
        return;
    }
    for (Record* r : touched)
        if (touched_.count(r)) {
            finish();
            break;
        }
    if (jobs_.empty()) {
        // The caller's output is held from the first job on; a caller that
        // holds its output already cannot have it held twice.
        QW_ASSERT(!output_is_held(), kModule);
        hold_caller();
    }
    touched_.insert(touched.begin(), touched.end());
    jobs_.push_back(std::make_unique<MergeJob>());
    MergeJob* job = jobs_.back().get();
    job->work = std::move(work);
    p.submit(worker_of(touched.front(), p.size()), job);
    hold_caller();
}

void MergeBatch::hold_caller() {
    between_.push_back(std::make_unique<MergeHeld>());
    hold_into(between_.back().get());
}

void MergeBatch::finish() {
    if (jobs_.empty()) return;
    hold_into(nullptr);
    std::exception_ptr failure;
    for (size_t k = 0; k < jobs_.size() && !failure; ++k) {
        replay(acc_, *between_[k]);
        MergeJob& job = *jobs_[k];
        job.done.wait(false, std::memory_order_acquire);
        replay(acc_, job.held);
        failure = job.failure;
    }
    if (!failure) replay(acc_, *between_.back());
    // Every job must have ended before its record of work is dropped.
    for (std::unique_ptr<MergeJob>& job : jobs_) job->done.wait(false, std::memory_order_acquire);
    jobs_.clear();
    between_.clear();
    touched_.clear();
    if (failure) std::rethrow_exception(failure);
}

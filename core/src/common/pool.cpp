// Work-stealing pool: a deque per worker and an injection queue under one
// lock (tasks are coarse), sleeping workers, nesting-aware helping.
#include "pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "rng.hpp"

namespace orvanta {

ForkedDuringLoop::ForkedDuringLoop()
    : std::runtime_error(
          "the process forked (in a signal handler) while this call ran on worker threads; the "
          "child has none of them, so the call cannot finish in the child") {}

LoopCancelled::LoopCancelled()
    : std::runtime_error("an enclosing parallel loop was cancelled; this nested loop did not finish") {}

namespace {

struct Group {
    size_t remaining = 0;
    int level = 0;
    std::exception_ptr error;
    std::atomic<bool> cancel{false};
    Group* parent = nullptr;

    bool is_cancelled() const {
        for (const Group* g = this; g; g = g->parent)
            if (g->cancel.load(std::memory_order_relaxed)) return true;
        return false;
    }
};

struct Task {
    const std::function<void(size_t)>* body;
    size_t index;
    Group* group;
};

struct WorkerContext {
    size_t id;
    Group* current = nullptr;  // group of the task this worker is running
};

thread_local WorkerContext* tls_worker = nullptr;
thread_local Pool::State* tls_pool = nullptr;

}  // namespace

struct Pool::State {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::deque<Task>> local;
    std::deque<Task> injected;
    size_t queued = 0;

    // Takes a task whose nesting level is at least min_level: the newest of
    // the worker's own, else the oldest injected, else the oldest of another.
    bool take(size_t self, int min_level, Task& out) {
        if (queued == 0) return false;
        auto pick = [&](std::deque<Task>& q, bool newest) {
            if (newest) {
                for (auto it = q.rbegin(); it != q.rend(); ++it)
                    if (it->group->level >= min_level) {
                        out = *it;
                        q.erase(std::next(it).base());
                        return true;
                    }
            } else {
                for (auto it = q.begin(); it != q.end(); ++it)
                    if (it->group->level >= min_level) {
                        out = *it;
                        q.erase(it);
                        return true;
                    }
            }
            return false;
        };
        bool found = (self < local.size() && pick(local[self], true)) || pick(injected, false);
        for (size_t k = 1; !found && k <= local.size(); ++k) {
            size_t victim = (self + k) % local.size();
            if (victim != self) found = pick(local[victim], false);
        }
        if (found) --queued;
        return found;
    }

    // Runs one task outside the lock and accounts for it under the lock.
    void run(Task t, std::unique_lock<std::mutex>& lk) {
        lk.unlock();
        std::exception_ptr err;
        Group* saved = tls_worker ? tls_worker->current : nullptr;
        if (tls_worker) tls_worker->current = t.group;
        if (!t.group->is_cancelled()) {
            try {
                (*t.body)(t.index);
            } catch (...) {
                err = std::current_exception();
            }
        }
        if (tls_worker) tls_worker->current = saved;
        lk.lock();
        if (err) {
            if (!t.group->error) t.group->error = err;
            t.group->cancel.store(true, std::memory_order_relaxed);
        }
        if (--t.group->remaining == 0) cv.notify_all();
    }

    void worker_loop(size_t id) {
        WorkerContext ctx{id};
        tls_worker = &ctx;
        tls_pool = this;
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            Task t;
            if (take(id, 0, t)) {
                run(t, lk);
            } else {
                cv.wait(lk);
            }
        }
    }
};

size_t available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<size_t>(n);
    }
    unsigned h = std::thread::hardware_concurrency();
    return h ? h : 1;
}

namespace {

std::mutex g_create;
Pool* g_pool = nullptr;

// The child of a fork has none of the parent's workers: forget the old pool
// (its memory is left alone, its lock may be held) and start a new one on
// first use.
void forget_pool_in_child() {
    new (&g_create) std::mutex();
    g_pool = nullptr;
    tls_worker = nullptr;
    tls_pool = nullptr;
}

struct PoolForkHook {
    PoolForkHook() { pthread_atfork(nullptr, nullptr, forget_pool_in_child); }
};
PoolForkHook g_pool_fork_hook;

}  // namespace

Pool::Pool(size_t n) : state_(new State), n_workers_(n) {
    state_->local.resize(n);
    for (size_t i = 0; i < n; ++i) {
        std::thread th([s = state_, i] { s->worker_loop(i); });
        th.detach();
    }
}

Pool& Pool::instance() {
    std::lock_guard<std::mutex> lk(g_create);
    if (!g_pool) g_pool = new Pool(available_cpus());  // lives for the process
    return *g_pool;
}

bool Pool::cancelled() { return tls_worker && tls_worker->current && tls_worker->current->is_cancelled(); }

void Pool::parallel_for(size_t count, const std::function<void(size_t)>& body, const WaitHook& hook) {
    if (count == 0) return;
    State& s = *state_;
    const bool on_worker = tls_worker != nullptr && tls_pool == state_;
    Group group;
    group.remaining = count;
    group.parent = on_worker ? tls_worker->current : nullptr;
    group.level = group.parent ? group.parent->level + 1 : 0;

    std::unique_lock<std::mutex> lk(s.m);
    auto& queue = on_worker ? s.local[tls_worker->id] : s.injected;
    for (size_t i = 0; i < count; ++i) queue.push_back(Task{&body, i, &group});
    s.queued += count;
    s.cv.notify_all();

    if (on_worker) {
        // Help with this loop's tasks or deeper ones; never start shallower
        // work (another tree) while this one waits, which bounds memory.
        while (group.remaining > 0) {
            Task t;
            if (s.take(tls_worker->id, group.level, t))
                s.run(t, lk);
            else
                s.cv.wait(lk);
        }
        if (group.error) std::rethrow_exception(group.error);
        // Some tasks may have been skipped: returning normally would hand
        // the caller partial results as if they were whole.
        if (group.is_cancelled()) throw LoopCancelled();
        return;
    } else {
        std::exception_ptr hook_error;
        const uint64_t generation = fork_generation();
        while (group.remaining > 0) {
            s.cv.wait_for(lk, std::chrono::milliseconds(50));
            if (hook && group.remaining > 0 && !hook_error) {
                lk.unlock();
                try {
                    hook();
                } catch (...) {
                    hook_error = std::current_exception();
                }
                if (fork_generation() != generation) {
                    // The hook forked and this is the child: the workers holding
                    // this loop's tasks do not exist here, and one of them may
                    // have held the lock. Leave the old pool's state untouched
                    // (the child starts a new pool on first use) and fail.
                    if (hook_error) std::rethrow_exception(hook_error);
                    throw ForkedDuringLoop();
                }
                lk.lock();
                if (hook_error) {
                    group.cancel.store(true, std::memory_order_relaxed);
                    // This loop's tasks not yet started are dropped; the caller
                    // injected them, so they wait in the injection queue.
                    for (auto it = s.injected.begin(); it != s.injected.end();) {
                        if (it->group == &group) {
                            it = s.injected.erase(it);
                            --s.queued;
                            --group.remaining;
                        } else {
                            ++it;
                        }
                    }
                }
            }
        }
        if (hook_error) std::rethrow_exception(hook_error);
    }
    if (group.error) std::rethrow_exception(group.error);
}

}  // namespace orvanta

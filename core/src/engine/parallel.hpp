// How the engine runs loops on the process's pool: a fixed set of tasks that
// take items in order, with a cancellation check (interrupt.hpp) between items.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "../common/interrupt.hpp"
#include "../common/pool.hpp"

namespace orvanta::engine {

// The fixed chunk size of every pass over rows, so that results never depend
// on the thread count (its sums are part of the results); each chunk starts
// with a cancellation check.
constexpr uint64_t kChunkRows = 65536;

// Tasks to use for `requested` threads (0: every worker).
inline size_t task_count(size_t requested) {
    const size_t workers = Pool::instance().workers();
    return requested == 0 || requested > workers ? workers : requested;
}

// Runs body(state, i) for every i in [0, count) on at most `tasks` pool
// tasks, with one state per task (made by make_state on the task's thread)
// that the task's items share, e.g. reusable buffers. The calling thread only
// waits (running `hook` about every 50 ms).
template <class MakeState, class Body>
void run_tasks_with_state(size_t count, size_t tasks, const WaitHook& hook, MakeState&& make_state, Body&& body) {
    if (count == 0) return;
    if (tasks > count) tasks = count;
    if (tasks == 0) tasks = 1;
    std::atomic<size_t> next{0};
    Pool::instance().parallel_for(
        tasks,
        [&](size_t) {
            auto state = make_state();
            for (;;) {
                const size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= count) return;
                CancelPoll::throw_if_stopped();
                body(state, i);
            }
        },
        hook);
}

// run_tasks_with_state without a state.
template <class Body>
void run_tasks(size_t count, size_t tasks, const WaitHook& hook, Body&& body) {
    run_tasks_with_state(count, tasks, hook, [] { return 0; }, [&](int&, size_t i) { body(i); });
}

}  // namespace orvanta::engine

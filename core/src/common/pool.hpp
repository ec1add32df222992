// Process-wide work-stealing pool of worker threads for nested data-parallel loops.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <stdexcept>

namespace orvanta {

// Called by a non-worker thread about every 50 ms while it waits for the
// pool; throwing from it cancels the remaining tasks of the loop and the
// exception reaches the caller once the running tasks have stopped.
using WaitHook = std::function<void()>;

// Raised in the child when the hook forked the process during a loop: the
// child has none of the workers that held the loop's tasks, so the loop
// cannot finish there (the parent's loop goes on).
class ForkedDuringLoop : public std::runtime_error {
  public:
    ForkedDuringLoop();
};

// Raised by a nested parallel_for on a worker when an enclosing loop was
// cancelled: tasks of a cancelled loop are skipped, so the nested loop's
// results are incomplete and the task that called it must not go on with
// them. It never reaches the outermost caller, who gets the exception that
// caused the cancellation.
class LoopCancelled : public std::runtime_error {
  public:
    LoopCancelled();
};

class Pool {
  public:
    // The process's pool: created on first use with one worker per processor
    // the process may run on, and created anew in a child after fork.
    static Pool& instance();

    size_t workers() const { return n_workers_; }

    // Runs body(i) for i in [0, count) as tasks and waits for all of them.
    // A worker that waits runs other tasks of the same or deeper nesting;
    // the first exception thrown by a task is rethrown here, and a nested
    // loop whose enclosing loop was cancelled throws LoopCancelled.
    void parallel_for(size_t count, const std::function<void(size_t)>& body, const WaitHook& hook = nullptr);

    // True on a worker whose current loop has been cancelled.
    static bool cancelled();

    struct State;

  private:
    explicit Pool(size_t n);
    State* state_;
    size_t n_workers_;
};

// Processors available to this process (its CPU affinity), at least 1.
size_t available_cpus();

}  // namespace orvanta

// Cheap periodic checks that let loops over caller-sized data stop soon after
// an interrupt, whatever the size: one check about every 64K elements.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pool.hpp"

namespace orvanta {

inline constexpr uint64_t kPollElements = uint64_t{1} << 16;

// For loops on the calling thread: every kPollElements elements it runs the
// caller's hook (the binding's runs pending signal handlers), which throws to
// stop the call, so tick() itself always answers false. The hook must
// outlive the poll.
class HookPoll {
  public:
    explicit HookPoll(const WaitHook& hook) : hook_(hook) {}

    bool tick(uint64_t elements = 1) {
        done_ += elements;
        if (done_ < kPollElements) return false;
        done_ = 0;
        if (hook_) hook_();
        return false;
    }

  private:
    const WaitHook& hook_;
    uint64_t done_ = 0;
};

// For loops on a pool worker: every kPollElements elements it asks whether
// the worker's loop was cancelled. True means the work should return early;
// its result will be dropped. Off the pool it never stops. One per thread.
class CancelPoll {
  public:
    bool tick(uint64_t elements = 1) {
        done_ += elements;
        if (done_ < kPollElements) return false;
        done_ = 0;
        return Pool::cancelled();
    }
    // Asks at once; a cancellation stays visible, so this also tells whether
    // an earlier loop stopped early.
    static bool stopped() { return Pool::cancelled(); }

    // For work that has no early answer to give back (the engine's passes):
    // where tick() or stopped() would answer true, these throw LoopCancelled
    // instead; the pool hands its caller the exception that caused the
    // cancellation, never this one.
    void tick_or_throw(uint64_t elements = 1) {
        if (tick(elements)) throw LoopCancelled();
    }
    static void throw_if_stopped() {
        if (stopped()) throw LoopCancelled();
    }

  private:
    uint64_t done_ = 0;
};

// The end of the block of items that starts at `begin`: about kPollElements
// elements when each item holds `weight` of them. Loops run block by block
// with a poll between blocks, so that the loops inside stay free of checks:
//     for (uint64_t i = 0; i < n;) {
//         for (const uint64_t end = block_end(i, n, weight); i < end; ++i) ...;
//         if (poll.tick(kPollElements)) ...;
//     }
inline uint64_t block_end(uint64_t begin, uint64_t n, uint64_t weight) {
    const uint64_t per_block = weight == 0 || weight >= kPollElements ? 1 : kPollElements / weight;
    return n - begin > per_block ? begin + per_block : n;
}

// Makes v hold n copies of value, filling in blocks between the poll's ticks.
template <class T>
void filled(std::vector<T>& v, uint64_t n, const T& value, HookPoll& poll) {
    v.clear();
    v.reserve(n);
    for (uint64_t i = 0; i < n;) {
        const uint64_t end = block_end(i, n, 1);
        v.insert(v.end(), end - i, value);
        i = end;
        poll.tick(kPollElements);
    }
}

}  // namespace orvanta

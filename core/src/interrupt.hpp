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
// stop the call. The hook must outlive the poll.
class HookPoll {
public:
    explicit HookPoll(const WaitHook& hook) : hook_(hook) {}

    void tick(uint64_t elements = 1) {
        done_ += elements;
        if (done_ < kPollElements) return;
        done_ = 0;
        if (hook_) hook_();
    }

private:
    const WaitHook& hook_;
    uint64_t done_ = 0;
};

// Makes v hold n copies of value, filling in blocks between the poll's ticks.
template <class T>
void filled(std::vector<T>& v, uint64_t n, const T& value, HookPoll& poll) {
    v.clear();
    v.reserve(n);
    while (v.size() < n) {
        const uint64_t step = std::min<uint64_t>(n - v.size(), kPollElements);
        v.insert(v.end(), step, value);
        poll.tick(step);
    }
}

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

private:
    uint64_t done_ = 0;
};

// Runs body(begin, end) over [0, n) in consecutive blocks of about
// kPollElements / weight items (weight: elements per item), asking between
// blocks; false when the work stopped and the rest of the range was skipped.
template <class Body>
bool in_blocks(CancelPoll& poll, uint64_t n, uint64_t weight, Body&& body) {
    const uint64_t per_block = weight == 0 || weight >= kPollElements ? 1 : kPollElements / weight;
    for (uint64_t begin = 0; begin < n;) {
        const uint64_t end = n - begin > per_block ? begin + per_block : n;
        body(begin, end);
        begin = end;
        if (poll.tick(kPollElements)) return false;
    }
    return true;
}

}  // namespace orvanta

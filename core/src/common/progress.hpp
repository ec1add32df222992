// A count of finished work in a long call: pool tasks add to it, the waiting thread reads it.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvanta {

// What a long engine call is doing; a caller names the stages.
enum class Stage : uint32_t { None = 0, Trees = 1, OutOfBag = 2 };

// The stage and its total change only on the thread that runs the call,
// between parallel loops, and that thread is also the one that reads them
// (in its wait hook); only `done` is bumped by pool tasks, hence atomic.
// Counting never feeds back into the work, so results are the same with or
// without a counter.
class ProgressCounter {
  public:
    void begin(Stage stage, uint64_t total) {
        stage_ = stage;
        total_ = total;
        done_.store(0, std::memory_order_relaxed);
    }
    void add(uint64_t units = 1) { done_.fetch_add(units, std::memory_order_relaxed); }
    // A call that fits several forests counts them apart: the part is the
    // forest a stage belongs to (0 for a call of one), set with the stage.
    void begin(Stage stage, uint64_t total, uint32_t part) {
        part_ = part;
        begin(stage, total);
    }
    void set_part(uint32_t part) { part_ = part; }
    // The count so far, for a caller that counts elsewhere and copies it here.
    void set_done(uint64_t done) { done_.store(done, std::memory_order_relaxed); }

    Stage stage() const { return stage_; }
    uint32_t part() const { return part_; }
    uint64_t total() const { return total_; }
    uint64_t done() const { return done_.load(std::memory_order_relaxed); }

  private:
    Stage stage_ = Stage::None;
    uint64_t total_ = 0;
    uint32_t part_ = 0;
    std::atomic<uint64_t> done_{0};
};

}  // namespace orvanta

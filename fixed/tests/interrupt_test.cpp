// Stopping long work: a cancelled tree build inside one huge node.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "../core/forest.hpp"
#include "common/pool.hpp"
#include "common/rng.hpp"

using namespace orvanta;
using namespace orvanta::fixed;

namespace {
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

// A generator that counts its draws, to tell where a build has got to.
class CountingRng final : public Rng {
  public:
    uint64_t next_u64() override {
        draws.fetch_add(1);
        return inner_.next_u64();
    }
    std::atomic<uint64_t> draws{0};

  private:
    KeyedRng inner_{1, 2};
};

TEST(Interrupt, ACancelledTreeBuildStopsInsideItsRootNode) {
    // 1M equal rows of 2^20 columns (one 8 MB row read with row stride 0):
    // the root gathers and searches floor(sqrt(p)) = 1024 candidate columns
    // over 500K split rows and finds no split, seconds of work in a single
    // node, so only polls inside the node's loops can stop it early.
    const uint64_t n = 1'000'000, p = uint64_t{1} << 20;
    std::vector<double> row(p);
    std::iota(row.begin(), row.end(), 0.0);
    const double one = 1.0, zero = 0.0;
    const FeatureMatrix x{row.data(), n, p, 0, 1};
    const VectorView t{&one, n, 0}, y{&zero, n, 0};
    CausalForest config;
    CountingRng rng;
    // The row and feature shuffles draw at least this many values; past them
    // the root's candidate searches have begun.
    const uint64_t shuffled = (n - 1) + (p - 1);

    std::chrono::steady_clock::time_point stop_sent;
    EXPECT_THROW(Pool::instance().parallel_for(
                     1, [&](size_t) { (void)build_tree(config, x, t, y, &rng); },
                     [&] {
                         if (rng.draws.load() < shuffled) return;
                         stop_sent = std::chrono::steady_clock::now();
                         throw std::runtime_error("stop");
                     }),
                 std::runtime_error);
    // Generous: the rest of an unpolled root node takes far longer than this.
    const double late = seconds_since(stop_sent);
    EXPECT_LT(late, 2.0);
    RecordProperty("seconds_after_the_stop", std::to_string(late));
}

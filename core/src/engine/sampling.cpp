// Sequential selection sampling (Knuth's algorithm S): one bounded 32-bit draw
// per candidate, output already ascending, no index array of all rows.
#include "sampling.hpp"

#include <algorithm>
#include <cmath>

namespace orvanta::engine {
namespace {

// 32-bit draws taken two at a time from a 64-bit stream.
class Draws32 {
public:
    explicit Draws32(KeyedRng& r) : r_(r) {}
    uint32_t next() {
        if (have_) {
            have_ = false;
            return static_cast<uint32_t>(buf_ >> 32);
        }
        buf_ = r_.next_u64();
        have_ = true;
        return static_cast<uint32_t>(buf_);
    }
    // Uniform in [0, bound), bound > 0: Lemire's multiply-and-reject.
    uint32_t below(uint32_t bound) {
        uint64_t m = static_cast<uint64_t>(next()) * bound;
        uint32_t low = static_cast<uint32_t>(m);
        if (low < bound) {
            const uint32_t threshold = (0u - bound) % bound;
            while (low < threshold) {
                m = static_cast<uint64_t>(next()) * bound;
                low = static_cast<uint32_t>(m);
            }
        }
        return static_cast<uint32_t>(m >> 32);
    }

private:
    KeyedRng& r_;
    uint64_t buf_ = 0;
    bool have_ = false;
};

// Chooses k of the N items item(0..N-1), keeping their order; calls take(item).
template <class Item, class Take, class Skip>
void select(Draws32& d, uint64_t n, uint64_t k, Item&& item, Take&& take, Skip&& skip) {
    for (uint64_t i = 0; i < n; ++i) {
        if (k > 0 && d.below(static_cast<uint32_t>(n - i)) < k) {
            take(item(i));
            --k;
        } else {
            skip(item(i));
        }
    }
}

// What the draws choose among: rows, or clusters.
uint64_t units(const SamplePlan& plan) { return plan.clusters ? plan.clusters->count() : plan.rows; }

uint64_t pool_size(const SamplePlan& plan) {
    return plan.group_size >= 2 ? units(plan) / 2 : units(plan);
}

// The rows of the listed clusters, ascending.
void rows_of(const Clusters& c, const std::vector<uint32_t>& chosen, std::vector<uint32_t>& out) {
    out.clear();
    for (uint32_t k : chosen) out.insert(out.end(), c.members.begin() + c.start[k], c.members.begin() + c.start[k + 1]);
    std::sort(out.begin(), out.end());
}

}  // namespace

Clusters clusters_of(const std::vector<uint32_t>& codes) {
    const size_t n = codes.size();
    std::vector<uint32_t> size(n + 1, 0);
    for (uint32_t c : codes) ++size[c + 1];
    Clusters out;
    out.start.push_back(0);
    std::vector<uint32_t> at(n, 0);  // a code's position among the nonempty clusters
    for (size_t c = 0; c < n; ++c) {
        if (size[c + 1] == 0) continue;
        at[c] = static_cast<uint32_t>(out.start.size() - 1);
        out.start.push_back(out.start.back() + size[c + 1]);
    }
    out.members.resize(n);
    std::vector<uint32_t> fill(out.start.begin(), out.start.end() - 1);
    for (size_t r = 0; r < n; ++r) out.members[fill[at[codes[r]]]++] = static_cast<uint32_t>(r);
    return out;
}

uint64_t tree_sample_size(const SamplePlan& plan) {
    const uint64_t pool = pool_size(plan);
    double want = std::ceil(plan.fraction * static_cast<double>(units(plan)));
    uint64_t s = want < 1.0 ? 1 : static_cast<uint64_t>(want);
    return s > pool ? pool : s;
}

KeyedRng draw_tree_rows(const SamplePlan& plan, uint64_t tree, TreeRows& out, bool whole_only) {
    out.split.clear();
    out.estimate.clear();
    const uint64_t s = tree_sample_size(plan);
    std::vector<uint32_t> sample;
    sample.reserve(s);
    auto keep = [&](uint32_t r) { sample.push_back(r); };
    auto drop = [](uint32_t) {};
    auto identity = [](uint64_t i) { return static_cast<uint32_t>(i); };
    KeyedRng rng(plan.seed, tree);
    Draws32 draws(rng);
    if (plan.group_size >= 2) {
        KeyedRng group_rng(plan.seed, kGroupStreamBit | (tree / plan.group_size));
        Draws32 group_draws(group_rng);
        std::vector<uint32_t> half;
        half.reserve(pool_size(plan));
        select(group_draws, units(plan), pool_size(plan), identity,
               [&](uint32_t r) { half.push_back(r); }, drop);
        select(draws, half.size(), s, [&](uint64_t i) { return half[i]; }, keep, drop);
    } else {
        select(draws, units(plan), s, identity, keep, drop);
    }
    if (!plan.honest || whole_only) {
        if (plan.clusters) rows_of(*plan.clusters, sample, out.split);
        else out.split = std::move(sample);
        return rng;
    }
    const uint64_t n_split = static_cast<uint64_t>(std::floor(plan.honesty_fraction * static_cast<double>(s)));
    out.split.reserve(n_split);
    out.estimate.reserve(s - n_split);
    select(draws, sample.size(), n_split, [&](uint64_t i) { return sample[i]; },
           [&](uint32_t r) { out.split.push_back(r); }, [&](uint32_t r) { out.estimate.push_back(r); });
    if (plan.clusters) {
        const std::vector<uint32_t> split = std::move(out.split), estimate = std::move(out.estimate);
        rows_of(*plan.clusters, split, out.split);
        rows_of(*plan.clusters, estimate, out.estimate);
    }
    return rng;
}

}  // namespace orvanta::engine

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

// Chooses k of the n items item(0..n-1), keeping their order: the chosen go
// to `taken`, the others to `rest` unless it is null. Each step writes the
// item to both and moves one cursor: a branch on the draw would be a coin
// flip, mispredicted half the time.
template <class Item>
void select(Draws32& d, uint64_t n, uint64_t k, Item&& item, std::vector<uint32_t>& taken,
            std::vector<uint32_t>* rest) {
    if (k > n) k = n;
    // Exactly k are taken (once k items remain, every draw takes); each side
    // has one spare slot for the write that the other side's step makes.
    taken.resize(k + 1);
    if (rest) rest->resize(n - k + 1);
    uint32_t* t = taken.data();
    uint32_t* r = rest ? rest->data() : nullptr;
    uint64_t n_taken = 0, n_rest = 0, i = 0;
    for (; i < n && k > 0; ++i) {
        const uint32_t v = item(i);
        const uint64_t take = d.below(static_cast<uint32_t>(n - i)) < k ? 1 : 0;
        t[n_taken] = v;
        if (r) r[n_rest] = v;
        n_taken += take;
        n_rest += 1 - take;
        k -= take;
    }
    if (r)
        for (; i < n; ++i) r[n_rest++] = item(i);
    taken.resize(n_taken);
    if (rest) rest->resize(n_rest);
}

// What the draws choose among: rows, or clusters.
uint64_t units(const SamplePlan& plan) { return plan.clusters ? plan.clusters->count() : plan.rows; }

uint64_t pool_size(const SamplePlan& plan) { return plan.group_size >= 2 ? units(plan) / 2 : units(plan); }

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

std::vector<uint32_t> draw_group_pool(const SamplePlan& plan, uint64_t group) {
    std::vector<uint32_t> pool;
    if (plan.group_size < 2) {
        pool.resize(units(plan));
        for (size_t i = 0; i < pool.size(); ++i) pool[i] = static_cast<uint32_t>(i);
        return pool;
    }
    KeyedRng group_rng(plan.seed, kGroupStreamBit | group);
    Draws32 group_draws(group_rng);
    select(
        group_draws, units(plan), pool_size(plan), [](uint64_t i) { return static_cast<uint32_t>(i); }, pool, nullptr);
    return pool;
}

KeyedRng draw_tree_rows(const SamplePlan& plan, uint64_t tree, TreeRows& out, bool whole_only) {
    return draw_tree_rows(plan, tree, draw_group_pool(plan, tree / plan.group_size), out, whole_only);
}

KeyedRng draw_tree_rows(const SamplePlan& plan, uint64_t tree, const std::vector<uint32_t>& pool, TreeRows& out,
                        bool whole_only) {
    out.split.clear();
    out.estimate.clear();
    const uint64_t s = tree_sample_size(plan);
    std::vector<uint32_t> sample;
    KeyedRng rng(plan.seed, tree);
    Draws32 draws(rng);
    if (whole_only && s == pool.size()) {
        // Every unit of the pool is taken: the draws that would confirm it
        // are skipped, as nothing draws from this generator afterwards.
        sample = pool;
    } else {
        select(draws, pool.size(), s, [&](uint64_t i) { return pool[i]; }, sample, nullptr);
    }
    if (!plan.honest || whole_only) {
        if (plan.clusters)
            rows_of(*plan.clusters, sample, out.split);
        else
            out.split = std::move(sample);
        return rng;
    }
    const uint64_t n_split = static_cast<uint64_t>(std::floor(plan.honesty_fraction * static_cast<double>(s)));
    select(draws, sample.size(), n_split, [&](uint64_t i) { return sample[i]; }, out.split, &out.estimate);
    if (plan.clusters) {
        const std::vector<uint32_t> split = std::move(out.split), estimate = std::move(out.estimate);
        rows_of(*plan.clusters, split, out.split);
        rows_of(*plan.clusters, estimate, out.estimate);
    }
    return rng;
}

GroupPools::GroupPools(const SamplePlan& plan, uint64_t first, size_t count) : plan_(plan), first_(first) {
    const uint64_t g = plan.group_size;
    const size_t groups = static_cast<size_t>((first + count + g - 1) / g - first / g);
    slots_ = std::make_unique<Slot[]>(groups);
    for (size_t t = 0; t < count; ++t)
        slots_[(first + t) / g - first / g].waiting.fetch_add(1, std::memory_order_relaxed);
}

KeyedRng GroupPools::draw(size_t t, TreeRows& out, bool whole_only) {
    const uint64_t tree = first_ + t, g = plan_.group_size;
    Slot& slot = slots_[tree / g - first_ / g];
    std::call_once(slot.drawn, [&] {
        slot.pool = std::make_shared<const std::vector<uint32_t>>(draw_group_pool(plan_, tree / g));
    });
    std::shared_ptr<const std::vector<uint32_t>> pool = slot.pool;
    KeyedRng rng = draw_tree_rows(plan_, tree, *pool, out, whole_only);
    // Every tree of the group has copied the pointer before it counts itself
    // off, so the last one to count off may let the pool go (a tree that
    // failed before this point leaves it to the object's end).
    if (slot.waiting.fetch_sub(1, std::memory_order_acq_rel) == 1) slot.pool.reset();
    return rng;
}

}  // namespace orvanta::engine

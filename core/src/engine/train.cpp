// Training entry point: argument checks, binning, trees in parallel, then the
// out-of-bag pass.
#include "train.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>

#include "../common/memory.hpp"
#include "binning.hpp"
#include "coded_forest.hpp"
#include "kinds/registry.hpp"
#include "parallel.hpp"
#include "prediction.hpp"
#include "tree_builder.hpp"

namespace orvanta::engine {
namespace {

[[noreturn]] void invalid(const std::string& text) { throw InvalidInput(text); }

// The weights divided by the largest, when that is not 1 (else empty: the
// caller's weights are used as they are), and the largest in `scale`.
// Estimates do not depend on the weights' scale, but their sums would
// overflow or lose precision far from 1.
std::vector<double> scaled_weights(const VectorView& v, double& scale) {
    scale = 1.0;
    if (!v.data) return {};
    double largest = 0.0;
    for (uint64_t i = 0; i < v.length; ++i) largest = std::max(largest, value_at(v, i));
    if (largest == 1.0) return {};
    scale = largest;
    std::vector<double> out(v.length);
    for (uint64_t i = 0; i < v.length; ++i) out[i] = value_at(v, i) / largest;
    return out;
}

void check_params(const TrainParams& p, uint64_t cols) {
    if (!is_registered(static_cast<uint32_t>(p.kind))) invalid("'kind' is unknown");
    if (p.n_trees == 0) invalid("'n_trees' must be positive");
    if (p.ci_group_size == 0) invalid("'ci_group_size' must be positive");
    if (p.n_trees % p.ci_group_size != 0) invalid("'n_trees' must be a multiple of 'ci_group_size'");
    if (p.first_tree % p.ci_group_size != 0) invalid("'first_tree' must be a multiple of 'ci_group_size'");
    if (p.first_tree > (uint64_t{1} << 62)) invalid("'first_tree' is too large");
    if (p.min_samples_leaf == 0) invalid("'min_samples_leaf' must be positive");
    if (p.mtry > cols) invalid("'mtry' must not exceed the number of features");
    if (!(p.sample_fraction > 0.0 && p.sample_fraction <= 1.0)) invalid("'sample_fraction' must be in (0, 1]");
    if (p.honest && !(p.honesty_fraction > 0.0 && p.honesty_fraction < 1.0))
        invalid("'honesty_fraction' must be in (0, 1)");
    if (p.max_depth < -1) invalid("'max_depth' must be -1 (unlimited) or non-negative");
    if (!p.categorical.empty() && p.categorical.size() != cols)
        invalid("'categorical' must hold one flag per column of 'X'");
}

// A categorical column holds category codes: integers in [0, kMaxCategories), or NaN.
void check_categories(const FeatureMatrix& x, const std::vector<uint8_t>& categorical) {
    for (uint64_t j = 0; j < categorical.size(); ++j) {
        if (!categorical[j]) continue;
        for (uint64_t i = 0; i < x.rows; ++i) {
            const double v = x.data[static_cast<int64_t>(i) * x.row_stride + static_cast<int64_t>(j) * x.col_stride];
            if (v != v) continue;
            if (!(v >= 0.0 && v < kMaxCategories && v == std::floor(v)))
                invalid("column " + std::to_string(j) + " of 'X' is categorical but holds " + std::to_string(v) +
                        " at row " + std::to_string(i) + ", not a category code in [0, " +
                        std::to_string(kMaxCategories - 1) + "]");
        }
    }
}

}  // namespace

uint32_t default_mtry(uint64_t p) {
    const double m = std::ceil(std::sqrt(static_cast<double>(p)) + 20.0);
    return static_cast<uint32_t>(m < static_cast<double>(p) ? m : static_cast<double>(p));
}

Clusters clusters_of_labels(const VectorView& labels, uint64_t rows, const char* name) {
    check_length(labels, name, rows);
    std::vector<std::pair<double, uint32_t>> order(rows);
    for (uint64_t i = 0; i < rows; ++i) {
        const double v = value_at(labels, i);
        if (!(std::fabs(v) < 0x1p53) || v != std::floor(v))
            invalid(quoted(name) + " holds a value that is not an integer label at row " + std::to_string(i));
        order[i] = {v, static_cast<uint32_t>(i)};
    }
    std::sort(order.begin(), order.end());
    std::vector<uint32_t> codes(rows);
    uint32_t code = 0;
    for (uint64_t k = 0; k < rows; ++k) {
        if (k > 0 && order[k].first != order[k - 1].first) ++code;
        codes[order[k].second] = code;
    }
    if (code == 0) invalid(quoted(name) + " holds a single cluster: at least two are needed");
    return clusters_of(codes);
}

SamplePlan sample_plan(const TrainParams& params, uint64_t rows) {
    SamplePlan plan;
    plan.seed = params.seed;
    plan.rows = rows;
    plan.fraction = params.sample_fraction;
    plan.group_size = params.ci_group_size;
    plan.honest = params.honest;
    plan.honesty_fraction = params.honesty_fraction;
    return plan;
}

namespace {

void check_shape(const FeatureMatrix& x) {
    if (x.rows == 0) invalid("'X' has no rows");
    if (x.cols == 0) invalid("'X' has no columns");
    if (x.rows >= (uint64_t{1} << 32) - 1) invalid("'X' has too many rows (at most 2^32 - 2)");
    if (x.cols > (uint64_t{1} << 24)) invalid("'X' has too many columns");
}

// Everything train() checks of x alone (NaN allowed where `allow_missing`).
void check_features(const FeatureMatrix& x, const std::vector<uint8_t>& categorical, bool allow_missing) {
    check_shape(x);
    if (!categorical.empty() && categorical.size() != x.cols)
        invalid("'categorical' must hold one flag per column of 'X'");
    check_finite_matrix(x, allow_missing);
    check_categories(x, categorical);
}

void check_job(const TrainData& data, const TrainParams& params) {
    const FeatureMatrix& x = data.x;
    check_shape(x);
    check_params(params, x.cols);
    // The inputs the kind declares, each as its declaration asks; then those
    // every kind reads where they are given.
    with_kind(params.kind, [&]<class K>() {
        for (const InputUse& use : K::kInputs)
            check_input(data.input(use.slot), input_name(use.slot), use.check, K::kName, x.rows,
                        input_width<K>(use.slot), outputs_of<K>());
    });
    for (Input in = 0; in < kInputCount; ++in)
        if (kInputTable[in].every_kind)
            check_input(data.input(in), input_name(in), kInputTable[in].check, kind_name(params.kind), x.rows, 1, 1,
                        true);
    check_finite_matrix(x, params.allow_missing);
    check_categories(x, params.categorical);
}

// What a job's trees read besides the bins, kept for the whole pool.
struct JobState {
    SamplePlan plan;
    Clusters clusters;
    std::vector<double> scaled;  // the weights divided by the largest, or empty
    RowSource src;
    TreeParams tp;
    std::unique_ptr<GroupPools> pools;
};

}  // namespace

BinnedMatrix bin_training_features(const FeatureMatrix& x, const std::vector<uint8_t>& categorical, uint32_t n_threads,
                                   const WaitHook& hook) {
    check_features(x, categorical, true);
    return bin_features(x, task_count(n_threads), hook, categorical);
}

std::vector<Forest> train_each(const std::vector<TrainJob>& jobs, const WaitHook& hook, ProgressCounter* progress,
                               const BinnedMatrix* binned) {
    if (jobs.empty()) ORV_FAULT("train_each without a forest");
    for (const TrainJob& job : jobs) check_job(*job.data, *job.params);
    const TrainParams& first = *jobs[0].params;
    const FeatureMatrix& x = jobs[0].data->x;
    for (const TrainJob& job : jobs)
        if (job.params->kind != first.kind || job.data->x.data != x.data || job.data->x.rows != x.rows ||
            job.data->x.cols != x.cols || job.params->categorical != first.categorical)
            ORV_FAULT("train_each over forests of other kinds or features");
    if (binned && (binned->rows != x.rows || binned->cols != x.cols))
        invalid("'binned' holds the bins of an X of another shape");
    if (binned && binned->categorical != first.categorical)
        invalid("'binned' holds the bins of other categorical columns");

    // The binned matrix, the trees' row blocks and the out-of-bag sums.
    ensure_available(saturating_mul(x.rows, x.cols + 48));
    const size_t tasks = task_count(first.n_threads);
    std::vector<Forest> forests(jobs.size());
    std::vector<JobState> state(jobs.size());
    std::vector<size_t> job_start(jobs.size() + 1, 0);
    for (size_t k = 0; k < jobs.size(); ++k) {
        const TrainData& data = *jobs[k].data;
        const TrainParams& params = *jobs[k].params;
        Forest& forest = forests[k];
        forest.kind = params.kind;
        forest.n_features = static_cast<uint32_t>(x.cols);
        forest.group_size = params.ci_group_size;
        forest.leaf_rows_of = params.keep_leaf_rows ? static_cast<uint32_t>(x.rows) : 0;
        forest.trees.resize(params.n_trees);
        job_start[k + 1] = job_start[k] + params.n_trees;
        JobState& st = state[k];
        st.plan = sample_plan(params, x.rows);
        if (data.groups.data) {
            st.clusters = clusters_of_labels(data.groups, x.rows, "groups");
            st.plan.clusters = &st.clusters;
        }
    }
    // Each job's trees done; the counter shows the first job not yet
    // complete, so that every job's stage is seen through to its total.
    std::vector<std::atomic<uint64_t>> done(jobs.size());
    size_t part = 0;
    const auto report = [&] {
        for (;;) {
            const uint64_t d = done[part].load(std::memory_order_relaxed);
            progress->set_done(d);
            if (hook) hook();
            if (d < jobs[part].params->n_trees || part + 1 == jobs.size()) return;
            // The next job's stage is seen from its start, as a call of one shows it.
            ++part;
            progress->begin(Stage::Trees, jobs[part].params->n_trees, static_cast<uint32_t>(part));
            if (hook) hook();
        }
    };
    const WaitHook tree_hook = progress ? WaitHook(report) : hook;
    if (progress) {
        progress->begin(Stage::Trees, first.n_trees, 0);  // binning counts as the trees' own start
        if (hook) hook();
    }
    {
        BinnedMatrix own;
        if (!binned) {
            own = bin_features(x, tasks, tree_hook, first.categorical);
            // The columns sorted for the edges are freed by now, but the workers'
            // arenas keep their pages, and the trees would then allocate beside
            // them: at 10^6 rows that is a fifth of the fit's peak.
            release_free_memory();
        }
        const BinnedMatrix& bins = binned ? *binned : own;
        for (size_t k = 0; k < jobs.size(); ++k) {
            const TrainData& data = *jobs[k].data;
            const TrainParams& params = *jobs[k].params;
            JobState& st = state[k];
            for (Input in = 0; in < kInputCount; ++in) {
                const VectorView& v = data.input(in);
                st.src.data[in] = v.data;
                st.src.stride[in] = v.stride;
            }
            double weight_scale = 1.0;
            st.scaled = scaled_weights(data.input(kWeight), weight_scale);
            if (!st.scaled.empty()) {
                st.src.data[kWeight] = st.scaled.data();
                st.src.stride[kWeight] = 1;
            }
            st.tp.min_leaf = params.min_samples_leaf;
            st.tp.mtry = params.mtry ? params.mtry : default_mtry(x.cols);
            st.tp.max_depth = params.max_depth;
            st.tp.honest = st.plan.honest;
            st.tp.weight_scale = weight_scale;
            st.tp.keep_leaf_rows = params.keep_leaf_rows;
            st.pools = std::make_unique<GroupPools>(st.plan, params.first_tree, params.n_trees);
        }
        const uint32_t p = static_cast<uint32_t>(x.cols);
        with_kind(first.kind, [&]<class K>() {
            run_tasks_with_state(
                job_start.back(), tasks, tree_hook, [p] { return std::make_unique<Workspace<K>>(p); },
                [&](std::unique_ptr<Workspace<K>>& ws, size_t i) {
                    const size_t k = static_cast<size_t>(std::upper_bound(job_start.begin(), job_start.end(), i) -
                                                         job_start.begin()) -
                                     1;
                    const size_t t = i - job_start[k];
                    JobState& st = state[k];
                    TreeRows rows;
                    KeyedRng rng = st.pools->draw(t, rows);
                    forests[k].trees[t] = build_tree<K>(bins, st.src, st.tp, rng, rows, *ws);
                    done[k].fetch_add(1, std::memory_order_relaxed);
                });
        });
        if (progress) report();
    }  // the binned matrix is freed before the out-of-bag pass
    for (Forest& forest : forests) code_forest(forest, tasks, hook);
    // Hand the training buffers back to the system: the allocator would
    // otherwise keep them, and the out-of-bag sums would come on top.
    release_free_memory();
    for (size_t k = 0; k < jobs.size(); ++k) {
        const TrainJob& job = jobs[k];
        const TrainParams& params = *job.params;
        if (progress) progress->set_part(static_cast<uint32_t>(k));
        if (params.oob && job.oob)
            *job.oob = out_of_bag(forests[k], x, state[k].plan, params.first_tree, params.n_threads, hook,
                                  job.oob_variance, progress, job.oob_halves);
    }
    return forests;
}

Forest train(const TrainData& data, const TrainParams& params, const WaitHook& hook, std::vector<double>* oob,
             std::vector<double>* oob_variance, ProgressCounter* progress, std::vector<double>* oob_halves) {
    return std::move(train_each({TrainJob{&data, &params, oob, oob_variance, oob_halves}}, hook, progress)[0]);
}

}  // namespace orvanta::engine

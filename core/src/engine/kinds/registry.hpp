// The forest kinds the engine knows, and the dispatch from a forest's Kind
// to its kind's struct.
//
// Adding a kind takes one file in this folder and one registration here:
//   1. Write kinds/<name>.hpp: one struct with the members listed below
//      (causal.hpp is a kind of one estimate per row, multi_arm.hpp one of
//      several). It declares the per-row inputs it reads by name, e.g.
//      {reads("y"), reads("w"), reads("arm")}, from kInputTable (inputs.hpp),
//      whose checks and widths train() and the binding then apply.
//   2. Include the file below and enter the struct in Registered, with a
//      kCode no other kind has. Compile-time checks refuse a struct that
//      lacks a member (ForestKind), a code already taken, a changed code of
//      an existing kind, undeclared or repeated inputs, and statistics that
//      do not fit.
// Nothing else in C++: train, predict, the out-of-bag passes, the byte form,
// merging and _engine.fit(kind=kName, ...) reach it through this registry,
// and core/tests/conformance_test.cpp runs every conformance test on it. (A
// kind that reads an input the table lacks adds one row to kInputTable and
// a keyword of that name to fit(); the Python stub lists kind names in
// python/orvanta/_engine.pyi.)
//
// The members of a kind:
//   kName        the name callers pass ('kind' argument, Forest.kind)
//   kCode        its code in the byte form, kept for good once released
//   kInputs      the per-row inputs it reads, by name (reads(...)), y first
//   kOutputs     optional: a vector kind's estimates per row (then a
//                PerOutput input such as w holds that many values per row,
//                and the kind has its own Solved, solve_sums and vector
//                moment in place of solve and moment)
//   kStatNames   the names of its leaf statistics, kStats of them (at most
//                kMaxLeafStats for a kind of one output)
//   Stat         the sufficient statistics of a set of rows: of_row, add, sub,
//                n (rows) and sn (their weight; n itself when unweighted)
//   Rule         the split rule on Stats, built from (node, min_leaf,
//                inverse): can_split, gain, baseline
//   store_leaf   a leaf's statistics from the Stat of its estimation rows
//   solve        the estimate and h from the forest average of leaf statistics
//   moment       one leaf's moment at the forest solution (little-bags variance)
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <vector>

#include "../../common/errors.hpp"
#include "../model.hpp"
#include "causal.hpp"
#include "instrumental.hpp"
#include "multi_arm.hpp"
#include "propensity.hpp"
#include "regression.hpp"
#include "survival.hpp"

namespace orvanta::engine {

template <class... K>
struct KindList {
    static constexpr uint32_t size = sizeof...(K);
};

// Every kind the engine knows.
using Registered =
    KindList<RegressionKind, CausalKind, ContinuousCausalKind, InstrumentalKind, MultiArmKind<1>, MultiArmKind<2>,
             MultiArmKind<3>, MultiArmKind<4>, MultiArmKind<5>, MultiArmKind<6>, MultiArmKind<7>, MultiArmKind<8>,
             MultiArmKind<9>, MultiArmKind<10>, MultiArmKind<11>, MultiArmKind<12>, MultiArmKind<13>, MultiArmKind<14>,
             MultiArmKind<15>, PropensityKind<1>, PropensityKind<2>, PropensityKind<3>, PropensityKind<4>,
             PropensityKind<5>, PropensityKind<6>, PropensityKind<7>, PropensityKind<8>, PropensityKind<9>,
             PropensityKind<10>, PropensityKind<11>, PropensityKind<12>, PropensityKind<13>, PropensityKind<14>,
             PropensityKind<15>, SurvivalKind, CausalSurvivalKind>;

namespace detail {

template <class F, class First, class... Rest>
decltype(auto) dispatch(uint32_t code, F&& f, KindList<First, Rest...>) {
    if constexpr (sizeof...(Rest) == 0) {
        return f.template operator()<First>();
    } else {
        if (code == First::kCode) return f.template operator()<First>();
        return dispatch(code, f, KindList<Rest...>{});
    }
}

template <class... K>
constexpr bool has_code(uint32_t code, KindList<K...>) {
    return ((K::kCode == code) || ...);
}

// Every kind's code differs from every other's.
template <class... K>
constexpr bool codes_unique(KindList<K...>) {
    const uint32_t codes[] = {K::kCode...};
    for (size_t i = 0; i < sizeof...(K); ++i)
        for (size_t j = 0; j < i; ++j)
            if (codes[i] == codes[j]) return false;
    return true;
}

// A kind's declared inputs: y first, each at most once, none of those every
// kind reads where given.
template <class K>
constexpr bool declares_inputs_well() {
    if (K::kInputs[0].slot != kY) return false;
    for (size_t i = 0; i < std::size(K::kInputs); ++i) {
        if (kInputTable[K::kInputs[i].slot].every_kind) return false;
        for (size_t j = 0; j < i; ++j)
            if (K::kInputs[j].slot == K::kInputs[i].slot) return false;
    }
    return true;
}

// The members every kind has (see the top of this file), with their types.
template <class K>
concept ForestKind = requires(const RowSource& src, typename K::Stat stat, const typename K::Rule& rule, double* out) {
    { K::kName } -> std::convertible_to<const char*>;
    { K::kCode } -> std::convertible_to<uint32_t>;
    { K::kInputs[0] } -> std::convertible_to<InputUse>;
    { K::kStats } -> std::convertible_to<uint32_t>;
    { K::kStatNames[0] } -> std::convertible_to<const char*>;
    { K::Stat::of_row(src, uint32_t{0}) } -> std::same_as<typename K::Stat>;
    stat.add(stat);
    stat.sub(stat);
    { stat.n } -> std::convertible_to<uint32_t>;
    { stat.sn } -> std::convertible_to<double>;
    requires std::constructible_from<typename K::Rule, const typename K::Stat&, uint32_t, const double*>;
    { rule.can_split() } -> std::same_as<bool>;
    { rule.gain(stat, stat) } -> std::same_as<double>;
    { rule.baseline() } -> std::same_as<double>;
    K::store_leaf(stat, out);
} && (is_vector_kind<K>() ? requires(const double* v, const typename K::Solved& solved, double* out) {
                         { K::solve_sums(v, 1.0) } -> std::same_as<typename K::Solved>;
                         K::moment(v, solved, out);
                         { solved.ok } -> std::convertible_to<bool>;
                         { solved.tau[0] } -> std::convertible_to<double>;
                     } : requires(Solution& solution, const double* leaf) {
                         K::solve(solution);
                         { K::moment(leaf, solution) } -> std::same_as<double>;
                     });

template <class... K>
constexpr bool all_forest_kinds(KindList<K...>) {
    return (ForestKind<K> && ...);
}

template <class... K>
constexpr bool fits(KindList<K...>) {
    return (((is_vector_kind<K>() || K::kStats <= kMaxLeafStats) &&
             sizeof(K::kStatNames) / sizeof(const char*) == K::kStats && declares_inputs_well<K>()) &&
            ...);
}

}  // namespace detail

// A kind's code: the Kind of its forests and the kind field of their byte form.
template <class K>
constexpr Kind kind_of = static_cast<Kind>(K::kCode);

static_assert(detail::all_forest_kinds(Registered{}), "a registered kind lacks a member (see the top of this file)");
static_assert(detail::codes_unique(Registered{}), "two kinds declare the same code");
static_assert(detail::fits(Registered{}), "a kind's statistics, their names or its inputs do not fit");

// The codes stored byte forms hold: each kind keeps its code for good, so
// that every forest saved loads as the kind it was.
static_assert(kind_of<RegressionKind> == Kind::Regression && kind_of<CausalKind> == Kind::Causal &&
                  kind_of<ContinuousCausalKind> == Kind::CausalContinuous &&
                  kind_of<InstrumentalKind> == Kind::Instrumental,
              "the named Kind values are their kinds' codes");
static_assert(RegressionKind::kCode == 0 && CausalKind::kCode == 1 && ContinuousCausalKind::kCode == 2 &&
                  InstrumentalKind::kCode == 3 && MultiArmKind<1>::kCode == 4 && MultiArmKind<15>::kCode == 18 &&
                  PropensityKind<1>::kCode == 19 && PropensityKind<15>::kCode == 33,
              "a kind's code changed: stored forests would load as another kind");

inline bool is_registered(uint32_t code) { return detail::has_code(code, Registered{}); }

// f.template operator()<K>() for the kind K of `kind`, which must be registered.
template <class F>
decltype(auto) with_kind(Kind kind, F&& f) {
    if (!is_registered(static_cast<uint32_t>(kind))) ORV_FAULT("a forest of an unregistered kind");
    return detail::dispatch(static_cast<uint32_t>(kind), f, Registered{});
}

// Calls f.template operator()<K>() for every registered kind, in the order of Registered.
template <class F>
void for_each_kind(F&& f) {
    [&]<class... K>(KindList<K...>) { (f.template operator()<K>(), ...); }(Registered{});
}

inline uint32_t stats_per_leaf(Kind kind) {
    return with_kind(kind, []<class K>() { return K::kStats; });
}

inline bool is_vector(Kind kind) {
    return with_kind(kind, []<class K>() { return is_vector_kind<K>(); });
}

// Estimates per row: one, or one per non-reference arm.
inline uint32_t outputs_per_row(Kind kind) {
    return with_kind(kind, []<class K>() { return outputs_of<K>(); });
}

inline const char* kind_name(Kind kind) {
    return with_kind(kind, []<class K>() { return K::kName; });
}

inline std::vector<const char*> stat_names(Kind kind) {
    return with_kind(
        kind, []<class K>() { return std::vector<const char*>(std::begin(K::kStatNames), std::end(K::kStatNames)); });
}

// The inputs a kind declares, in its order (y first).
inline std::vector<InputUse> inputs_of(Kind kind) {
    return with_kind(kind,
                     []<class K>() { return std::vector<InputUse>(std::begin(K::kInputs), std::end(K::kInputs)); });
}

// The kind called `name` (for multi_arm, the kind of one contrast); false
// when there is none.
inline bool kind_named(std::string_view name, Kind& out) {
    bool found = false;
    for_each_kind([&]<class K>() {
        if (!found && name == K::kName) {
            out = kind_of<K>;
            found = true;
        }
    });
    return found;
}

// The most estimates per row among the kinds called like `kind`.
inline uint32_t max_outputs(Kind kind) {
    const std::string_view name = kind_name(kind);
    uint32_t most = 0;
    for_each_kind([&]<class K>() {
        if (name == K::kName && outputs_of<K>() > most) most = outputs_of<K>();
    });
    return most;
}

// The kind called like `kind` with `outputs` estimates per row; false when
// there is none.
inline bool kind_with_outputs(Kind kind, uint32_t outputs, Kind& out) {
    const std::string_view name = kind_name(kind);
    bool found = false;
    for_each_kind([&]<class K>() {
        if (!found && name == K::kName && outputs_of<K>() == outputs) {
            out = kind_of<K>;
            found = true;
        }
    });
    return found;
}

}  // namespace orvanta::engine

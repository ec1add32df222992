// The forest kinds the engine knows, and the dispatch from a forest's Kind
// to its kind's struct. A kind is one struct with:
//   kName        the name callers pass ('kind' argument, Forest.kind)
//   kInputs      the per-row inputs it reads (kind.hpp), kY first
//   kOutputs     optional: a vector kind's estimates per row (then w holds
//                that many values per row and the kind has its own Solved,
//                solve_sums and vector moment in place of solve and moment)
//   kStatNames   the names of its leaf statistics, kStats of them (at most
//                kMaxLeafStats for a kind of one output)
//   Stat         the sufficient statistics of a set of rows: of_row, add, sub,
//                n (rows) and sn (their weight; n itself when unweighted)
//   Rule         the split rule on Stats: can_split, gain, baseline
//   store_leaf   a leaf's statistics from the Stat of its estimation rows
//   solve        the estimate and h from the forest average of leaf statistics
//   moment       one leaf's moment at the forest solution (little-bags variance)
// Adding a kind: its file in this folder, included here and entered in
// Registered (its code is its position there, so new kinds go last).
#pragma once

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

namespace orvanta::engine {

template <class... K>
struct KindList {
    static constexpr uint32_t size = sizeof...(K);
};

// Every kind, in the order of their codes: a forest's Kind (and the byte
// form's kind field) is the position of its kind here.
// The multi-arm kinds, one per arm count, are consecutive (multi_arm_kind),
// and so are the propensity kinds (propensity_kind).
using Registered =
    KindList<RegressionKind, CausalKind, ContinuousCausalKind, InstrumentalKind, MultiArmKind<1>, MultiArmKind<2>,
             MultiArmKind<3>, MultiArmKind<4>, MultiArmKind<5>, MultiArmKind<6>, MultiArmKind<7>, MultiArmKind<8>,
             MultiArmKind<9>, MultiArmKind<10>, MultiArmKind<11>, MultiArmKind<12>, MultiArmKind<13>, MultiArmKind<14>,
             MultiArmKind<15>, PropensityKind<1>, PropensityKind<2>, PropensityKind<3>, PropensityKind<4>,
             PropensityKind<5>, PropensityKind<6>, PropensityKind<7>, PropensityKind<8>, PropensityKind<9>,
             PropensityKind<10>, PropensityKind<11>, PropensityKind<12>, PropensityKind<13>, PropensityKind<14>,
             PropensityKind<15>>;

namespace detail {

template <class F, class First, class... Rest>
decltype(auto) dispatch(uint32_t code, F&& f, KindList<First, Rest...>) {
    if constexpr (sizeof...(Rest) == 0) {
        return f.template operator()<First>();
    } else {
        if (code == 0) return f.template operator()<First>();
        return dispatch(code - 1, f, KindList<Rest...>{});
    }
}

template <class K, class... All>
constexpr uint32_t index_of(KindList<All...>) {
    uint32_t i = 0, found = sizeof...(All);
    ((std::is_same_v<K, All> ? found = i : 0, ++i), ...);
    return found;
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

template <class... K>
constexpr bool fits(KindList<K...>) {
    return (((is_vector_kind<K>() || K::kStats <= kMaxLeafStats) && sizeof(K::kStatNames) / sizeof(const char*) == K::kStats &&
             declares_inputs_well<K>()) &&
            ...);
}

}  // namespace detail

template <class K>
constexpr Kind kind_of = static_cast<Kind>(detail::index_of<K>(Registered{}));

static_assert(kind_of<RegressionKind> == Kind::Regression && kind_of<CausalKind> == Kind::Causal &&
                  kind_of<ContinuousCausalKind> == Kind::CausalContinuous &&
                  kind_of<InstrumentalKind> == Kind::Instrumental,
              "the named Kind values are the kinds' positions in Registered");
static_assert(detail::fits(Registered{}), "a kind's statistics, their names or its inputs do not fit");
static_assert(static_cast<uint32_t>(kind_of<MultiArmKind<kMaxArms - 1>>) ==
                  static_cast<uint32_t>(kind_of<MultiArmKind<1>>) + kMaxArms - 2,
              "the multi-arm kinds are consecutive");

static_assert(static_cast<uint32_t>(kind_of<PropensityKind<kMaxArms - 1>>) ==
                  static_cast<uint32_t>(kind_of<PropensityKind<1>>) + kMaxArms - 2,
              "the propensity kinds are consecutive");

// The propensity kind of `contrasts` arms besides the reference, 1 to kMaxArms - 1.
inline Kind propensity_kind(uint32_t contrasts) {
    if (contrasts < 1 || contrasts >= kMaxArms) ORV_FAULT("a propensity kind of an unsupported arm count");
    return static_cast<Kind>(static_cast<uint32_t>(kind_of<PropensityKind<1>>) + contrasts - 1);
}

// The multi-arm kind of `contrasts` arms besides the reference, 1 to kMaxArms - 1.
inline Kind multi_arm_kind(uint32_t contrasts) {
    if (contrasts < 1 || contrasts >= kMaxArms) ORV_FAULT("a multi-arm kind of an unsupported arm count");
    return static_cast<Kind>(static_cast<uint32_t>(kind_of<MultiArmKind<1>>) + contrasts - 1);
}

inline bool is_registered(uint32_t code) { return code < Registered::size; }

// f.template operator()<K>() for the kind K of `kind`, which must be registered.
template <class F>
decltype(auto) with_kind(Kind kind, F&& f) {
    if (!is_registered(static_cast<uint32_t>(kind))) ORV_FAULT("a forest of an unregistered kind");
    return detail::dispatch(static_cast<uint32_t>(kind), f, Registered{});
}

// Calls f.template operator()<K>() for every registered kind, in code order.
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
    return with_kind(kind, []<class K>() { return std::vector<const char*>(std::begin(K::kStatNames), std::end(K::kStatNames)); });
}

// The inputs a kind declares, in its order (y first).
inline std::vector<InputUse> inputs_of(Kind kind) {
    return with_kind(kind, []<class K>() { return std::vector<InputUse>(std::begin(K::kInputs), std::end(K::kInputs)); });
}

// The kind called `name` (for multi_arm, the kind of one contrast); false
// when there is none.
inline bool kind_named(std::string_view name, Kind& out) {
    bool found = false;
    uint32_t code = 0;
    for_each_kind([&]<class K>() {
        if (!found && name == K::kName) {
            out = static_cast<Kind>(code);
            found = true;
        }
        ++code;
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
    uint32_t code = 0;
    for_each_kind([&]<class K>() {
        if (!found && name == K::kName && outputs_of<K>() == outputs) {
            out = static_cast<Kind>(code);
            found = true;
        }
        ++code;
    });
    return found;
}

}  // namespace orvanta::engine

"""MultiArmCausalForest: the effects of several treatment arms against a reference arm, on the engine's multi-arm kind."""
from __future__ import annotations

import math
import warnings
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from . import _scores, _weights
from ._forest import (
    CausalForest,
    TrainingRows,
    _Forest,
    _checked_copy,
    _engine,
    _oob_filled,
    _warn_nan_effects,
    check_arm_counts,
    check_outcome_trend,
    check_nuisance,
    check_training_X,
    engine_options,
    fit_nuisance,
    grow_nuisance,
    grow_propensities,
    nuisance_model,
    oob_outputs,
    outcome_trend,
    variance_plan,
    without_trend_before,
)
from ._progress import engine_progress, reports_progress
from ._results import ArmEffects, AverageEffect, BestLinearProjection, CalibrationTest, RankAverageEffect, Summary
from ._validation import (
    _describe,
    _frame_kind,
    check_1d,
    check_2d,
    check_bool,
    check_lengths,
    engine_seeds,
    outcome_power,
    outcome_scale,
    resolve_n_jobs,
    unscale,
)
from ._weights import check_groups, check_sample_weight, engine_rows, not_with

# The engine's multi-arm kind takes the reference and up to 15 other arms.
MAX_ARMS = 16


def _plain(label: Any) -> Any:
    """A NumPy scalar label as the Python value it holds, for messages and attributes."""
    return label.item() if isinstance(label, np.generic) else label


def _missing(label: Any) -> bool:
    if label is None or type(label).__name__ in ("NAType", "NaTType"):
        return True
    return isinstance(label, (float, np.floating)) and math.isnan(label)


def _categorical(T: Any) -> Any:
    """The pandas Categorical behind ``T`` (a Categorical, or a Series of categorical dtype), else None."""
    if _frame_kind(T) == "pandas" and hasattr(T, "cat") and str(getattr(T, "dtype", "")) == "category":
        return T.cat
    if type(T).__name__ == "Categorical" and hasattr(T, "codes") and hasattr(T, "categories"):
        return T
    return None


def check_arm_labels(T: Any, name: str = "T") -> Tuple[np.ndarray, np.ndarray]:
    """The arms present in ``T`` and each row's arm as an index into them.

    Labels of any sortable kind (integers, booleans, strings, finite reals) are
    sorted; the arms of a pandas categorical keep its category order. A missing
    label (None, NaN, pandas' NA) is refused, naming its row.
    """
    cat = _categorical(T)
    if cat is not None:
        codes = np.asarray(cat.codes, dtype=np.int64)
        if codes.ndim != 1:
            raise ValueError(f"{name} must be 1-D (one arm label per row), got shape {codes.shape}")
        bad = np.flatnonzero(codes < 0)
        if bad.size:
            raise ValueError(f"{name} holds a missing arm label at row {int(bad[0])}; give every row its arm")
        present = np.unique(codes)
        arms = np.asarray(cat.categories)[present]
        return arms, np.searchsorted(present, codes)
    kind = _frame_kind(T)
    try:
        raw = T.to_numpy() if kind is not None else np.asarray(T)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"{name} must hold arm labels: {exc}") from None
    if raw.ndim == 2 and raw.shape[1] == 1:
        raw = raw[:, 0]
    if raw.ndim != 1:
        raise ValueError(f"{name} must be 1-D (one arm label per row), got shape {raw.shape}")
    if raw.dtype.kind not in "biufUSOMm":
        raise ValueError(f"{name} must hold arm labels (integers, strings, booleans or a pandas categorical), "
                         f"not values of dtype {raw.dtype}")
    if raw.dtype.kind == "f":
        bad = np.flatnonzero(~np.isfinite(raw))
        if bad.size:
            raise ValueError(f"{name} contains {_describe(raw[bad[0]])} at row {int(bad[0])}; every row needs "
                             "an arm label")
    elif raw.dtype.kind in "Mm":
        bad = np.flatnonzero(np.isnat(raw))
        if bad.size:
            raise ValueError(f"{name} holds a missing arm label (NaT) at row {int(bad[0])}")
    elif raw.dtype.kind == "O":
        for row, label in enumerate(raw.tolist()):
            if _missing(label):
                raise ValueError(f"{name} holds a missing arm label ({label!r}) at row {row}; give every row "
                                 "its arm")
    try:
        arms, index = np.unique(raw, return_inverse=True)
    except TypeError:
        kinds = sorted({type(v).__name__ for v in raw.tolist()})
        raise ValueError(f"{name} holds labels of kinds that cannot be sorted together ({', '.join(kinds)}); "
                         "use labels of one kind") from None
    return arms, index.reshape(-1)


def check_propensities(value: Any, n: int, arms: Sequence[str]) -> Optional[np.ndarray]:
    """A caller's propensities P(T = arm | x), one column per arm, as a private checked array, or None."""
    if value is None:
        return None
    arr = np.array(check_2d(value, "t_hat")[0], dtype=np.float64, copy=True)
    k = len(arms)
    if arr.shape != (n, k):
        raise ValueError(f"t_hat has shape {arr.shape}; give one row per training row and one column per arm in "
                         f"arms_ order ({', '.join(arms)}): shape ({n}, {k})")
    outside = (arr <= 0.0) | (arr >= 1.0)
    if outside.any():
        row, col = (int(v[0]) for v in np.nonzero(outside))
        raise ValueError(f"t_hat must lie strictly between 0 and 1 (each arm's propensity); row {row} holds "
                         f"{float(arr[row, col])!r} for arm {arms[col]}")
    total = arr.sum(axis=1)
    off = np.flatnonzero(np.abs(total - 1.0) > 1e-6)
    if off.size:
        raise ValueError(f"each row of t_hat must sum to 1 (one probability per arm); row {int(off[0])} sums to "
                         f"{float(total[off[0]])!r}")
    return arr


def _find(arms: np.ndarray, label: Any) -> Optional[int]:
    """The index of ``label`` among ``arms``, or None when it is not one of them."""
    try:
        hash(label)
    except TypeError:
        return None
    for i, arm in enumerate(arms.tolist()):
        try:
            if bool(arm == label):
                return i
        except (TypeError, ValueError):
            continue
    return None


class MultiArmCausalForest(CausalForest):
    """Causal forest for the effects of several treatment arms against a reference arm.

    The multi-arm causal forest of the generalized random forests (Athey,
    Tibshirani and Wager 2019): one forest whose leaves solve the vector moment
    of all arms at once, tau(x) = Cov(W | x)^-1 Cov(W, y | x) for the vector W
    of residual indicators of the non-reference arms, and whose splits follow
    one joint rule on the arms' pseudo-outcomes. With ``orthogonalize=True``,
    y and each non-reference arm's indicator are first replaced by their
    residuals from out-of-bag predictions: a :class:`RegressionForest` for the
    outcome and one propensity forest for every arm's share, P(T = a | x), whose
    splits follow the regression criterion summed over the arms' indicators
    (with two arms, the binary :class:`CausalForest`'s propensity forest).

    Parameters
    ----------
    n_estimators : int, default=500
        Number of trees, a positive multiple of ``ci_group_size``. Each nuisance
        forest has max(50, n_estimators // 4) trees.
    reference : label or None, default=None
        The arm every effect is measured against: one of the labels of ``T``;
        None for the first of ``arms_``.
    min_samples_leaf, max_features, max_samples, honest, honesty_fraction, max_depth, \
ci_group_size, orthogonalize, random_state, n_jobs, outcome_trend
        As for :class:`CausalForest`; each child of a split needs
        ``min_samples_leaf`` rows of every arm, and at fit each arm must be
        large enough for that.
    verbose : bool or int, default=0
        As for :class:`CausalForest`; the stages are the ``"outcome model"``,
        the ``"treatment model"`` (with two arms named with the treated
        arm) and the ``"multi-arm causal forest"``, each with its out-of-bag
        pass.

    Attributes
    ----------
    arms_ : numpy.ndarray
        The arms present in ``T``, sorted (a pandas categorical's in its
        category order).
    reference_ : label
        The reference arm.
    n_features_in_, feature_names_in_, feature_importances_ :
        As for :class:`CausalForest`.
    y_hat_ : numpy.ndarray of float64, shape (n_rows,)
        The training rows' estimates of E[y | x], in the units of y.
    t_hat_ : numpy.ndarray of float64, shape (n_rows, n_arms)
        The training rows' propensities P(T = arm | x), one column per arm in
        ``arms_`` order: out of bag from each non-reference arm's nuisance
        forest (the arm's share of rows with ``orthogonalize=False``), or
        as given to ``fit``; the reference's column is one minus the others.

    Notes
    -----
    Effects come as one column per non-reference arm, in ``arms_`` order with
    the reference left out. :meth:`ate` averages the doubly robust scores of
    one arm against the reference (see :meth:`dr_scores`);
    :meth:`best_linear_projection`, :meth:`calibration_test`,
    :meth:`rank_average_treatment_effect` and the ``"effect_distribution"``
    and ``"effect_by_feature"`` charts take ``arm=`` (default: the first
    non-reference arm). :meth:`sensitivity`, :meth:`refute` and the
    ``"toc"``, ``"calibration"``, ``"placebo"`` and ``"sensitivity"`` charts
    are for a binary treatment and raise NotImplementedError here.

    Examples
    --------
    >>> import numpy as np, orvanta
    >>> rng = np.random.default_rng(0)
    >>> X = rng.uniform(size=(3000, 3)); T = rng.choice(["none", "email", "call"], size=3000)
    >>> y = X[:, 0] + (T == "email") * 1.0 + (T == "call") * 2.0 * X[:, 1] + rng.normal(size=3000)
    >>> est = orvanta.MultiArmCausalForest(n_estimators=100, reference="none", random_state=0).fit(X, T, y)
    >>> est.arms_.tolist(), est.effect(X[:4]).shape
    (['call', 'email', 'none'], (4, 2))
    """

    _kind = "multi_arm"
    _fitted_attributes = (*CausalForest._fitted_attributes, "arms_", "reference_")

    def __init__(
        self,
        n_estimators: int = 500,
        *,
        reference: Any = None,
        min_samples_leaf: int = 5,
        max_features: int | float | None = None,
        max_samples: float = 0.5,
        honest: bool = True,
        honesty_fraction: float = 0.5,
        max_depth: int | None = None,
        ci_group_size: int = 2,
        orthogonalize: bool = True,
        random_state: int | np.random.Generator | None = None,
        n_jobs: int | None = None,
        verbose: int = 0,
        outcome_trend: str | None = "linear",
    ) -> None:
        self._store_params(locals())

    def _check_params(self) -> None:
        _Forest._check_params(self)
        check_bool(self.orthogonalize, "orthogonalize")
        check_outcome_trend(self.outcome_trend)
        try:
            hash(self.reference)
        except TypeError:
            raise ValueError(f"reference must be None or one arm label of T, got {self.reference!r}") from None

    def __setstate__(self, state: Dict[str, Any]) -> None:
        _Forest.__setstate__(self, without_trend_before(state))

    def _stored_kind(self, state: Dict[str, Any]) -> str:
        return self._kind

    # ------------------------------------------------------------------ fit

    @reports_progress
    def fit(self, X: Any, T: Any, y: Any, *, sample_weight: Any = None,  # type: ignore[override]
            groups: Any = None, y_hat: Any = None, t_hat: Any = None) -> "MultiArmCausalForest":
        """Fit the nuisance forests (when orthogonalising) and the multi-arm forest.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_features)
            Covariates, as for :meth:`CausalForest.fit`.
        T : array-like of shape (n_rows,)
            Each row's arm: integers, strings, booleans or a pandas categorical
            (its categories that occur), with 2 to 16 arms present.
        y : array-like of shape (n_rows,)
            Outcome.
        sample_weight : array-like of shape (n_rows,), optional
            Non-negative row weights, not all zero, as for :meth:`CausalForest.fit`:
            :meth:`ate` is then the weighted average effect.
        groups : array-like of shape (n_rows,), optional
            Cluster labels, as for :meth:`CausalForest.fit`: trees draw whole
            clusters and the standard errors of the averages are cluster-robust.
        y_hat : array-like of shape (n_rows,), optional
            Your own estimates of E[y | x] for these rows, as for
            :meth:`CausalForest.fit`; the outcome's nuisance forest is then not grown.
        t_hat : array-like of shape (n_rows, n_arms), optional
            Your own propensities P(T = arm | x), one column per arm in
            ``arms_`` order (sorted labels, or a categorical's category order),
            each strictly inside (0, 1), each row summing to 1: the known
            assignment probabilities of a randomised design, or out-of-fold
            predictions. The propensity forests are then not grown.

        Returns
        -------
        self : MultiArmCausalForest

        Raises
        ------
        ValueError
            For parameters out of range, infinity in X (or NaN with
            ``missing="error"``), NaN or infinity in y, a missing
            label in ``T``, fewer than two or more than 16 arms, a ``reference``
            that is not an arm of ``T``, an arm with too few rows for the honest
            leaves, bad ``sample_weight`` or ``groups``, lengths that differ,
            a ``y_hat`` or ``t_hat`` of the wrong shape, not finite, or (``t_hat``)
            outside (0, 1) or with rows that do not sum to 1; the message names
            the argument.

        Warns
        -----
        UserWarning
            When some arm's propensity lies within 0.01 of 0 or 1 at some rows,
            or the forest has no effect estimate at some training rows.
        """
        self._check_params()
        arr, names = check_training_X(X, self.missing)
        arms, index = check_arm_labels(T, "T")
        yv = _checked_copy(check_1d, y, "y")
        check_lengths(arr.shape[0], T=index.shape[0], y=yv.shape[0])
        n, k = arr.shape[0], arms.shape[0]
        shown = [repr(_plain(a)) for a in arms]
        if k < 2:
            raise ValueError(f"T holds one arm only ({shown[0]} at every row); effects need at least two arms")
        if k > MAX_ARMS:
            raise ValueError(f"T holds {k} arms; MultiArmCausalForest takes 2 to {MAX_ARMS}")
        ref = 0 if self.reference is None else _find(arms, self.reference)
        if ref is None:
            raise ValueError(f"reference must be one of the arms of T ({', '.join(shown)}), got {self.reference!r}")
        weight = check_sample_weight(sample_weight, n)
        codes = check_groups(groups, n)
        m = check_nuisance(y_hat, "y_hat", n)
        e = check_propensities(t_hat, n, shown)
        # As CausalForest: a given y_hat takes part in choosing the outcome's scale.
        scale = outcome_power(yv) if m is None else outcome_power(yv, m)
        if scale != 1.0:
            yv = yv / scale
            m = None if m is None else m / scale
        params = self._current_params()
        options = engine_options(params, arr.shape[1])
        counts = np.bincount(index, minlength=k)
        check_arm_counts(n, [(f"arm {shown[j]}", int(counts[j])) for j in range(k)], options)
        others = [j for j in range(k) if j != ref]
        # Seeds 0 to 2 play the roles of the binary forest's (outcome, first propensity,
        # effect), so that two arms give the binary forest's trees; later arms follow.
        seeds = engine_seeds(self.random_state, k + 1)
        arm_seeds = [seeds[1], *seeds[3:]]
        n_threads = resolve_n_jobs(params["n_jobs"])
        rows = engine_rows(weight, codes)
        grow: Dict[str, Any] = dict(n_threads=n_threads, rows=rows, weight=weight)
        if m is None:
            y_hat, y_model = fit_nuisance(arr, names, yv, seeds[0], params, scale=scale, label="outcome model",
                                          trend=outcome_trend(params), **grow)
        else:
            y_hat, y_model = m, None
        taken = index[:, None] == np.asarray(others)[None, :]
        # The engine numbers the reference 0 and the other arms 1 to k - 1.
        engine_labels = np.zeros(n)
        for c, j in enumerate(others):
            engine_labels[index == j] = c + 1.0
        propensity: List[Tuple[np.ndarray, Any]] = []
        halves: List[np.ndarray] = []
        if e is not None:
            propensity = [(e[:, j], None) for j in others]
        elif params["orthogonalize"] and k > 2:
            # One forest learns every arm's share; its even and odd trees apart
            # cross-fit the averages' scores, as the binary forest's halves do.
            filled, pairs = grow_propensities(arr, engine_labels, arm_seeds[0], params, n_threads=n_threads,
                                              rows=rows, label="treatment model")
            propensity = [(filled[:, c], None) for c in range(k - 1)]
            halves = [pairs[:, c] for c in range(k - 1)]
        elif params["orthogonalize"]:
            # Two arms grow the binary forest's propensity forest (the same seed),
            # with its even and odd trees apart for cross-fitted averages.
            for c, j in enumerate(others):
                grown, oob, filled, pair = grow_nuisance(
                    arr, taken[:, c].astype(np.float64), arm_seeds[c], params, n_threads=n_threads, rows=rows,
                    label=f"treatment model (arm {shown[j]})", halves=True)
                propensity.append((filled, nuisance_model(arr, names, grown, oob, params)))
                halves.append(pair)
        else:
            propensity = [fit_nuisance(arr, names, taken[:, c].astype(np.float64), arm_seeds[c], params,
                                       label=f"treatment model (arm {shown[j]})", **grow)
                          for c, j in enumerate(others)]
        t_hat = np.column_stack([filled for filled, _ in propensity])
        t_hat_pair = np.stack(halves, axis=1) if halves else None
        forest, tau_oob = _engine().fit("multi_arm", arr, yv - y_hat, w=taken - t_hat, arm=engine_labels,
                                        seed=seeds[2], progress=engine_progress("multi-arm causal forest"),
                                        **oob_outputs(options, lazy=True), **options, **rows)
        tau, no_oob = _oob_filled(forest, tau_oob, arr, n_threads)
        self._assign(self._fitted_state(
            arr.shape[1], names, forest, params, arms_=arms, reference_=_plain(arms[ref]),
            _reference_index=ref, _y_model=y_model, _t_models=tuple(model for _, model in propensity if model is not None), _n_rows=n, _X=arr,
            _rows=TrainingRows(yv, index.astype(np.float64), y_hat, t_hat, tau, no_oob, t_hat_pair=t_hat_pair),
            _oob_variance_args=variance_plan(options, seeds[2]),
            _y_scale=scale,
            _sample_weight=weight, _groups=codes,
        ))
        _scores.warn_no_overlap(self._propensities(), stacklevel=3, arms=shown)
        _warn_nan_effects(tau, "training rows", stacklevel=3)
        return self

    # ------------------------------------------------------------------ arms

    def _others(self) -> List[int]:
        """The indices in ``arms_`` of the non-reference arms, in order: the effects' columns."""
        return [j for j in range(self.arms_.shape[0]) if j != self._reference_index]

    def _no_rows(self) -> np.ndarray:
        return np.empty((0, self.arms_.shape[0] - 1), dtype=np.float64)

    def _arm(self, arm: Any) -> int:
        """The index in ``arms_`` of a non-reference arm; None picks the first."""
        self._check_fitted()
        others = self._others()
        if arm is None:
            return others[0]
        j = _find(self.arms_, arm)
        if j is None or j == self._reference_index:
            allowed = ", ".join(repr(_plain(self.arms_[i])) for i in others)
            why = " (it is the reference)" if j is not None else ""
            raise ValueError(f"arm must be one of the arms besides the reference {self.reference_!r}: {allowed}; "
                             f"got {arm!r}{why}")
        return j

    def _label(self, j: int) -> str:
        return repr(_plain(self.arms_[j]))

    def _propensities(self) -> np.ndarray:
        """P(T = arm | x) of the training rows, one column per arm in ``arms_`` order."""
        t_hat = self._training_rows().t_hat
        e = np.empty((t_hat.shape[0], t_hat.shape[1] + 1))
        e[:, self._others()] = t_hat
        e[:, self._reference_index] = 1.0 - t_hat.sum(axis=1)
        return e

    def _propensity_roles(self) -> List[Tuple[np.ndarray, np.ndarray, float]]:
        """The (weighting, centring) propensities of every arm, ``arms_`` order, each pair with its share.

        As ``_scores._propensity_pairs`` for one arm: without the propensity
        forests' halves, the whole propensities in both roles; with them, the
        even trees' propensities weight and the odd trees' centre the arms'
        means, then the roles swap. The reference's half is one minus the other
        arms' halves, kept within [e / 2, (1 + e) / 2] of its whole propensity
        e as each arm's half is (``propensity_pair``).
        """
        e = self._propensities()
        pair = self._training_rows().t_hat_pair
        if pair is None:
            return [(e, e, 1.0)]
        ref = self._reference_index
        tables = []
        for h in (0, 1):
            table = np.empty_like(e)
            table[:, self._others()] = pair[:, :, h]
            table[:, ref] = np.clip(1.0 - pair[:, :, h].sum(axis=1), e[:, ref] / 2, (1.0 + e[:, ref]) / 2)
            tables.append(table)
        return [(tables[0], tables[1], 0.5), (tables[1], tables[0], 0.5)]

    def _rewards(self, columns: Sequence[int]) -> np.ndarray:
        r"""Doubly robust rewards of the arms in ``columns`` (indices in ``arms_``), in the engine's units.

        With the arms' conditional means :math:`\mu_r = m - \sum_a e_a\tau_a` for
        the reference and :math:`\mu_a = \mu_r + \tau_a` for the others (so
        that :math:`\sum_j e_j \mu_j = m`), the reward of arm j is
        :math:`\mu_j + 1\{T = j\}(Y - \mu_j)/e_j`, the augmented
        inverse-propensity estimate of the mean outcome under arm j. With the
        propensity forests' halves the means take one half and the weights the
        other, both orders averaged (see ``_propensity_roles``).
        """
        rows = self._training_rows()
        e = self._propensities()[:, columns]
        outside = ~((e > 0.0) & (e < 1.0))
        if outside.any():
            row, c = (int(v[0]) for v in np.nonzero(outside))
            raise ValueError(
                f"the doubly robust scores need every propensity strictly between 0 and 1; arm "
                f"{self._label(columns[c])} has {int(outside[:, c].sum())} of {e.shape[0]} outside (the first at "
                f"row {row}: {float(e[row, c])!r}), so that arm is never seen there and its effect is not "
                "identified. Drop those rows or fit on fewer covariates (leave out those that decide the arm)"
            )
        others = self._others()
        taken = rows.t[:, None] == np.asarray(columns, dtype=np.float64)[None, :]
        out = np.zeros((rows.y.shape[0], len(columns)))
        for weighting, centring, share in self._propensity_roles():
            mu_ref = rows.y_hat - np.sum(centring[:, others] * rows.tau, axis=1)
            mu = np.empty_like(out)
            for c, j in enumerate(columns):
                mu[:, c] = mu_ref if j == self._reference_index else mu_ref + rows.tau[:, others.index(j)]
            out += share * (mu + taken * (rows.y[:, None] - mu) / weighting[:, columns])
        return out

    def dr_scores(self) -> np.ndarray:
        r"""Doubly robust rewards of every arm for the training rows.

        Column j estimates row i's mean outcome under arm ``arms_[j]``:
        :math:`\hat\mu_j(x_i) + 1\{T_i = j\}(Y_i - \hat\mu_j(x_i))/\hat e_j(x_i)`,
        with the propensities ``t_hat_`` and the arms' means
        :math:`\hat\mu_j` built from the out-of-bag estimate of E[y | x]
        (``y_hat_``) and the out-of-bag effects (:meth:`effect_oob`, the whole
        forest's for rows that no tree left out): :math:`\hat\mu_r = \hat m -
        \sum_a \hat e_a \hat\tau_a` for the reference, :math:`\hat\mu_a =
        \hat\mu_r + \hat\tau_a` for the others. The difference of two columns
        is the augmented inverse-propensity score of one arm against the
        other, so ``(R[:, j] - R[:, ref]).mean()`` is ``ate(arms_[j]).estimate``
        (with ``sample_weight``, the weighted mean is). These are the rewards
        a policy learner maximises: the mean over rows of the column each row
        is assigned estimates the value of that assignment.

        Returns
        -------
        numpy.ndarray of float64, shape (n_rows, n_arms)
            One column per arm in ``arms_`` order, in the units of y.

        Raises
        ------
        ValueError
            When some arm's propensity is 0 or 1 at some row (its reward is
            not identified there), or the arms do not overlap.
        """
        self._check_fitted()
        e = self._propensities()
        for j in range(e.shape[1]):
            _scores._check_overlap(e[:, j], f"reward of arm {self._label(j)}",
                                   "compare the arms with ate(arm, target='overlap')")
        return unscale(self._rewards(range(e.shape[1])), outcome_scale(self), "doubly robust reward")

    # ------------------------------------------------------------------ per-arm hooks of the shared methods

    def _arm_scores(self, arm: Any = None) -> np.ndarray:
        j = self._arm(arm) if arm is None else arm
        rewards = self._rewards([j, self._reference_index])
        return rewards[:, 0] - rewards[:, 1]

    def _arm_column(self, values: np.ndarray, arm: Any = None) -> np.ndarray:
        j = self._arm(arm) if arm is None else arm
        return values[:, self._others().index(j)]

    def _arm_ate(self, arm: Any, target: str) -> AverageEffect:
        return self.ate(self.arms_[arm], target)

    # ------------------------------------------------------------------ per-row

    def effect(self, X: Any) -> np.ndarray:
        """Conditional average effect of each non-reference arm against the reference, for each row.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_features_in_)

        Returns
        -------
        numpy.ndarray of float64, shape (n_rows, n_arms - 1)
            One column per arm besides the reference, in ``arms_`` order.

        Warns
        -----
        UserWarning
            When the forest has no estimate (NaN) at some rows.
        """
        tau = self._predict_rows(X)
        _warn_nan_effects(tau, "rows", stacklevel=3)
        return tau

    def effect_stderr(self, X: Any = None) -> np.ndarray:
        """Standard error of each arm's effect at each row (little bags, as :meth:`CausalForest.effect_stderr`).

        With ``X`` omitted, the training rows' standard errors out of bag, those of :meth:`effect_oob`.

        Returns
        -------
        numpy.ndarray of float64, shape (n_rows, n_arms - 1)
        """
        return super().effect_stderr(X)

    def effect_interval(self, X: Any = None, alpha: float = 0.05) -> tuple[np.ndarray, np.ndarray]:
        """Normal ``1 - alpha`` confidence interval of each arm's effect at each row.

        With ``X`` omitted, the training rows' intervals out of bag, about :meth:`effect_oob`.

        Returns
        -------
        (lower, upper) : tuple of numpy.ndarray of shape (n_rows, n_arms - 1)
        """
        return super().effect_interval(X, alpha)

    def effect_oob(self) -> np.ndarray:
        """Out-of-bag effects for the training rows.

        Returns
        -------
        numpy.ndarray of float64, shape (n_rows, n_arms - 1)
            NaN for a row that every tree drew.
        """
        return super().effect_oob()

    @property
    def t_hat_(self) -> np.ndarray:
        """The training rows' propensities, shape (n_rows, n_arms), columns in ``arms_`` order."""
        return self._propensities()

    # ------------------------------------------------------------------ averages

    def ate(self, arm: Any, target: str = "all") -> AverageEffect:  # type: ignore[override]
        """Doubly robust average effect of ``arm`` against the reference arm, with its standard error.

        Parameters
        ----------
        arm : label
            One of ``arms_`` other than ``reference_``.
        target : {"all", "treated", "control", "overlap"}
            ``"all"``: the mean of the arm's doubly robust scores (the
            difference of its and the reference's columns of
            :meth:`dr_scores`) over every row. The others compare the two
            arms on the rows that took one of them, as a binary
            :class:`CausalForest` would with ``t_hat`` the share of the arm
            among the two, e_a / (e_a + e_ref): ``"treated"`` averages over
            the rows that took ``arm``, ``"control"`` over those that took the
            reference, ``"overlap"`` weights those rows by the overlap of the
            two arms. Row weights and clusters enter as for
            :meth:`CausalForest.ate`.

        Returns
        -------
        AverageEffect

        Raises
        ------
        ValueError
            For an ``arm`` that is not a non-reference arm (the message lists
            them), an unknown ``target``, or when the data cannot identify the
            average (propensities at 0 or 1, arms that do not overlap).

        Warns
        -----
        UserWarning
            When the arm's or the reference's propensity comes within 0.05 of 0
            at some rows (target ``"all"``).
        """
        j = self._arm(arm)
        if target not in _scores.TARGETS:
            raise ValueError(f"target must be one of {', '.join(map(repr, _scores.TARGETS))}; got {target!r}")
        ref = self._reference_index
        weight, codes = self._row_design()
        e = self._propensities()
        if target == "all":
            for c in (j, ref):
                _scores._check_overlap(e[:, c], f"average effect of arm {self._label(j)}",
                                       "compare the two arms with target='overlap'")
            scores = self._arm_scores(j)
            _scores.warn_extremes(int(np.count_nonzero(np.minimum(e[:, j], e[:, ref]) < _scores.EXTREME_PROPENSITY)),
                                  scores.shape[0], stacklevel=3)
            estimate, stderr = _weights.ratio_estimate(scores, np.ones_like(scores), weight, codes)
            res = {"target": target, "estimate": estimate, "stderr": stderr, "n": int(scores.shape[0]),
                   "n_trimmed": 0}
        else:
            res = self._pair_average(j, target, e, weight, codes)
        return AverageEffect(**self._in_outcome_units(res, "average effect", "estimate", "stderr"))

    def _pair_average(self, j: int, target: str, e: np.ndarray, weight: Any, codes: Any) -> Dict[str, Any]:
        """The binary average effect for ``target`` on the rows that took arm j or the reference."""
        rows = self._training_rows()
        ref = self._reference_index
        pair = (rows.t == j) | (rows.t == ref)
        both = e[pair, j] + e[pair, ref]
        if not np.all(both > 0.0):
            raise ValueError(f"the {target!r} average effect of arm {self._label(j)} is not identified: at some "
                             "rows that took one of the two arms, both arms have a propensity of 0")
        share = e[pair, j] / both
        tau = self._arm_column(rows.tau, j)[pair]
        mu_ref = (rows.y_hat - np.sum(rows.t_hat * rows.tau, axis=1))[pair]
        # The halves of the two arms' shares cross-fit the binary scores; with two arms
        # this is the binary forest's own estimate. With more, the pair's outcome mean
        # keeps the other arms' whole propensities.
        roles = self._propensity_roles()
        share_pair = None if len(roles) == 1 else np.column_stack(
            [w[pair, j] / (w[pair, j] + w[pair, ref]) for w, _, _ in roles])
        return _weights.average_effect(
            rows.y[pair], (rows.t[pair] == j).astype(np.float64), mu_ref + share * tau, share, tau, target, None,
            None if weight is None else weight[pair], None if codes is None else codes[pair], share_pair)

    def best_linear_projection(self, A: Any = None, *, arm: Any = None) -> BestLinearProjection:
        """Best linear projection of one arm's effect on the columns of ``A``.

        As :meth:`CausalForest.best_linear_projection`, on the doubly robust
        scores of ``arm`` against the reference (default: the first
        non-reference arm).
        """
        return self._projection(A, self._arm(arm))

    def calibration_test(self, *, arm: Any = None) -> CalibrationTest:  # type: ignore[override]
        """Calibration test of one arm's effects, as :meth:`CausalForest.calibration_test`.

        ``arm`` defaults to the first non-reference arm.
        """
        return self._calibration(self._arm(arm))

    def rank_average_treatment_effect(self, priorities: Any, target: str = "AUTOC", *,  # type: ignore[override]
                                      arm: Any = None, n_bootstrap: int = 200,
                                      random_state: Any = None) -> RankAverageEffect:
        """How well ``priorities`` rank the training rows by the effect of ``arm``.

        As :meth:`CausalForest.rank_average_treatment_effect`, on the doubly
        robust scores of ``arm`` against the reference (default: the first
        non-reference arm).
        """
        return self._rate(priorities, target, n_bootstrap, random_state, self._arm(arm))

    def sensitivity(self, *args: Any, **kwargs: Any) -> Any:  # type: ignore[override]
        """Not available for several arms.

        Raises
        ------
        NotImplementedError
            Always: the bounds are derived for the weights of a binary treatment.
        """
        raise NotImplementedError("sensitivity() bounds the effect of a binary treatment; MultiArmCausalForest "
                                  "does not support it yet")

    def refute(self, *args: Any, **kwargs: Any) -> Any:  # type: ignore[override]
        """Not available for several arms.

        Raises
        ------
        NotImplementedError
            Always: the refutations refit a binary causal forest.
        """
        raise NotImplementedError("refute() is not available for MultiArmCausalForest yet")

    def summary(self) -> Summary:  # type: ignore[override]
        """The average effect of each arm against the reference, in one table.

        An arm whose average the data cannot identify is left out, and
        ``notes`` says why.
        """
        self._check_fitted()
        effects, labels, notes = [], [], []
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", UserWarning)
            for j in self._others():
                try:
                    effects.append(self.ate(self.arms_[j]))
                    labels.append(str(_plain(self.arms_[j])))
                except ValueError as exc:
                    notes.append(f"average effect of arm {self._label(j)}: {exc}")
        sections = (ArmEffects(str(self.reference_), tuple(labels), tuple(effects)),) if effects else ()
        title = (f"{type(self).__name__} on {self._training_rows().y.shape[0]} rows, "
                 f"{self.arms_.shape[0]} arms against {self.reference_!r}")
        if caught:
            title += f" (warning: {caught[0].message})"
        return Summary(title=title, sections=sections, notes=tuple(notes))

    # ------------------------------------------------------------------ charts

    def plot(self, kind: str, X: Any = None, **options: Any) -> Any:
        """Draw one chart of the fitted forest, for one arm against the reference.

        As :meth:`CausalForest.plot` for the kinds ``"effect_distribution"``
        and ``"effect_by_feature"``, which take ``arm=`` (default: the first
        non-reference arm), and ``"importance"``.

        Raises
        ------
        NotImplementedError
            For the kinds ``"toc"``, ``"calibration"``, ``"placebo"`` and
            ``"sensitivity"``.
        """
        if kind in ("toc", "calibration", "placebo", "sensitivity"):
            raise NotImplementedError(
                f"plot({kind!r}) is not available for MultiArmCausalForest; it draws 'effect_distribution', "
                "'effect_by_feature', 'targeting' (each with arm=) and 'importance'")
        return super().plot(kind, X, **options)

    def _chart_title(self, title: Optional[str], what: str, j: int) -> str:
        return title if title is not None else f"{what}: arm {_plain(self.arms_[j])} against {self.reference_}"

    def _plot_effect_distribution(self, X: Any = None, arm: Any = None, bins: int = 30,  # type: ignore[override]
                                  target: str = "all", alpha: float = 0.05, title: Optional[str] = None,
                                  unit: Optional[str] = None) -> Any:
        j = self._arm(arm)
        return self._effect_distribution(X, j, bins, target, alpha,
                                         self._chart_title(title, "Distribution of estimated effects", j), unit)

    def _plot_effect_by_feature(self, X: Any = None, arm: Any = None, feature: Any = None,  # type: ignore[override]
                                bins: int = 10, alpha: float = 0.05, title: Optional[str] = None,
                                unit: Optional[str] = None) -> Any:
        j = self._arm(arm)
        return self._effect_by_feature(X, j, feature, bins, alpha,
                                       self._chart_title(title, "Average effect by feature", j), unit)

    def _plot_targeting(self, X: Any = None, arm: Any = None, priorities: Any = None,  # type: ignore[override]
                        cost: float = 0.0, fractions: Any = None, alpha: float = 0.05, title: Optional[str] = None,
                        unit: Optional[str] = None) -> Any:
        from .policy import targeting_curve

        not_with(self, "plot('targeting')")
        j = self._arm(arm)
        if priorities is None:
            priorities = self._arm_column(self._training_rows().tau, j)
        # Giving arm j rather than the reference: the per-row gain is the difference of their rewards.
        gains = unscale(self._arm_scores(j), outcome_scale(self), "doubly robust reward")
        curve = targeting_curve(priorities, gains, cost=cost, fractions=fractions)
        return curve.plot(alpha=alpha, unit=unit,
                          title=self._chart_title(title, "Gain from treating the highest priorities", j))

    # ------------------------------------------------------------------ persistence

    def _restore_rows(self, state: Dict[str, Any], version: int) -> None:
        arms = state.get("arms_")
        if not (isinstance(arms, np.ndarray) and arms.ndim == 1 and 2 <= arms.shape[0] <= MAX_ARMS):
            raise ValueError(f"the arms are not an array of 2 to {MAX_ARMS} labels")
        ref = state.get("_reference_index")
        if not (isinstance(ref, int) and 0 <= ref < arms.shape[0]):
            raise ValueError("the reference arm is not one of the arms")
        forest = state.get("_forest")
        if forest is not None and forest.n_outputs != arms.shape[0] - 1:
            raise ValueError(f"the stored trees estimate {forest.n_outputs} effects, expected "
                             f"{arms.shape[0] - 1} for {arms.shape[0]} arms")
        rows = state.get("_rows")
        if isinstance(rows, dict):
            state["_rows"] = TrainingRows.from_state(rows, state.get("_n_rows"), outputs=arms.shape[0] - 1)
        elif rows is not None:
            raise ValueError("the training rows are not a dict")

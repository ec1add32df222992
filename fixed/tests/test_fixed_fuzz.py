"""Random inputs to every entry point: documented exceptions only, inputs untouched,
and every accepted view read exactly like a contiguous copy."""

import sys

import numpy as np
from fixed_support import make_data
from hypothesis import given
from hypothesis import strategies as st

import _orvanta

ALLOWED = (TypeError, ValueError, OverflowError, UnicodeEncodeError, MemoryError)
VALUES = [0.0, 1.0, 0.5, -1.0, 2.0, 1e-17, np.nan, np.inf, -np.inf, 3.25, -0.0]
DTYPES = ["<f8", ">f8", "<f4", "<i8", "|b1", "O", "<U3", "<c16"]
VIEWS = ["c", "fortran", "reversed", "stepped", "broadcast", "misaligned", "readonly", "field"]

FX, FT, FY = make_data(120, 3)
FOREST = _orvanta.create_model(FX, FT, FY, feature_names=["a", "b", "c"])
LINEAR = _orvanta.create_model(FX, FT, FY, "linear")


@st.composite
def arrays(draw):
    ndim = draw(st.sampled_from([0, 1, 1, 2, 2, 2, 3]))
    shape = tuple(draw(st.integers(0, 7)) for _ in range(ndim))
    size = int(np.prod(shape)) if shape else 1
    base = np.array(draw(st.lists(st.sampled_from(VALUES), min_size=size, max_size=size)), dtype=np.float64).reshape(
        shape
    )
    dtype = draw(st.sampled_from(DTYPES + ["<f8"] * 6))
    with np.errstate(all="ignore"):
        a = base.astype(dtype) if dtype not in ("O", "<U3") else base.astype(dtype)
    view = draw(st.sampled_from(VIEWS))
    if a.ndim == 0 or view == "c":
        return a
    if view == "fortran":
        return np.asfortranarray(a)
    if view == "reversed":
        return a[::-1]
    if view == "stepped":
        return np.repeat(a, 3, axis=0)[::3]
    if view == "broadcast":
        return np.broadcast_to(a[:1], a.shape) if a.shape[0] else a
    if view == "readonly":
        a = a.copy()
        a.flags.writeable = False
        return a
    if view == "field" and a.dtype == np.float64:
        rec = np.zeros(a.shape, dtype=[("pad", "u1"), ("v", a.dtype)])
        rec["v"] = a
        return rec["v"]
    if view == "misaligned" and a.dtype.kind == "f":
        raw = np.zeros(a.nbytes + 1, dtype=np.uint8)[1:].view(a.dtype).reshape(a.shape)
        raw[...] = a
        return raw
    return a


texts = st.one_of(
    st.sampled_from(["forest", "linear", "graph", "effect_dist", "importance", "", "Forest"]),
    st.text(max_size=6),
    st.integers(),
    st.none(),
    st.binary(max_size=3),
)
names = st.one_of(
    st.none(),
    st.lists(st.text(max_size=5), max_size=5),
    st.text(max_size=3),
    st.lists(st.one_of(st.text(max_size=3), st.integers()), max_size=3),
    st.tuples(st.text(max_size=3)),
    st.sets(st.text(max_size=2), max_size=2),
)
folds = st.one_of(st.integers(-3, 2**65), st.booleans(), st.floats(allow_nan=True), st.text(max_size=2))
flags = st.one_of(st.booleans(), st.integers(0, 1), st.none())


def snapshot(objs):
    out = []
    for o in objs:
        if isinstance(o, np.ndarray):
            out.append(
                (
                    o.tobytes() if o.dtype.kind != "O" else tuple(o.ravel().tolist()),
                    o.flags.writeable,
                    o.shape,
                    o.strides,
                    o.dtype.str,
                )
            )
            out.append(sys.getrefcount(o))  # shared small objects have no stable count
    return out


def call(fn, *args, **kwargs):
    try:
        return fn(*args, **kwargs)
    except ALLOWED:
        return None


def contiguous(a):
    return np.ascontiguousarray(a) if isinstance(a, np.ndarray) and a.dtype == np.float64 else a


@given(arrays(), arrays(), arrays(), texts, names)
def test_create_model(X, t, y, method, feature_names):
    before = snapshot([X, t, y])
    kwargs = {} if method is None else {"method": method}
    m = call(_orvanta.create_model, X, t, y, feature_names=feature_names, **kwargs)
    if m is not None and method == "linear":
        ref = _orvanta.create_model(contiguous(X), contiguous(t), contiguous(y), "linear")
        a = m.estimate_effects(np.zeros((1, 1))).mean_effect
        b = ref.estimate_effects(np.zeros((1, 1))).mean_effect
        assert a == b or (np.isnan(a) and np.isnan(b))
        # The reference model holds the arrays it was given, which are the inputs
        # themselves when they were contiguous already.
        del ref
    del m
    assert snapshot([X, t, y]) == before


@given(arrays())
def test_estimate_effects(x):
    before = snapshot([x])
    for model in (FOREST, LINEAR):
        r = call(model.estimate_effects, x)
        if r is not None:
            want = model.estimate_effects(np.ascontiguousarray(x)).predictions
            np.testing.assert_array_equal(r.predictions, want)
            assert r.summary() == repr(r)
    assert snapshot([x]) == before


@given(folds, flags)
def test_validate(n_folds, flag):
    for model in (FOREST, LINEAR):
        v = call(model.validate, n_folds, flag)
        if v is not None:
            assert isinstance(v.message, str) and v.is_robust in (True, False)


@given(texts, st.sampled_from(["to_visual_tag", "to_html", "to_dict", "plot_model"]))
def test_rendering(plot_type, method):
    r = FOREST.estimate_effects(FX)
    for obj in (FOREST, r, LINEAR):
        if method == "plot_model":
            out = call(_orvanta.plot_model, obj, plot_type)
        elif method == "to_dict" and obj is not r:
            continue
        else:
            out = call(getattr(obj, method), plot_type)
        assert out is None or isinstance(out, (str, dict))

"""Settings for every run of the orvanta package's tests."""

import hypothesis_profiles  # noqa: F401  (loads the Hypothesis profile)

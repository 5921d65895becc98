"""What the hostile-hook tests share."""

import warnings


def quietly_set(array, name, value):
    """A hook's assignment to an array's shape or dtype, which numpy 2.5 deprecates but still
    carries out."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        setattr(array, name, value)

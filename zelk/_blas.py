"""The BLAS behind a batch's scan: scipy-openblas32's library, loaded on first use.

The engine never links a BLAS: this module loads the library with ctypes, sets its own thread count
to one (a batch spreads its blocks over ``workers`` itself; NumPy and SciPy each carry their own
copy, which this leaves alone) and hands the engine the addresses of its two matrix products. Where
the library cannot be loaded, or ``ZELK_NO_BLAS`` is set in the environment, batches scan without a
product, with the same answers.
"""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Any

from zelk import _engine

_lock = threading.Lock()
_library: Any = None
_tried = False


def _load() -> Any:
    try:
        import scipy_openblas32  # type: ignore[import-untyped]
    except ImportError:
        return None
    folder = scipy_openblas32.get_lib_dir()
    stem = "lib" + scipy_openblas32.get_library()
    names = [name for name in sorted(os.listdir(folder))
             if name.startswith(stem) and name.endswith((".so", ".dylib", ".dll"))]
    if not names:
        return None
    try:
        return ctypes.CDLL(os.path.join(folder, names[0]))
    except OSError:
        return None


def _address(function: Any) -> int:
    return ctypes.cast(function, ctypes.c_void_p).value or 0


def _use(library: Any) -> None:
    _engine.use_blas(_address(library.scipy_cblas_sgemm), _address(library.scipy_cblas_dgemm))


def ensure() -> None:
    """Hands the engine the library's products, once per process; a no-op after the first call."""
    global _library, _tried
    if _tried:
        return
    with _lock:
        if _tried:
            return
        library = None if os.environ.get("ZELK_NO_BLAS") else _load()
        if library is not None:
            try:
                library.scipy_openblas_set_num_threads(ctypes.c_int(1))
                _use(library)
                _library = library
            except AttributeError:
                _engine.use_blas(0, 0)
        _tried = True


def switch(on: bool) -> None:
    """Uses the products (once loaded) or not; for the tests, which compare the two ways."""
    ensure()
    if on and _library is not None:
        _use(_library)
    else:
        _engine.use_blas(0, 0)


def available() -> bool:
    """Whether the library was loaded."""
    ensure()
    return _library is not None

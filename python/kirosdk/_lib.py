"""Finding and loading the library."""
import ctypes
import os
import sys

from . import _api

ENV_LIBRARY = "KIROSDK_LIBRARY"

if sys.platform == "win32":
    _NAMES = ["KiroSDK.dll"]
else:
    _NAMES = ["libKiroSDK.so.1", "libKiroSDK.so"]


def candidates():
    """Where the library is looked for, in order.

    KIROSDK_LIBRARY (a file) wins; then the library of the install tree the
    package lies in (PREFIX/lib/python3/dist-packages/kirosdk beside
    PREFIX/lib, Windows PREFIX/bin); then the system's own search."""
    found = []
    env = os.environ.get(ENV_LIBRARY)
    if env:
        found.append(env)
    here = os.path.dirname(os.path.abspath(__file__))
    for up in (3, 4):
        prefix = os.path.normpath(os.path.join(here, *([os.pardir] * up)))
        for sub in ("lib", "bin", os.path.join("lib", "x86_64-linux-gnu")):
            for name in _NAMES:
                path = os.path.join(prefix, sub, name)
                if os.path.isfile(path):
                    found.append(path)
    found.extend(_NAMES)
    return found


class _Loaded:
    lib = None
    path = None
    missing = ()


def library():
    """The loaded library with every prototype bound; loads it on first use."""
    if _Loaded.lib is None:
        errors = []
        for cand in candidates():
            try:
                lib = ctypes.CDLL(cand)
            except OSError as exc:
                errors.append(f"{cand}: {exc}")
                continue
            _Loaded.missing = tuple(_api.bind(lib))
            _Loaded.lib, _Loaded.path = lib, cand
            break
        else:
            raise OSError("KiroSDK library not found (set %s to its path); tried: %s"
                          % (ENV_LIBRARY, "; ".join(errors)))
    return _Loaded.lib


def has(name):
    """True when the loaded library exports the optional function name."""
    library()
    return name not in _Loaded.missing

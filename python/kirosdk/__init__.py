"""KiroSDK from Python: find and drive the cameras the KiroSDK library serves.

    import kirosdk
    with kirosdk.DeviceList() as cams:
        for cam in cams:
            print(cam.index, cam.path, "%04X:%04X" % cam.vid_pid)

The package loads the library with ctypes (KIROSDK_LIBRARY names it, else
the install tree's, else the system's). Failures raise KiroError.
"""
from .core import *  # noqa: F401,F403
from .core import EXPORTS, Camera, DeviceChangeListener, DeviceList, lib  # noqa: F401
from .errors import Cancelled, ImageError, KiroError, MfiError, StatusError  # noqa: F401

__version__ = "1.0.0.1"

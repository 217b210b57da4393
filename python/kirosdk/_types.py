"""The C types of the library's interface, as ctypes sees them.

BOOL, BYTE, WORD, DWORD and LONG keep their Windows sizes on every system.
WCHAR is the platform's wchar_t (UTF-16 on Windows, UTF-32 on Linux), which
is what ctypes' c_wchar is, so wide texts pass as Python strings.
"""
from ctypes import (CFUNCTYPE, POINTER, Structure, c_int, c_int32, c_uint8, c_uint16, c_uint32, c_void_p,
                    c_wchar)

BOOL = c_int32
BYTE = c_uint8
WORD = c_uint16
DWORD = c_uint32
LONG = c_int32
INT = c_int
HANDLE = c_void_p

P_BYTE = POINTER(BYTE)
P_WORD = POINTER(WORD)
P_DWORD = POINTER(DWORD)

# The library is 64-bit only, where Windows too has one calling convention.
_CALLBACK_TYPE = CFUNCTYPE


class KiroWString(Structure):
    """A caller-owned wide string the library may edit in place."""
    _fields_ = [("pszText", POINTER(c_wchar)), ("cchCapacity", DWORD)]


P_WSTRING = POINTER(KiroWString)


class PropValue(Structure):
    _fields_ = [("lValue", LONG), ("lFlags", LONG)]


class H264RateCtrl(Structure):
    _fields_ = [("wLayer", WORD), ("bMode", BYTE), ("bReserved", BYTE)]


class H264BitRate(Structure):
    _fields_ = [("wLayer", WORD), ("wUnused", WORD), ("dwPeakBitRate", DWORD), ("dwAverageBitRate", DWORD)]


class H264QpSteps(Structure):
    _fields_ = [("wLayer", WORD), ("bFrameType", BYTE), ("bMinQp", BYTE), ("bMaxQp", BYTE), ("bReserved", BYTE)]


class H264PictureType(Structure):
    _fields_ = [("wLayer", WORD), ("wPictureType", WORD)]


class H264ResetRec(Structure):
    _fields_ = [("wLayer", WORD)]


DEVPATH_CHARS = 512


class DeviceChange(Structure):
    _fields_ = [("dwSize", DWORD), ("dwEvent", DWORD), ("szDevPath", c_wchar * DEVPATH_CHARS)]


XU_CALLBACK = _CALLBACK_TYPE(None, BYTE)
PROGRESS = _CALLBACK_TYPE(BOOL, DWORD, DWORD, DWORD, c_void_p)
DEVICE_CHANGE_CALLBACK = _CALLBACK_TYPE(None, POINTER(DeviceChange), c_void_p)

"""Typed wrappers of the library's exports.

Every export has one wrapper: a method of Camera for the exports that
address a camera, a function of this module for the others. A wrapper
raises KiroError (or one of its kinds) where the export reports failure and
returns the export's outputs as Python values.
"""
import os
import sys
import threading
from collections import namedtuple
from ctypes import (POINTER, byref, c_ubyte, c_void_p, c_wchar, cast, create_string_buffer,
                    create_unicode_buffer)

from . import _lib
from ._types import (BOOL, BYTE, DWORD, PROGRESS, WORD, XU_CALLBACK, DEVICE_CHANGE_CALLBACK, H264BitRate,
                     H264PictureType, H264QpSteps, H264RateCtrl, H264ResetRec, KiroWString, PropValue)
from .errors import Cancelled, ImageError, KiroError, MfiError

IMAGE_SIZE = 65536
PATH_CHARS = 1024  # device paths are far shorter; the library writes the path and its zero

PHASE_ERASE, PHASE_WRITE, PHASE_VERIFY = 1, 2, 3
PHASE_NAMES = {PHASE_ERASE: "erase", PHASE_WRITE: "write", PHASE_VERIFY: "verify"}

DEVICE_ARRIVAL, DEVICE_REMOVAL = 0x8000, 0x8004

# Driver kinds of TIVEX_ExGetDriverKind.
DRIVER_KINDS = {0: "unknown", 1: "uvc", 2: "no-topology", 3: "avstream", 4: "winusb", 5: "bio", 6: "virtual"}

# Steps of TIVEX_ExStepReachable, and the outcomes of TIVEX_ExDetachKernelDriver.
STEP_INFO, STEP_ROM, STEP_RESET = 1, 2, 3
DETACH_RESULTS = {0: "done", 1: "not-needed", 2: "in-use", 3: "denied", 4: "failed", 5: "unsupported"}
DETACH_FORCE = 0x1
Detached = namedtuple("Detached", "result pid")

# Address-space codes of TIVEX_DwAddrRead / TIVEX_DwAddrWrite.
SPACE_EXT_ROM, SPACE_REG, SPACE_SENSOR, SPACE_MCU, SPACE_INT_ROM = 3, 6, 7, 8, 9
MCU_CODE_OPTION = 0x40

BackendInfo = namedtuple("BackendInfo", "family signature part_no")
ModuleInfo = namedtuple("ModuleInfo", "ext_sensor_ap_id ext_fw_ver setfile_ver")
HwVerAll = namedtuple("HwVerAll", "hw_ver fpga_ver_valid")
Range = namedtuple("Range", "available minimum maximum stepping default flags")
Value = namedtuple("Value", "value flags")
DeviceChange = namedtuple("DeviceChange", "event path")


def lib():
    """The loaded library (ctypes), for calls this module does not wrap."""
    return _lib.library()


def _call(name, *args, index=None):
    if not getattr(lib(), name)(*args):
        raise KiroError(name, index)


def _bytes_in(data):
    data = bytes(data)
    return (c_ubyte * max(len(data), 1)).from_buffer_copy(data or b"\0"), len(data)


def _out(n):
    return (c_ubyte * max(n, 1))()


def _narrow(path):
    return os.fsencode(path) if path is not None else None


def _wide(path):
    return os.fsdecode(path) if isinstance(path, bytes) else str(path)


# ---- Library-wide exports -------------------------------------------------

def enum_devs():
    """TIVEX_EnumDevs: builds the device list; False when it timed out
    waiting for a camera (the list then holds the cameras that answered)."""
    return bool(lib().TIVEX_EnumDevs())


def free_devs():
    """TIVEX_FreeDevs: releases the list; False when it was empty."""
    return bool(lib().TIVEX_FreeDevs())


def dev_count():
    """TIVEX_GetDevCount."""
    count = BYTE(0)
    lib().TIVEX_GetDevCount(byref(count))
    return count.value


def devs_del_by_path(path):
    """TIVEX_DevsDelByPath: the library upper-cases the caller's string in
    place; the edited text is returned."""
    buf = create_unicode_buffer(_wide(path), max(len(path) + 1, 1))
    rec = KiroWString(cast(buf, POINTER(c_wchar)), len(buf))
    _call("TIVEX_DevsDelByPath", byref(rec))
    return buf.value


def devs_del_by_path2(path):
    """TIVEX_DevsDelByPath2."""
    _call("TIVEX_DevsDelByPath2", _wide(path))


def device_change_register(handle):
    """TIVEX_DeviceChangeRegister: a window handle on Windows; on Linux a
    file descriptor open for writing (a pipe), which receives whole records."""
    _call("TIVEX_DeviceChangeRegister", c_void_p(handle))


def device_change_unregister():
    """TIVEX_DeviceChangeUnregister."""
    _call("TIVEX_DeviceChangeUnregister")


def query_ext_rom():
    """TIVEX_QueryExtRom: decides every listed camera's external ROM."""
    _call("TIVEX_QueryExtRom")


def product_version(path=None):
    """TIVEX_GetProductVersion of a file; the loaded library's own without a path."""
    path = _wide(path) if path is not None else library_path()
    buf = create_unicode_buffer(64)
    rec = KiroWString(cast(buf, POINTER(c_wchar)), len(buf))
    _call("TIVEX_GetProductVersion", path, byref(rec))
    return buf.value


def product_version_dw(path=None):
    """TIVEX_GetProductVersionDw: (most significant, least significant) DWORDs."""
    path = _wide(path) if path is not None else library_path()
    ms, ls = DWORD(0), DWORD(0)
    _call("TIVEX_GetProductVersionDw", path, byref(ms), byref(ls))
    return ms.value, ls.value


def library_path():
    """The loaded library's file: TIVEX_ExGetLibraryPath where the library
    has it, else the path it was loaded from."""
    if _lib.has("TIVEX_ExGetLibraryPath"):
        buf = create_unicode_buffer(4096)
        _call("TIVEX_ExGetLibraryPath", buf, len(buf))
        return buf.value
    lib()
    return os.path.abspath(_lib._Loaded.path) if os.path.sep in _lib._Loaded.path else _lib._Loaded.path


def test_func_pointer(thread):
    """TIVEX_TestFuncPointer: the trace test of one host thread."""
    _call("TIVEX_TestFuncPointer", thread)


def test_func_pointer2(thread):
    """TIVEX_TestFuncPointer2."""
    _call("TIVEX_TestFuncPointer2", thread)


def load_bin_file_dialog(validate=0):
    """TIVEX_LoadBinFile: the interactive load (a file dialog on Windows)."""
    buf = _out(IMAGE_SIZE)
    _call("TIVEX_LoadBinFile", buf, validate)
    return bytes(buf)


def load_bin_file(path, validate=0):
    """TIVEX_LoadBinFileFromPath: the 65536-byte image buffer (0xFF past the file)."""
    buf = _out(IMAGE_SIZE)
    _call("TIVEX_LoadBinFileFromPath", buf, _wide(path), validate)
    return bytes(buf)


def load_bin_file2(path, validate=0):
    """TIVEX_LoadBinFileFromPath2: as load_bin_file, raising ImageError with the code."""
    buf = _out(IMAGE_SIZE)
    code = lib().TIVEX_LoadBinFileFromPath2(buf, _wide(path), validate)
    if code:
        raise ImageError("TIVEX_LoadBinFileFromPath2", code)
    return bytes(buf)


def bin_file_size():
    """TIVEX_GetBinFileSize: the size of the image loaded last."""
    size = DWORD(0)
    _call("TIVEX_GetBinFileSize", byref(size))
    return size.value


def crc16(data):
    """TIVEX_CRC16Calculate."""
    buf, n = _bytes_in(data)
    return lib().TIVEX_CRC16Calculate(buf, n)


def fw_ver_from_bin(path):
    """TIVEX_GetFwVerFromBin: the 16-byte firmware version record of an image file."""
    rec = _out(16)
    code = lib().TIVEX_GetFwVerFromBin(_narrow(path), rec)
    if code:
        raise ImageError("TIVEX_GetFwVerFromBin", code)
    return bytes(rec)


def generate_mfi_firmware(bin_path, ini_path):
    """TIVEX_GenerateMFiFirmware: the image with the MFi block, as bytes."""
    out = _out(IMAGE_SIZE)
    length = DWORD(0)
    code = lib().TIVEX_GenerateMFiFirmware(_narrow(bin_path), _narrow(ini_path), out, byref(length))
    if code:
        raise MfiError("TIVEX_GenerateMFiFirmware", code)
    return bytes(out[:length.value])


def generate_mfi_ini_from_bin(bin_path, ini_path):
    """TIVEX_GenerateMFiIniFromBin: writes the INI recovered from an image."""
    code = lib().TIVEX_GenerateMFiIniFromBin(_narrow(bin_path), _narrow(ini_path))
    if code:
        raise MfiError("TIVEX_GenerateMFiIniFromBin", code)


def set_rom_verify(on):
    """TIVEX_ExSetRomVerify: the read-back check of writes and erases, for this process."""
    _call("TIVEX_ExSetRomVerify", 1 if on else 0)


def rom_verify():
    """TIVEX_ExGetRomVerify."""
    return bool(lib().TIVEX_ExGetRomVerify())


class DeviceChangeListener:
    """TIVEX_ExDeviceChangeRegisterCallback as a context manager: fn(DeviceChange)
    runs on a thread of the library for every arrival and removal."""

    def __init__(self, fn):
        self._fn = fn
        self._cb = DEVICE_CHANGE_CALLBACK(self._deliver)

    def _deliver(self, rec, _ctx):
        try:
            self._fn(DeviceChange(rec.contents.dwEvent, rec.contents.szDevPath))
        except Exception:  # an exception must not cross into the library's thread
            sys.excepthook(*sys.exc_info())

    def __enter__(self):
        _call("TIVEX_ExDeviceChangeRegisterCallback", self._cb, None)
        return self

    def __exit__(self, *exc):
        lib().TIVEX_ExDeviceChangeRegisterCallback(DEVICE_CHANGE_CALLBACK(), None)
        return False


# ---- One camera -----------------------------------------------------------

class Camera:
    """A camera of the device list, by index. Valid until the list is freed."""

    def __init__(self, index):
        self.index = index

    def __repr__(self):
        return "Camera(%d)" % self.index

    def _call(self, name, *args):
        if not getattr(lib(), name)(*args, self.index):
            raise KiroError(name, self.index)

    def _read(self, name, addr, length):
        buf = _out(length)
        self._call(name, addr, length, buf)
        return bytes(buf[:length])

    def _write(self, name, addr, data):
        buf, n = _bytes_in(data)
        self._call(name, addr, n, buf)

    def _record(self, name, ctype):
        rec = ctype()
        self._call(name, byref(rec))
        return rec

    def delete(self):
        """TIVEX_DevsDelByIndex: takes the camera out of the list; those after
        it move down one index."""
        self._call("TIVEX_DevsDelByIndex")

    # identity and topology
    @property
    def path(self):
        """TIVEX_GetDevPath (upper-case)."""
        buf = create_unicode_buffer(PATH_CHARS)
        self._call("TIVEX_GetDevPath", buf)
        return buf.value

    @property
    def friendly_name(self):
        """TIVEX_GetFriendlyName."""
        buf = create_string_buffer(PATH_CHARS)
        self._call("TIVEX_GetFriendlyName", buf)
        return buf.value.decode("mbcs" if sys.platform == "win32" else "utf-8", "replace")

    @property
    def hub_port(self):
        """TIVEX_GetHubPort: (hub, port)."""
        hub, port = WORD(0), WORD(0)
        self._call("TIVEX_GetHubPort", byref(hub), byref(port))
        return hub.value, port.value

    @property
    def vid_pid(self):
        """TIVEX_GetVidPid: (vid, pid)."""
        vid, pid = WORD(0), WORD(0)
        self._call("TIVEX_GetVidPid", byref(vid), byref(pid))
        return vid.value, pid.value

    @property
    def bcd_device(self):
        """TIVEX_GetBcdDevice."""
        return self._record("TIVEX_GetBcdDevice", WORD).value

    @property
    def driver_kind(self):
        """TIVEX_ExGetDriverKind, as a name of DRIVER_KINDS."""
        kind = self._record("TIVEX_ExGetDriverKind", DWORD).value
        return DRIVER_KINDS.get(kind, str(kind))

    @property
    def busy(self):
        """TIVEX_ExGetDeviceBusy: listed while another process held it, not identified yet."""
        return bool(self._record("TIVEX_ExGetDeviceBusy", BOOL).value)

    def step_reachable(self, step):
        """TIVEX_ExStepReachable: whether the camera's path reaches what STEP_* needs."""
        reachable = BOOL(0)
        if not lib().TIVEX_ExStepReachable(step, byref(reachable), self.index):
            raise KiroError("TIVEX_ExStepReachable", self.index)
        return bool(reachable.value)

    def detach_kernel_driver(self, force=False):
        """TIVEX_ExDetachKernelDriver: Detached(result, pid), result a name of
        DETACH_RESULTS; pid is the process holding the video node for "in-use"."""
        result, pid = DWORD(4), DWORD(0)
        lib().TIVEX_ExDetachKernelDriver(DETACH_FORCE if force else 0, byref(result), byref(pid), self.index)
        return Detached(DETACH_RESULTS.get(result.value, str(result.value)), pid.value)

    def attach_kernel_driver(self):
        """TIVEX_ExAttachKernelDriver: gives the interface back to the kernel."""
        self._call("TIVEX_ExAttachKernelDriver")

    def backend_info(self):
        """TIVEX_GetBackendInfo: chip family, signature DWORD, 8-byte part number."""
        family, sig, part = BYTE(0), DWORD(0), _out(8)
        self._call("TIVEX_GetBackendInfo", byref(family), byref(sig), part)
        return BackendInfo(family.value, sig.value, bytes(part))

    def _fixed(self, name, n):
        buf = _out(n)
        self._call(name, buf)
        return bytes(buf)

    def int_fw_ver(self):
        """TIVEX_GetIntFwVer: 11 bytes."""
        return self._fixed("TIVEX_GetIntFwVer", 11)

    def hw_ver(self):
        """TIVEX_GetHwVer: the chip version byte."""
        return self._record("TIVEX_GetHwVer", BYTE).value

    def hw_ver_all(self):
        """TIVEX_GetHwVerAll: the 8-byte record and whether its FPGA part is valid."""
        rec, valid = _out(8), DWORD(0)
        self._call("TIVEX_GetHwVerAll", rec, byref(valid))
        return HwVerAll(bytes(rec), bool(valid.value))

    def module_info(self):
        """TIVEX_GetModuleInfo."""
        ap, ver, setfile = WORD(0), WORD(0), _out(12)
        self._call("TIVEX_GetModuleInfo", byref(ap), byref(ver), setfile)
        return ModuleInfo(ap.value, ver.value, bytes(setfile))

    def xu_ctrl_ver(self):
        """TIVEX_GetXuCtrlVer: 12 bytes."""
        return self._fixed("TIVEX_GetXuCtrlVer", 12)

    def h264_ctrl_ver(self):
        """TIVEX_GetH264CtrlVer."""
        return self._record("TIVEX_GetH264CtrlVer", WORD).value

    def fw_ver(self):
        """TIVEX_GetFwVer: 16 bytes."""
        return self._fixed("TIVEX_GetFwVer", 16)

    # address spaces, 16-bit addresses
    def reg_read(self, addr, length):
        return self._read("TIVEX_RegRead", addr, length)

    def reg_write(self, addr, data):
        self._write("TIVEX_RegWrite", addr, data)

    def sensor_reg_read(self, addr, length):
        return self._read("TIVEX_SensorRegRead", addr, length)

    def sensor_reg_write(self, addr, data):
        self._write("TIVEX_SensorRegWrite", addr, data)

    def mcu_data_read(self, addr, length):
        return self._read("TIVEX_McuDataRead", addr, length)

    def mcu_data_write(self, addr, data):
        self._write("TIVEX_McuDataWrite", addr, data)

    def mcu_code_read(self, addr, length):
        return self._read("TIVEX_McuCodeRead", addr, length)

    def codec_reg_read(self, addr, length):
        return self._read("TIVEX_CodecRegRead", addr, length)

    def codec_reg_write(self, addr, data):
        self._write("TIVEX_CodecRegWrite", addr, data)

    # address spaces, 32-bit addresses
    def dw_reg_read(self, addr, length):
        return self._read("TIVEX_DwRegRead", addr, length)

    def dw_reg_write(self, addr, data):
        self._write("TIVEX_DwRegWrite", addr, data)

    def dw_sensor_reg_read(self, addr, length):
        return self._read("TIVEX_DwSensorRegRead", addr, length)

    def dw_sensor_reg_write(self, addr, data):
        self._write("TIVEX_DwSensorRegWrite", addr, data)

    def dw_mcu_data_read(self, addr, length):
        return self._read("TIVEX_DwMcuDataRead", addr, length)

    def dw_mcu_data_write(self, addr, data):
        self._write("TIVEX_DwMcuDataWrite", addr, data)

    def dw_mcu_code_read(self, addr, length):
        return self._read("TIVEX_DwMcuCodeRead", addr, length)

    def addr_read(self, space, addr, length, option=0):
        """TIVEX_DwAddrRead of any space code (SPACE_*)."""
        buf = _out(length)
        if not lib().TIVEX_DwAddrRead(addr, length, buf, self.index, space, option):
            raise KiroError("TIVEX_DwAddrRead", self.index)
        return bytes(buf[:length])

    def addr_write(self, space, addr, data):
        """TIVEX_DwAddrWrite of any space code (SPACE_*)."""
        buf, n = _bytes_in(data)
        if not lib().TIVEX_DwAddrWrite(addr, n, buf, self.index, space):
            raise KiroError("TIVEX_DwAddrWrite", self.index)

    # reset, settings, test hooks
    def reset(self):
        """TIVEX_ExDeviceReset: True when the request went out (the camera
        then leaves the bus and comes back), False when nothing was sent. A
        library without it: TIVEX_DeviceReset, and None."""
        if _lib.has("TIVEX_ExDeviceReset"):
            return bool(lib().TIVEX_ExDeviceReset(self.index))
        lib().TIVEX_DeviceReset(self.index)
        return None

    def xu_controls(self):
        """TIVEX_ExGetXuControls: the vendor unit's bmControls bytes, or None
        when the camera's descriptor was not read (or the library lacks it)."""
        if not _lib.has("TIVEX_ExGetXuControls"):
            return None
        buf, n = (c_ubyte * 64)(), DWORD(64)
        if not lib().TIVEX_ExGetXuControls(buf, byref(n), self.index):
            return None
        return bytes(buf[:n.value])

    def usb_high_speed(self):
        """TVIEX_GetUsbSpeed: True for a high-speed link."""
        return bool(self._record("TVIEX_GetUsbSpeed", BYTE).value)

    def set_write_cycle_time(self, microseconds):
        """TVIEX_SetWriteCycleTime."""
        self._call("TVIEX_SetWriteCycleTime", microseconds)

    def set_func_pointer(self):
        """TIVEX_SetFuncPointer: rebinds the generation's operations."""
        self._call("TIVEX_SetFuncPointer")

    def ext_mem_mode(self):
        """TVIEX_GetAsicExtMemMode: 1 SPI flash, else EEPROM or unknown."""
        return self._record("TVIEX_GetAsicExtMemMode", BYTE).value

    def ext_rom_interface(self):
        """TIVEX_GetExtRomInterface: the same value under its other name."""
        return self._record("TIVEX_GetExtRomInterface", BYTE).value

    # SPI channel and flash queries
    def ext_rom_write_enable(self, mode):
        """TIVEX_ExtRomWriteEnable."""
        self._call("TIVEX_ExtRomWriteEnable", mode)

    def spi_wait_bus_ready(self, timeout_ms):
        """TIVEX_SpiWaitBusReady."""
        self._call("TIVEX_SpiWaitBusReady", timeout_ms)

    def query_ext_rom_type(self):
        """TIVEX_ExQueryExtRomType: decides this camera's ROM on the calling thread."""
        self._call("TIVEX_ExQueryExtRomType")

    def flash_size(self):
        """TIVEX_GetFlashSize."""
        return self._record("TIVEX_GetFlashSize", DWORD).value

    def flash_name(self):
        """TIVEX_GetFlashName ("Null" for an EEPROM)."""
        buf = create_unicode_buffer(64)
        self._call("TIVEX_GetFlashName", buf)
        return buf.value

    def fw_flash_sup_flag(self):
        """TIVEX_GetFWFlashSupFlag."""
        return self._record("TIVEX_GetFWFlashSupFlag", BYTE).value

    def ck_flash_table(self):
        """TIVEX_GetCKFlashTable: the 6-byte command table."""
        return self._fixed("TIVEX_GetCKFlashTable", 6)

    # external ROM
    def ext_rom_read(self, addr, length):
        return self._read("TIVEX_ExtRomRead", addr, length)

    def ext_rom_write(self, addr, data):
        self._write("TIVEX_ExtRomWrite", addr, data)

    def ext_rom_read512(self, addr, length):
        return self._read("TIVEX_ExtRomRead512", addr, length)

    def ext_rom_write512(self, addr, data):
        self._write("TIVEX_ExtRomWrite512", addr, data)

    def dw_ext_rom_read(self, addr, length):
        return self._read("TIVEX_DwExtRomRead", addr, length)

    def dw_ext_rom_write(self, addr, data):
        self._write("TIVEX_DwExtRomWrite", addr, data)

    def dw_ext_rom_read512(self, addr, length):
        return self._read("TIVEX_DwExtRomRead512", addr, length)

    def dw_ext_rom_read512_fast(self, addr, length):
        return self._read("TIVEX_DwExtRomRead512Fast", addr, length)

    def dw_ext_rom_write512(self, addr, data):
        self._write("TIVEX_DwExtRomWrite512", addr, data)

    # erase
    def erase_all(self):
        self._call("TIVEX_EraseAll")

    def sector_erase_by_id(self, sector):
        self._call("TIVEX_SpiCmdSectorEraseById", sector)

    def block_erase_by_id(self, block):
        self._call("TIVEX_SpiCmdBlockEraseById", block)

    def sector_erase_by_addr(self, addr):
        self._call("TIVEX_SpiCmdSectorEraseByAddr", addr)

    def block_erase_by_addr(self, addr):
        self._call("TIVEX_SpiCmdBlockEraseByAddr", addr)

    def sector_erase_dw_by_id(self, sector):
        self._call("TIVEX_SpiCmdSectorEraseDwById", sector)

    def block_erase_dw_by_id(self, block):
        self._call("TIVEX_SpiCmdBlockEraseDwById", block)

    def sector_erase_dw_by_addr(self, addr):
        self._call("TIVEX_SpiCmdSectorEraseDwByAddr", addr)

    def block_erase_dw_by_addr(self, addr):
        self._call("TIVEX_SpiCmdBlockEraseDwByAddr", addr)

    # upgrade
    def upgrade_plain(self, image):
        """TIVEX_Upgrade: the image as the 65536-byte buffer (shorter images
        are padded with 0xFF, as the loader does)."""
        image = bytes(image)
        if not 0 < len(image) <= IMAGE_SIZE:
            raise ValueError("an image holds 1 to %d bytes" % IMAGE_SIZE)
        buf = (c_ubyte * IMAGE_SIZE).from_buffer_copy(image + b"\xff" * (IMAGE_SIZE - len(image)))
        self._call("TIVEX_Upgrade", buf)

    def upgrade_by_path(self, path):
        """TIVEX_UpgradeByPath."""
        self._call("TIVEX_UpgradeByPath", _wide(path))

    def upgrade(self, image, progress=None):
        """TIVEX_ExUpgradeWithProgress. progress(phase, done, total) runs on
        this thread after every step; returning False stops the upgrade
        (Cancelled is raised); an exception it raises stops it too and is
        raised again here."""
        image = bytes(image)
        if not 0 < len(image) <= IMAGE_SIZE:
            raise ValueError("an image holds 1 to %d bytes" % IMAGE_SIZE)
        buf = (c_ubyte * len(image)).from_buffer_copy(image)
        state = {"cancelled": False, "error": None}

        def step(phase, done, total, _ctx):
            if progress is None:
                return 1
            try:
                keep = progress(phase, done, total)
            except BaseException as exc:  # noqa: B902 - re-raised on the caller's side
                state["error"] = exc
                return 0
            if keep is False:
                state["cancelled"] = True
                return 0
            return 1

        cb = PROGRESS(step)
        ok = lib().TIVEX_ExUpgradeWithProgress(buf, len(image), cb, None, self.index)
        if state["error"] is not None:
            raise state["error"]
        if state["cancelled"]:
            raise Cancelled("TIVEX_ExUpgradeWithProgress", self.index, "stopped by the progress function")
        if not ok:
            raise KiroError("TIVEX_ExUpgradeWithProgress", self.index)

    # OSD
    def osd_enable_set(self, enable):
        self._call("TIVEX_OsdEnableSet", 1 if enable else 0)

    def osd_enable_get(self):
        return bool(self._record("TIVEX_OsdEnableGet", BYTE).value)

    def osd_reset(self):
        self._call("TIVEX_OsdReset")

    def osd_hdr_write(self):
        self._call("TIVEX_OsdHdrWrite")

    def _set_fixed(self, name, data, n, *lead):
        data = bytes(data)
        if len(data) != n:
            raise ValueError("%s takes %d bytes" % (name, n))
        buf, _ = _bytes_in(data)
        self._call(name, *lead, buf)

    def _get_fixed(self, name, n, *lead):
        buf = _out(n)
        self._call(name, *lead, buf)
        return bytes(buf)

    def osd_time_sync_set(self, time8):
        self._set_fixed("TIVEX_OsdTimeSyncSet", time8, 8)

    def osd_time_sync_get(self):
        return self._get_fixed("TIVEX_OsdTimeSyncGet", 8)

    def osd_string_set(self, string, text16):
        self._set_fixed("TIVEX_OsdStringSet", text16, 16, string)

    def osd_string_get(self, string):
        return self._get_fixed("TIVEX_OsdStringGet", 16, string)

    def osd_window_set(self, window9):
        self._set_fixed("TIVEX_OsdWindowSet", window9, 9)

    def osd_window_get(self):
        return self._get_fixed("TIVEX_OsdWindowGet", 9)

    def osd_color_set(self, color9):
        self._set_fixed("TIVEX_OsdColorSet", color9, 9)

    def osd_color_get(self):
        return self._get_fixed("TIVEX_OsdColorGet", 9)

    # H.264
    def _h264_get(self, name, ctype, layer):
        rec = ctype()
        rec.wLayer = layer
        self._call(name, byref(rec))
        return rec

    def h264_rate_ctrl_mode_get(self, layer=0):
        return self._h264_get("TIVEX_H264RateCtrlModeGet", H264RateCtrl, layer).bMode

    def h264_rate_ctrl_mode_set(self, mode, layer=0):
        self._call("TIVEX_H264RateCtrlModeSet", byref(H264RateCtrl(layer, mode, 0)))

    def h264_bit_rate_get(self, layer=0):
        """(peak, average) bits per second."""
        rec = self._h264_get("TIVEX_H264BitRateTargetGet", H264BitRate, layer)
        return rec.dwPeakBitRate, rec.dwAverageBitRate

    def h264_bit_rate_set(self, peak, average, layer=0):
        self._call("TIVEX_H264BitRateTargetSet", byref(H264BitRate(layer, 0, peak, average)))

    def h264_qp_steps_get(self, frame_type, layer=0):
        """(minimum, maximum) QP of a frame type."""
        rec = H264QpSteps(layer, frame_type, 0, 0, 0)
        self._call("TIVEX_H264QpStepsGet", byref(rec))
        return rec.bMinQp, rec.bMaxQp

    def h264_qp_steps_set(self, frame_type, min_qp, max_qp, layer=0):
        self._call("TIVEX_H264QpStepsSet", byref(H264QpSteps(layer, frame_type, min_qp, max_qp, 0)))

    def h264_next_frame_type_set(self, picture_type, layer=0):
        self._call("TIVEX_H264NextFrameTypeSet", byref(H264PictureType(layer, picture_type)))

    def h264_reset(self, layer=0):
        self._call("TIVEX_H264Reset", byref(H264ResetRec(layer)))

    # processing-unit and camera-terminal controls
    def _range(self, name, prop):
        rng = (DWORD * 6)()
        self._call(name, rng, prop)
        return Range(*rng)

    def processing_unit_range(self, prop):
        return self._range("TIVEX_GetProcessingUnitRange", prop)

    def camera_terminal_range(self, prop):
        return self._range("TIVEX_GetCameraTerminalRange", prop)

    def _get_value(self, name, prop):
        val = PropValue()
        self._call(name, byref(val), prop)
        return Value(val.lValue, val.lFlags)

    def processing_unit(self, prop):
        return self._get_value("TIVEX_GetProcessingUnit", prop)

    def camera_terminal(self, prop):
        return self._get_value("TIVEX_GetCameraTerminal", prop)

    def set_processing_unit(self, prop, value, flags=2):
        """flags: 1 auto, 2 manual."""
        self._call("TIVEX_SetProcessingUnit", PropValue(value, flags), prop)

    def set_camera_terminal(self, prop, value, flags=2):
        self._call("TIVEX_SetCameraTerminal", PropValue(value, flags), prop)

    def prop_page_cur_val(self):
        """TIVEX_GetPropPageCurVal: (416 bytes of processing-unit entries, 256 of camera-terminal ones)."""
        pu, ct = _out(416), _out(256)
        self._call("TIVEX_GetPropPageCurVal", pu, ct)
        return bytes(pu), bytes(ct)

    # XU interrupt
    def set_callback(self, fn):
        """TIVEX_SetCallBackFunction: fn(index) per interrupt notification;
        None removes it. Prefer interrupts(), which also keeps the event open."""
        cb = XU_CALLBACK(fn) if fn is not None else XU_CALLBACK()
        self._call("TIVEX_SetCallBackFunction", cb)
        self._xu_callback = cb  # the library calls it later: keep it alive

    def open_xu_interrupt_event(self):
        """TIVEX_OpenXuInterruptEvent: blocks until close_xu_interrupt_event."""
        self._call("TIVEX_OpenXuInterruptEvent")

    def close_xu_interrupt_event(self):
        self._call("TIVEX_CloseXuInterruptEvent")

    def interrupts(self, fn):
        """A context manager: fn(index) runs for every XU interrupt while it is open."""
        return _Interrupts(self, fn)

    # board peripherals
    def led(self, led, on):
        """TIVEX_ZtLedControl."""
        if not lib().TIVEX_ZtLedControl(1 if on else 0, led, self.index):
            raise KiroError("TIVEX_ZtLedControl", self.index)

    def user_area_read(self, addr, length):
        """TIVEX_ZtExtRomRead."""
        return self._read("TIVEX_ZtExtRomRead", addr, length)

    def user_area_write(self, addr, data):
        """TIVEX_ZtExtRomWrite."""
        self._write("TIVEX_ZtExtRomWrite", addr, data)

    def user_area_sector_erase_by_id(self, sector):
        self._call("TIVEX_ZtSpiCmdSectorEraseDwById", sector)

    def user_area_sector_erase_by_addr(self, addr):
        self._call("TIVEX_ZtSpiCmdSectorEraseDwByAddr", addr)

    def dac_write(self, dac_addr, data):
        """TIVEX_ZtDacWrite."""
        buf, n = _bytes_in(data)
        self._call("TIVEX_ZtDacWrite", dac_addr, n, buf)

    def i2c_write(self, slave, reg, data):
        """TIVEX_ZtI2CWrite."""
        buf, n = _bytes_in(data)
        self._call("TIVEX_ZtI2CWrite", slave, reg, n, buf)

    def i2c_read(self, slave, reg, length):
        """TIVEX_ZtI2CRead."""
        buf = _out(length)
        self._call("TIVEX_ZtI2CRead", slave, reg, length, buf)
        return bytes(buf[:length])

    def configure_window(self, width, height):
        """TIVEX_ZtConfigureWindow."""
        self._call("TIVEX_ZtConfigureWindow", width, height)


class _Interrupts:
    def __init__(self, cam, fn):
        self._cam, self._fn = cam, fn
        self._thread = None
        self.error = None

    def _run(self):
        try:
            self._cam.open_xu_interrupt_event()
        except KiroError as exc:
            self.error = exc

    def __enter__(self):
        self._cam.set_callback(self._fn)
        self._thread = threading.Thread(target=self._run, name="kirosdk-xu-%d" % self._cam.index, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        try:
            self._cam.close_xu_interrupt_event()
        except KiroError:
            pass  # the event never opened: the thread has already ended with the error
        self._thread.join()
        self._cam.set_callback(None)
        return False


class DeviceList:
    """The device list as a context manager: enumerates on entry, frees on exit.

    A sequence of Camera objects; timed_out tells that enumeration stopped
    waiting for a camera (the list then holds those that answered)."""

    def __init__(self):
        self.timed_out = False
        self._cams = []

    def __enter__(self):
        self.timed_out = not enum_devs()
        self._cams = [Camera(i) for i in range(dev_count())]
        return self

    def __exit__(self, *exc):
        self._cams = []
        free_devs()
        return False

    def __len__(self):
        return len(self._cams)

    def __getitem__(self, i):
        return self._cams[i]

    def __iter__(self):
        return iter(self._cams)


# Export name -> the wrapper that calls it ("Camera.x": a method, else a function here).
EXPORTS = {
    "TIVEX_EnumDevs": "enum_devs", "TIVEX_FreeDevs": "free_devs", "TIVEX_DevsDelByPath": "devs_del_by_path",
    "TIVEX_DevsDelByPath2": "devs_del_by_path2", "TIVEX_DevsDelByIndex": "Camera.delete",
    "TIVEX_GetDevCount": "dev_count", "TIVEX_GetDevPath": "Camera.path",
    "TIVEX_GetFriendlyName": "Camera.friendly_name", "TIVEX_DeviceChangeRegister": "device_change_register",
    "TIVEX_DeviceChangeUnregister": "device_change_unregister", "TIVEX_QueryExtRom": "query_ext_rom",
    "TIVEX_GetProductVersion": "product_version", "TIVEX_GetProductVersionDw": "product_version_dw",
    "TIVEX_GetHubPort": "Camera.hub_port", "TIVEX_GetVidPid": "Camera.vid_pid",
    "TIVEX_GetBcdDevice": "Camera.bcd_device", "TIVEX_GetBackendInfo": "Camera.backend_info",
    "TIVEX_GetIntFwVer": "Camera.int_fw_ver", "TIVEX_GetHwVer": "Camera.hw_ver",
    "TIVEX_GetHwVerAll": "Camera.hw_ver_all", "TIVEX_GetModuleInfo": "Camera.module_info",
    "TIVEX_GetXuCtrlVer": "Camera.xu_ctrl_ver", "TIVEX_GetH264CtrlVer": "Camera.h264_ctrl_ver",
    "TIVEX_GetFwVer": "Camera.fw_ver",
    "TIVEX_RegRead": "Camera.reg_read", "TIVEX_RegWrite": "Camera.reg_write",
    "TIVEX_SensorRegRead": "Camera.sensor_reg_read", "TIVEX_SensorRegWrite": "Camera.sensor_reg_write",
    "TIVEX_McuDataRead": "Camera.mcu_data_read", "TIVEX_McuDataWrite": "Camera.mcu_data_write",
    "TIVEX_McuCodeRead": "Camera.mcu_code_read", "TIVEX_CodecRegRead": "Camera.codec_reg_read",
    "TIVEX_CodecRegWrite": "Camera.codec_reg_write",
    "TIVEX_DwRegRead": "Camera.dw_reg_read", "TIVEX_DwRegWrite": "Camera.dw_reg_write",
    "TIVEX_DwSensorRegRead": "Camera.dw_sensor_reg_read", "TIVEX_DwSensorRegWrite": "Camera.dw_sensor_reg_write",
    "TIVEX_DwMcuDataRead": "Camera.dw_mcu_data_read", "TIVEX_DwMcuDataWrite": "Camera.dw_mcu_data_write",
    "TIVEX_DwMcuCodeRead": "Camera.dw_mcu_code_read", "TIVEX_DwAddrRead": "Camera.addr_read",
    "TIVEX_DwAddrWrite": "Camera.addr_write",
    "TIVEX_DeviceReset": "Camera.reset", "TVIEX_GetUsbSpeed": "Camera.usb_high_speed",
    "TVIEX_SetWriteCycleTime": "Camera.set_write_cycle_time", "TIVEX_SetFuncPointer": "Camera.set_func_pointer",
    "TIVEX_TestFuncPointer": "test_func_pointer", "TIVEX_TestFuncPointer2": "test_func_pointer2",
    "TVIEX_GetAsicExtMemMode": "Camera.ext_mem_mode", "TIVEX_GetExtRomInterface": "Camera.ext_rom_interface",
    "TIVEX_ExtRomWriteEnable": "Camera.ext_rom_write_enable", "TIVEX_SpiWaitBusReady": "Camera.spi_wait_bus_ready",
    "TIVEX_GetFlashSize": "Camera.flash_size", "TIVEX_GetFlashName": "Camera.flash_name",
    "TIVEX_GetFWFlashSupFlag": "Camera.fw_flash_sup_flag", "TIVEX_GetCKFlashTable": "Camera.ck_flash_table",
    "TIVEX_ExtRomRead": "Camera.ext_rom_read", "TIVEX_ExtRomWrite": "Camera.ext_rom_write",
    "TIVEX_ExtRomRead512": "Camera.ext_rom_read512", "TIVEX_ExtRomWrite512": "Camera.ext_rom_write512",
    "TIVEX_DwExtRomRead": "Camera.dw_ext_rom_read", "TIVEX_DwExtRomWrite": "Camera.dw_ext_rom_write",
    "TIVEX_DwExtRomRead512": "Camera.dw_ext_rom_read512",
    "TIVEX_DwExtRomRead512Fast": "Camera.dw_ext_rom_read512_fast",
    "TIVEX_DwExtRomWrite512": "Camera.dw_ext_rom_write512",
    "TIVEX_EraseAll": "Camera.erase_all", "TIVEX_SpiCmdSectorEraseById": "Camera.sector_erase_by_id",
    "TIVEX_SpiCmdBlockEraseById": "Camera.block_erase_by_id",
    "TIVEX_SpiCmdSectorEraseByAddr": "Camera.sector_erase_by_addr",
    "TIVEX_SpiCmdBlockEraseByAddr": "Camera.block_erase_by_addr",
    "TIVEX_SpiCmdSectorEraseDwById": "Camera.sector_erase_dw_by_id",
    "TIVEX_SpiCmdBlockEraseDwById": "Camera.block_erase_dw_by_id",
    "TIVEX_SpiCmdSectorEraseDwByAddr": "Camera.sector_erase_dw_by_addr",
    "TIVEX_SpiCmdBlockEraseDwByAddr": "Camera.block_erase_dw_by_addr",
    "TIVEX_LoadBinFile": "load_bin_file_dialog", "TIVEX_LoadBinFileFromPath": "load_bin_file",
    "TIVEX_LoadBinFileFromPath2": "load_bin_file2", "TIVEX_GetBinFileSize": "bin_file_size",
    "TIVEX_CRC16Calculate": "crc16",
    "TIVEX_Upgrade": "Camera.upgrade_plain", "TIVEX_UpgradeByPath": "Camera.upgrade_by_path",
    "TIVEX_GetFwVerFromBin": "fw_ver_from_bin",
    "TIVEX_OsdEnableSet": "Camera.osd_enable_set", "TIVEX_OsdEnableGet": "Camera.osd_enable_get",
    "TIVEX_OsdReset": "Camera.osd_reset", "TIVEX_OsdHdrWrite": "Camera.osd_hdr_write",
    "TIVEX_OsdTimeSyncSet": "Camera.osd_time_sync_set", "TIVEX_OsdTimeSyncGet": "Camera.osd_time_sync_get",
    "TIVEX_OsdStringSet": "Camera.osd_string_set", "TIVEX_OsdStringGet": "Camera.osd_string_get",
    "TIVEX_OsdWindowSet": "Camera.osd_window_set", "TIVEX_OsdWindowGet": "Camera.osd_window_get",
    "TIVEX_OsdColorSet": "Camera.osd_color_set", "TIVEX_OsdColorGet": "Camera.osd_color_get",
    "TIVEX_H264RateCtrlModeGet": "Camera.h264_rate_ctrl_mode_get",
    "TIVEX_H264RateCtrlModeSet": "Camera.h264_rate_ctrl_mode_set",
    "TIVEX_H264BitRateTargetGet": "Camera.h264_bit_rate_get",
    "TIVEX_H264BitRateTargetSet": "Camera.h264_bit_rate_set",
    "TIVEX_H264QpStepsGet": "Camera.h264_qp_steps_get", "TIVEX_H264QpStepsSet": "Camera.h264_qp_steps_set",
    "TIVEX_H264NextFrameTypeSet": "Camera.h264_next_frame_type_set", "TIVEX_H264Reset": "Camera.h264_reset",
    "TIVEX_GetProcessingUnitRange": "Camera.processing_unit_range",
    "TIVEX_GetCameraTerminalRange": "Camera.camera_terminal_range",
    "TIVEX_GetProcessingUnit": "Camera.processing_unit", "TIVEX_GetCameraTerminal": "Camera.camera_terminal",
    "TIVEX_SetProcessingUnit": "Camera.set_processing_unit",
    "TIVEX_SetCameraTerminal": "Camera.set_camera_terminal",
    "TIVEX_GetPropPageCurVal": "Camera.prop_page_cur_val",
    "TIVEX_OpenXuInterruptEvent": "Camera.open_xu_interrupt_event",
    "TIVEX_CloseXuInterruptEvent": "Camera.close_xu_interrupt_event",
    "TIVEX_SetCallBackFunction": "Camera.set_callback",
    "TIVEX_ZtLedControl": "Camera.led", "TIVEX_ZtExtRomRead": "Camera.user_area_read",
    "TIVEX_ZtExtRomWrite": "Camera.user_area_write",
    "TIVEX_ZtSpiCmdSectorEraseDwById": "Camera.user_area_sector_erase_by_id",
    "TIVEX_ZtSpiCmdSectorEraseDwByAddr": "Camera.user_area_sector_erase_by_addr",
    "TIVEX_ZtDacWrite": "Camera.dac_write", "TIVEX_ZtI2CWrite": "Camera.i2c_write",
    "TIVEX_ZtI2CRead": "Camera.i2c_read", "TIVEX_ZtConfigureWindow": "Camera.configure_window",
    "TIVEX_GenerateMFiFirmware": "generate_mfi_firmware",
    "TIVEX_GenerateMFiIniFromBin": "generate_mfi_ini_from_bin",
    "TIVEX_ExQueryExtRomType": "Camera.query_ext_rom_type", "TIVEX_ExGetDriverKind": "Camera.driver_kind",
    "TIVEX_ExGetDeviceBusy": "Camera.busy",
    "TIVEX_ExUpgradeWithProgress": "Camera.upgrade",
    "TIVEX_ExDeviceChangeRegisterCallback": "DeviceChangeListener",
    "TIVEX_ExSetRomVerify": "set_rom_verify", "TIVEX_ExGetRomVerify": "rom_verify",
    "TIVEX_ExGetLibraryPath": "library_path",
    "TIVEX_ExDeviceReset": "Camera.reset", "TIVEX_ExGetXuControls": "Camera.xu_controls",
    "TIVEX_ExStepReachable": "Camera.step_reachable",
    "TIVEX_ExDetachKernelDriver": "Camera.detach_kernel_driver",
    "TIVEX_ExAttachKernelDriver": "Camera.attach_kernel_driver",
}

"""Exceptions carrying the library's failures."""


class KiroError(Exception):
    """An export returned FALSE.

    function: the export's name; index: the camera's index, or None for an
    export that addresses no camera. The library's trace log (docs/trace.md)
    says why."""

    def __init__(self, function, index=None, detail=None):
        self.function = function
        self.index = index
        self.detail = detail
        text = function + " failed"
        if index is not None:
            text += " on camera %d" % index
        if detail:
            text += ": " + detail
        super().__init__(text)


class StatusError(KiroError):
    """An export with a one-byte status returned a code other than 0."""

    MEANINGS = {}

    def __init__(self, function, code, index=None):
        self.code = code
        meaning = self.MEANINGS.get(code)
        detail = "code %d" % code + (" (%s)" % meaning if meaning else "")
        super().__init__(function, index, detail)


class ImageError(StatusError):
    """The image loader's codes (TIVEX_LoadBinFileFromPath2, TIVEX_GetFwVerFromBin)."""

    MEANINGS = {
        1: "the path names no .bin file",
        2: "the path is empty or the file cannot be opened",
        3: "the file size is not a multiple of 512",
        4: "the file is larger than 65536 bytes",
        5: "the file could not be read whole",
        6: "the image's signature does not match the camera",
        7: "no known chip signature, or version offsets outside the image",
        16: "the file is empty",
    }


class MfiError(StatusError):
    """The MFi result codes of TIVEX_GenerateMFiFirmware and TIVEX_GenerateMFiIniFromBin
    (KiroSDK.h lists them)."""

    MEANINGS = dict(ImageError.MEANINGS)
    MEANINGS.update({
        7: "prefix, serial number and suffix longer than 16 characters",
        8: "a serial number digit its base does not allow",
        9: "the MFi parameters are too long for the block",
        10: "the block does not fit its place in the image",
        11: "the INI file is missing or its path is too long",
        12: "the image's block has a bad signature",
        13: "the serial counter could not be saved to the INI: no image was produced",
        14: "the INI file cannot be written (a folder, a device or a read-only file)",
    })


class Cancelled(KiroError):
    """An upgrade stopped because the progress function asked it to."""

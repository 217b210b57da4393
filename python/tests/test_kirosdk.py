import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import kirosdk
from kirosdk import _api


def header_exports(include_dir):
    text = ""
    for name in ("KiroSDK.h", "KiroSDKEx.h"):
        with open(os.path.join(include_dir, name)) as f:
            text += re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
    return {m.group(2): len([a for a in m.group(3).split(",") if a.strip() not in ("", "void")])
            for m in re.finditer(r"KIRO_API\s+(\w+)\s+(\w+)\s*\(([^)]*)\)\s*;", text)}


def test_every_export_has_a_prototype_and_a_wrapper(include_dir):
    exports = header_exports(include_dir)
    assert len(exports) >= 127
    rows = {name: args for name, _, args in _api.PROTOTYPES + _api.OPTIONAL_PROTOTYPES}
    for name, nargs in exports.items():
        assert name in rows, name + " has no ctypes prototype"
        assert len(rows[name]) == nargs, name + " has a prototype of the wrong arity"
        assert name in kirosdk.EXPORTS, name + " has no wrapper"
    for name in rows:
        assert name in exports or name in dict((n, 0) for n, _, _ in _api.OPTIONAL_PROTOTYPES), name
    for name, wrapper in kirosdk.EXPORTS.items():
        owner = kirosdk.Camera if wrapper.startswith("Camera.") else kirosdk.core
        assert hasattr(owner, wrapper.split(".")[-1]), "%s: %s missing" % (name, wrapper)


def test_device_list_and_identity(cams):
    assert not cams.timed_out
    assert len(cams) == 1
    cam = cams[0]
    assert cam.vid_pid == (0x1209, 0x0001)
    assert cam.hub_port == (1, 1)
    assert cam.bcd_device == 0x0100
    assert cam.friendly_name == "Kiro Virtual Camera"
    assert re.match(r"^\\\\\?\\USB#VID_1209&PID_0001&MI_00#.*\\GLOBAL$", cam.path)
    assert cam.driver_kind == "virtual"
    assert cam.backend_info().family == 8
    assert len(cam.fw_ver()) == 16


def test_register_round_trip_and_failures_raise(cams):
    cam = cams[0]
    cam.reg_write(0x0020, b"\x5a\xa5")
    assert cam.reg_read(0x0020, 2) == b"\x5a\xa5"
    cam.dw_reg_write(0x1FFFF, b"\x01\x02")  # across a 64 KiB window boundary
    assert cam.dw_reg_read(0x1FFFF, 2) == b"\x01\x02"
    with pytest.raises(kirosdk.KiroError) as err:
        kirosdk.Camera(7).reg_read(0, 2)
    assert err.value.function == "TIVEX_RegRead" and err.value.index == 7


def test_rom_verify_switch():
    assert kirosdk.rom_verify() is True  # on by default
    kirosdk.set_rom_verify(False)
    try:
        assert kirosdk.rom_verify() is False
    finally:
        kirosdk.set_rom_verify(True)
    assert kirosdk.rom_verify() is True


def test_crc16_and_loader_codes(tmp_path):
    assert kirosdk.crc16(b"123456789") == 0xAEE7  # CRC-16/CMS check value
    with pytest.raises(kirosdk.ImageError) as err:
        kirosdk.load_bin_file2(str(tmp_path / "image.txt"))
    assert err.value.code == 1
    with pytest.raises(kirosdk.ImageError) as err:
        kirosdk.load_bin_file2(str(tmp_path / "absent.bin"))
    assert err.value.code == 2
    (tmp_path / "empty.bin").write_bytes(b"")
    with pytest.raises(kirosdk.ImageError) as err:
        kirosdk.load_bin_file2(str(tmp_path / "empty.bin"))
    assert err.value.code == 16 and "empty" in str(err.value)


def make_image(kirotool, path):
    subprocess.run([kirotool, "sim", "image", "-o", str(path)], check=True, stdout=subprocess.DEVNULL)
    with open(path, "rb") as f:
        return f.read()


def test_upgrade_with_progress_programs_the_image(cams, kirotool, tmp_path):
    image = make_image(kirotool, tmp_path / "fw.bin")
    cam = cams[0]
    cam.query_ext_rom_type()
    seen = []
    cam.upgrade(image, lambda phase, done, total: seen.append((phase, done, total)))
    phases = [p for p, _, _ in seen]
    assert phases == sorted(phases) and set(phases) == {kirosdk.PHASE_ERASE, kirosdk.PHASE_WRITE,
                                                        kirosdk.PHASE_VERIFY}
    last = {p: (d, t) for p, d, t in seen}
    assert all(d == t for d, t in last.values())
    assert cam.dw_ext_rom_read512(0, len(image)) == image


def test_upgrade_cancel_and_callback_error(cams, kirotool, tmp_path):
    image = make_image(kirotool, tmp_path / "fw.bin")
    cam = cams[0]
    cam.query_ext_rom_type()
    with pytest.raises(kirosdk.Cancelled):
        cam.upgrade(image, lambda phase, done, total: phase != kirosdk.PHASE_WRITE)

    def boom(phase, done, total):
        raise RuntimeError("stop here")
    with pytest.raises(RuntimeError, match="stop here"):
        cam.upgrade(image, boom)
    cam.upgrade(image)  # the camera is still usable and the image goes in whole
    assert cam.dw_ext_rom_read512(0, len(image)) == image


def test_interrupts_context_opens_and_closes(cams):
    cam = cams[0]
    done = threading.Event()

    def use():
        with cam.interrupts(lambda index: None) as ev:
            time.sleep(0.2)
        assert ev.error is None
        done.set()
    t = threading.Thread(target=use, daemon=True)
    t.start()
    assert done.wait(10), "closing the interrupt event did not release its thread"


def test_device_change_listener_sees_a_served_camera_leave(kirotool, monkeypatch):
    with tempfile.TemporaryDirectory() as tmp:
        endpoint = "unix:" + os.path.join(tmp, "s.sock")
        server = subprocess.Popen([kirotool, "sim", "serve", "--endpoint", endpoint], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        try:
            assert server.stdout.readline().startswith("endpoint:")
            monkeypatch.setenv("KIRO_SIM", endpoint)
            changes, seen = [], threading.Event()

            def on_change(change):
                changes.append(change)
                seen.set()
            with kirosdk.DeviceList() as cams, kirosdk.DeviceChangeListener(on_change):
                assert len(cams) == 1
                path = cams[0].path
                server.send_signal(signal.SIGINT)
                server.wait(10)
                assert seen.wait(10), "no removal reported"
            assert changes[0] == (kirosdk.DEVICE_REMOVAL, path)
        finally:
            if server.poll() is None:
                server.kill()
                server.wait()


def test_library_version_matches_the_package():
    assert kirosdk.product_version() == kirosdk.__version__
    ms, ls = kirosdk.product_version_dw()
    assert "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF) == kirosdk.__version__


def test_pip_installs_the_package(tmp_path):
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    pip = subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True)
    if pip.returncode != 0:
        pytest.skip("pip is not installed for " + sys.executable)
    # A copy, since setuptools builds inside the tree it is given; no
    # network, so the build uses the setuptools already installed.
    import shutil
    src = tmp_path / "src"
    shutil.copytree(here, str(src), ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", "tests"))
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps",
                    "--no-index", "--target", str(tmp_path / "site"), str(src)], check=True)
    out = subprocess.run([sys.executable, "-c", "import kirosdk, sys; print(kirosdk.__file__); "
                          "print(kirosdk.crc16(b'123456789'))"],
                         env=dict(os.environ, PYTHONPATH=str(tmp_path / "site")), cwd=str(tmp_path),
                         capture_output=True, text=True, check=True)
    assert out.stdout.splitlines()[0].startswith(str(tmp_path / "site"))
    assert out.stdout.splitlines()[1] == str(0xAEE7)


def test_the_documented_install_works_offline_in_a_fresh_venv(tmp_path):
    """The install commands of docs/python.md, word for word, with Debian's
    python3, in a copy of the tree and without a network."""
    import shutil
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    with open(os.path.join(root, "docs", "python.md")) as f:
        section = f.read().split("## Installing", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"```sh\n(.*?)```", section, flags=re.S).group(1)
    commands = [c for c in block.splitlines() if c.strip()]
    assert commands and commands[0].startswith("python3 -m venv ")
    if not os.path.exists("/usr/bin/python3") or subprocess.run(
            ["/usr/bin/python3", "-c", "import ensurepip, venv"], capture_output=True).returncode != 0:
        pytest.skip("no python3 with venv and ensurepip at /usr/bin (python3-venv)")
    shutil.copytree(os.path.join(root, "python"), str(tmp_path / "python"),
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", "tests"))
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "LANG": "C.UTF-8",
           # Where no network namespace can be made, an index that answers
           # nothing stands in for the missing network.
           "PIP_INDEX_URL": "http://127.0.0.1:9/simple", "PIP_RETRIES": "0", "PIP_TIMEOUT": "2",
           "PIP_DISABLE_PIP_VERSION_CHECK": "1"}
    offline = ["unshare", "-n"] if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0 \
        else []
    out = ""
    for c in commands:
        r = subprocess.run(offline + ["bash", "-c", c], cwd=str(tmp_path), env=env, capture_output=True, text=True,
                           timeout=300)
        assert r.returncode == 0, "%s: %s%s" % (c, r.stdout, r.stderr)
        out = r.stdout
    assert out.strip() == kirosdk.__version__


def doc_examples():
    doc = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "docs", "python.md")
    with open(doc) as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), flags=re.S)
    return {b.splitlines()[0].split()[1]: b for b in blocks if b.startswith("# ") and ".py" in b.splitlines()[0]}


@pytest.mark.parametrize("name,args,expect", [
    ("list_cameras.py", [], r"^camera 0: 1209:0001 family 8 signature 0x"),
    ("register_rw.py", ["1000", "A7"], r"^register 0x1000 = 0xA7$"),
    ("upgrade_firmware.py", ["fw.bin"], r"^upgraded and verified: \d+ bytes$"),
    ("watch_devices.py", ["1"], r"^0 change\(s\) seen$"),
])
def test_documented_examples_run(name, args, expect, kirotool, tmp_path):
    examples = doc_examples()
    assert name in examples, "docs/python.md lost " + name
    script = tmp_path / name
    script.write_text(examples[name])
    make_image(kirotool, tmp_path / "fw.bin")
    pkg = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = subprocess.run([sys.executable, str(script)] + args, cwd=str(tmp_path), capture_output=True, text=True,
                         env=dict(os.environ, KIRO_SIM="builtin", PYTHONPATH=pkg), timeout=120)
    assert out.returncode == 0, out.stderr
    assert re.search(expect, out.stdout, flags=re.M), out.stdout


def test_finds_the_library_of_its_install_tree(tmp_path):
    import shutil
    pkg = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "kirosdk")
    site = tmp_path / "lib" / "python3" / "dist-packages"
    shutil.copytree(pkg, str(site / "kirosdk"), ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(kirosdk.core._lib._Loaded.path if os.path.isfile(kirosdk.core._lib._Loaded.path)
                else os.environ["KIROSDK_LIBRARY"], str(tmp_path / "lib" / "libKiroSDK.so.1"))
    env = {k: v for k, v in os.environ.items() if k not in ("KIROSDK_LIBRARY", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(site)
    out = subprocess.run([sys.executable, "-c", "import kirosdk; kirosdk.lib(); print(kirosdk._lib._Loaded.path)"],
                         cwd=str(tmp_path), env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == str(tmp_path / "lib" / "libKiroSDK.so.1")

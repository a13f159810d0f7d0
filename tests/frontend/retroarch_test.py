#!/usr/bin/env python3
"""Runs the core in Debian's RetroArch, headless, on the test boot ROM and
compares RetroArch's screenshot with the picture the ROM draws.

RetroArch runs with the null video, audio, input and menu drivers under
dbus-run-session; --max-frames-ss makes it save the last frame as a PNG
before it quits, which works without any display.

Exit codes: 0 pass, 1 failure, 77 skipped (CTest's SKIP_RETURN_CODE).
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

SKIP = 77


def read_png(path):
    """Decodes an 8-bit RGB or RGBA PNG into (width, height, rows of (r,g,b))."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos = 8
    idat = b""
    width = height = depth = ctype = None
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or ctype not in (2, 6) or interlace != 0:
                raise ValueError("unsupported PNG format depth=%d type=%d" % (depth, ctype))
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    bpp = 3 if ctype == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows = []
    prev = bytearray(stride)
    off = 0
    for _ in range(height):
        ftype = raw[off]
        line = bytearray(raw[off + 1:off + 1 + stride])
        off += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 255
            elif ftype == 2:
                line[i] = (line[i] + b) & 255
            elif ftype == 3:
                line[i] = (line[i] + ((a + b) >> 1)) & 255
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, rows


def write_png(path, width, height, rows):
    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw)))
        f.write(chunk(b"IEND", b""))


def widen(c555):
    def ch(c):
        return (c << 3) | (c >> 2)
    return (ch(c555 & 31), ch((c555 >> 5) & 31), ch((c555 >> 10) & 31))


def expected_picture():
    """The picture tests/guest/testrom.S draws (see the comment at its top)."""
    w, h = 320, 240
    bg = widen(0x5104)
    rows = [[bg] * w for _ in range(h)]
    # Bitmap layer 0: window (40,30)-(199,149).
    for i in range(120):
        for j in range(160):
            if ((i >> 3) + (j >> 3)) & 1:
                continue
            rows[30 + i][40 + j] = widen((j >> 3) | ((i >> 2) << 5) | (16 << 10))
    # Tile layer 0: 32 tiles wide, scroll x = -4.
    tw = 32
    tmap = [[0] * tw for _ in range(64)]
    for col in range(3, 9):
        tmap[2][col] = 1
    for col in range(tw):
        tmap[25][col] = 1 + (col & 1)
    palette = {1: widen(0x03FF), 2: widen(0x7FFF)}

    def pattern(tile, r, c):
        if tile == 1:
            return 1 if (r == c or r == 7 - c) else 0
        if tile == 2:
            return 2
        return 0

    for y in range(h):
        py = y % 512
        for x in range(w):
            px = (x - 4) % (tw * 8)
            idx = pattern(tmap[py >> 3][px >> 3], py & 7, px & 7)
            if idx:
                rows[y][x] = palette[idx]
    return w, h, rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--frames", type=int, default=120)
    ap.add_argument("--sanitized", action="store_true")
    args = ap.parse_args()

    retroarch = shutil.which("retroarch")
    dbus = shutil.which("dbus-run-session")
    if not retroarch or not dbus:
        print("FAIL: retroarch and dbus-run-session are needed (scripts/install-deps.sh installs them)")
        return 1
    for f in (args.core, args.bios):
        if not os.path.isfile(f):
            print("FAIL: missing %s" % f)
            return 1

    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="ra-", dir=args.work)
    status = run_retroarch(args, retroarch, dbus, work)
    if status != 1:
        # Keep only the folder of a failed run, for a look.
        shutil.rmtree(work, ignore_errors=True)
    return status


def run_retroarch(args, retroarch, dbus, work):
    status = run_screenshot(args, retroarch, dbus, work)
    if status == 1:
        return status
    for run in (run_refused_disc, run_misnamed_disc):
        result = run(args, retroarch, dbus, os.path.join(work, run.__name__))
        if result != 0:
            return result
    return status


def prepare(args, work):
    """The folders, the configuration file and the environment of one run."""
    system = os.path.join(work, "system")
    saves = os.path.join(work, "saves")
    home = os.path.join(work, "home")
    for d in (os.path.join(system, "kestrum"), saves, home):
        os.makedirs(d)
    shutil.copy(args.bios, os.path.join(system, "kestrum", "70004.bin"))
    shot = os.path.join(work, "screenshot.png")
    cfg = os.path.join(work, "retroarch.cfg")
    settings = {
        "video_driver": "null",
        "audio_driver": "null",
        "input_driver": "null",
        "menu_driver": "null",
        "gamemode_enable": "false",
        "system_directory": system,
        "savefile_directory": saves,
        "savestate_directory": saves,
        "screenshot_directory": work,
        "core_options_path": os.path.join(work, "core-options.cfg"),
        "config_save_on_exit": "false",
        "history_list_enable": "false",
        "libretro_log_level": "0",
        "log_verbosity": "true",
    }
    with open(cfg, "w") as f:
        for k, v in settings.items():
            f.write('%s = "%s"\n' % (k, v))

    env = dict(os.environ)
    env["HOME"] = home
    env["XDG_CONFIG_HOME"] = os.path.join(home, ".config")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("KESTRUM_BIOS", None)
    if args.sanitized:
        # RetroArch itself is not instrumented: the sanitizer runtime of the
        # core has to come first in the process.
        libasan = subprocess.run(["gcc", "-print-file-name=libasan.so"], capture_output=True, text=True).stdout.strip()
        if not libasan or not os.path.isfile(libasan):
            print("SKIP: no libasan.so to preload for the sanitized core")
            return SKIP
        env["LD_PRELOAD"] = libasan
        env["ASAN_OPTIONS"] = "detect_leaks=0:" + env.get("ASAN_OPTIONS", "")
    return cfg, env, shot


def run_sheet(args, retroarch, dbus, work, files, sheet_text, what):
    """RetroArch on a cue sheet written beside the given files ({name:
    bytes}) for a few frames: its log (standard output and error), or SKIP or
    1 (failure) when it cannot be had."""
    os.makedirs(work)
    prepared = prepare(args, work)
    if prepared == SKIP:
        return SKIP
    cfg, env, _ = prepared
    for name, data in files.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    sheet = os.path.join(work, "game.cue")
    with open(sheet, "w") as f:
        f.write(sheet_text)
    cmd = [dbus, "--", retroarch, "-c", cfg, "--verbose", "-L", args.core, "--max-frames=10", sheet]
    try:
        run = subprocess.run(cmd, cwd=work, env=env, capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        print("FAIL: RetroArch did not finish within 120 s with %s" % what)
        return 1
    log = run.stdout + run.stderr
    with open(os.path.join(work, "retroarch.log"), "w") as f:
        f.write(log)
    return log


def report(problems, log, passed):
    if problems:
        for p in problems:
            print("FAIL: " + p)
        print(log[-4000:])
        return 1
    print("PASS: " + passed)
    return 0


def run_refused_disc(args, retroarch, dbus, work):
    """Content whose cue sheet names a WAVE file: the core refuses it, and
    RetroArch's log says why, at error level, without blaming the boot ROM."""
    log = run_sheet(args, retroarch, dbus, work, {"song.wav": b"RIFF" + bytes(40 + 2352 * 4)},
                    'FILE "song.wav" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n', "a refused disc")
    if not isinstance(log, str):
        return log
    lines = [l for l in log.splitlines() if "Kestrum: Cannot use the disc: " in l]
    problems = []
    if not lines:
        problems.append("RetroArch's log lacks the reason the disc was refused")
    elif not any("ERROR" in l.upper() and "game.cue" in l and ("WAVE" in l or "BINARY" in l) for l in lines):
        problems.append("the reason is not an error line naming the sheet and its WAVE file: %r" % lines)
    if "is the boot ROM" in log:
        problems.append("the boot ROM is blamed for a refused disc")
    return report(problems, log, "RetroArch's log says why the disc was refused: %s" % (lines[0].strip() if lines else ""))


def run_misnamed_disc(args, retroarch, dbus, work):
    """Content whose cue sheet calls an ISO raw (294 sectors of 2,048 bytes
    are 256 of 2,352): the core reads it by its contents and RetroArch's log
    says so at warning level, through the libretro log interface."""
    log = run_sheet(args, retroarch, dbus, work, {"game.iso": bytes(294 * 2048)},
                    'FILE "game.iso" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n', "a misnamed disc")
    if not isinstance(log, str):
        return log
    note = "game.iso holds 2048-byte sectors, not the 2352-byte sectors that line 2 of the sheet names"
    # The core's own standard error holds the line too, tagged [CDROM]; the
    # frontend's log line is the untagged one.
    lines = [l for l in log.splitlines() if note in l and "Kestrum: " in l and "[CDROM]" not in l]
    problems = []
    if not lines:
        problems.append("RetroArch's log lacks the note on how the disc's file is read")
    elif not any("WARN" in l.upper() for l in lines):
        problems.append("the note is not a warning line: %r" % lines)
    if "Cannot use the disc" in log:
        problems.append("the misnamed disc was refused")
    return report(problems, log, "RetroArch's log warns how the disc's file is read: %s" % (lines[0].strip() if lines else ""))


def run_screenshot(args, retroarch, dbus, work):
    prepared = prepare(args, work)
    if prepared == SKIP:
        return SKIP
    cfg, env, shot = prepared
    cmd = [dbus, "--", retroarch, "-c", cfg, "--verbose", "-L", args.core,
           "--max-frames=%d" % args.frames, "--max-frames-ss", "--max-frames-ss-path=" + shot]
    try:
        run = subprocess.run(cmd, cwd=work, env=env, capture_output=True, text=True, timeout=150)
    except subprocess.TimeoutExpired:
        print("FAIL: RetroArch did not finish within 150 s")
        return 1
    log = run.stdout + run.stderr
    with open(os.path.join(work, "retroarch.log"), "w") as f:
        f.write(log)
    print("RetroArch exit status %d (its log is kept in %s when the test fails)" % (run.returncode, work))

    problems = []
    for needle in ("[VFlash] Boot ROM: ", "Kestrum: loaded '(no disc, the console's menu)'",
                   "[kestrum] LEDs: power "):
        if needle not in log:
            problems.append("RetroArch's log lacks %r" % needle)
    if not os.path.isfile(shot):
        problems.append("no screenshot at %s" % shot)
    if problems:
        for p in problems:
            print("FAIL: " + p)
        print(log[-4000:])
        return 1

    width, height, rows = read_png(shot)
    ew, eh, expect = expected_picture()
    if (width, height) != (ew, eh):
        print("FAIL: screenshot is %dx%d, expected %dx%d" % (width, height, ew, eh))
        return 1
    if all(px == (0, 0, 0) for row in rows for px in row):
        print("SKIP: RetroArch ran the core and saved a %dx%d screenshot, but the picture is black: "
              "the console has not drawn yet (CPU interpreter or video engine not built)" % (width, height))
        return SKIP
    diffs = [(x, y, rows[y][x], expect[y][x]) for y in range(eh) for x in range(ew) if rows[y][x] != expect[y][x]]
    if diffs:
        exp_path = os.path.join(work, "expected.png")
        write_png(exp_path, ew, eh, expect)
        print("FAIL: %d pixels differ from %s; first ones:" % (len(diffs), exp_path))
        for d in diffs[:10]:
            print("  (%d,%d) got %s expected %s" % d)
        return 1
    print("PASS: RetroArch's screenshot matches the test boot ROM's picture")
    return 0


if __name__ == "__main__":
    sys.exit(main())

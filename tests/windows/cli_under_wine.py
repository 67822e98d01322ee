#!/usr/bin/env python3
"""qiro.exe, the command line, under wine against a simulated unit on loopback.

The unit is the Linux qiro-unit-sim when it is there (a release build beside the Windows
one), else qiro-unit-sim.exe under wine, with a hostname in Greek and German letters. qiro.exe names its version, reads the unit's
status as JSON through a pipe (UTF-8 bytes, the hostname intact), prints the status table
on a console (a pseudo-terminal, which wine serves as a Windows console) with the hostname
intact, and ends with status 130 when Ctrl+C reaches it while it follows the unit's log and
during a firmware transfer, which stops there and leaves the unit on its firmware (wine
turns SIGINT into the console's Ctrl+C event, which the program's console control handler
receives).

usage: cli_under_wine.py QIRO_EXE VERSION UNIT_SIM_EXE [LINUX_UNIT_SIM]
"""
import json
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time

HOSTNAME = "Ωμέγα-Zähler"
# How long one step may take before the test fails instead of hanging.
STEP_TIMEOUT = 60


def wine(exe, *args):
    return ["wine", exe, *args]


def run(argv, what):
    """argv to its end: (status, stdout bytes, stderr text). Wine now and then fails to
    start a program at all when many start at once (it ends at once, having printed
    nothing): such a start is made once more, and said."""
    for attempt in (1, 2):
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=STEP_TIMEOUT)
        if done.returncode == 0 or done.stdout or done.stderr or attempt == 2:
            return done.returncode, done.stdout, done.stderr.decode(errors="replace")
        print(f"{what}: wine did not start the program (status {done.returncode}); again")
    raise AssertionError("unreachable")


def on_console(argv):
    """argv with a pseudo-terminal as its standard streams: everything it wrote there, and
    its status."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    output = b""
    deadline = time.monotonic() + STEP_TIMEOUT
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # EIO: the program and its children closed the terminal
                break
            if not chunk:
                break
            output += chunk
    finally:
        ended, status = os.waitpid(pid, os.WNOHANG)
        if ended == 0:
            os.kill(pid, signal.SIGKILL)
            _, status = os.waitpid(pid, 0)
        os.close(fd)
    return output, os.waitstatus_to_exitcode(status)


def screen_text(output):
    """The text a terminal shows of wine's console output: its control sequences (cursor
    moves and visibility) removed, a cursor step right read as the space it stands for."""
    text = output.decode("utf-8", errors="replace")
    text = re.sub(r"\x1b\[(\d*)C", lambda m: " " * int(m.group(1) or 1), text)
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07", "", text)
    return text.replace("\r", "")


def start_unit(sim, *extra):
    argv = [sim] if not sim.lower().endswith(".exe") else wine(sim)
    argv += ["--bind", "127.0.0.1", "--mgmt-port", "0", "--no-discovery", "--quiet",
             "--hostname", HOSTNAME, "--log-interval", "0.5", "--exit-on-stdout-close", *extra]
    unit = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, encoding="utf-8")
    ready, _, _ = select.select([unit.stdout], [], [], STEP_TIMEOUT)
    line = unit.stdout.readline() if ready else ""
    found = re.search(r"READY mgmt=([\d.]+:\d+)", line)
    if not found:
        unit.kill()
        unit.wait()
        raise AssertionError(f"the simulator did not start: {line!r}")
    return unit, found.group(1)


def check(exe, version, address):
    status, out, err = run(wine(exe, "--version"), "--version")
    assert status == 0 and version in out.decode(), (status, out, err)
    print("--version:", out.decode().strip().splitlines()[0])

    status, out, err = run(wine(exe, "--json", "--no-save", "status", address), "status --json")
    assert status == 0, (status, out, err)
    unit = json.loads(out.decode("utf-8"))
    assert unit["status"]["hostname"] == HOSTNAME, unit
    print("status --json: hostname", unit["status"]["hostname"])

    output, status = on_console(wine(exe, "--no-save", "status", address))
    text = screen_text(output)
    assert status == 0, (status, text)
    assert HOSTNAME in text, text
    print("status on a console:", next(line for line in text.splitlines() if HOSTNAME in line))

    # Ctrl+C while it follows the log: the console control handler ends it with 130.
    follow = subprocess.Popen(wine(exe, "--json", "--no-save", "logs", address, "--follow"),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    try:
        ready, _, _ = select.select([follow.stdout], [], [], STEP_TIMEOUT)
        first = follow.stdout.readline() if ready else b""
        assert first and json.loads(first), ("no log line before Ctrl+C", first)
        follow.send_signal(signal.SIGINT)
        status = follow.wait(STEP_TIMEOUT)
        err = follow.stderr.read().decode(errors="replace")
        assert status == 130, (status, err)
        print("Ctrl+C while following the log: status", status)
    finally:
        if follow.poll() is None:
            follow.kill()
            follow.wait()


def gbl_image(path, product, size):
    """A GBL image of `size` bytes whose application tag names `product`, then filler."""
    image = struct.pack("<II", 0xF40A0AF4, 28) + bytes(12) + product.encode().ljust(16, b"\0")
    image += bytes((i * 7 + 1) & 0xFF for i in range(size - len(image)))
    with open(path, "wb") as f:
        f.write(image)


def firmware_of(exe, address):
    status, out, err = run(wine(exe, "--json", "--no-save", "status", address), "status --json")
    assert status == 0, (status, out, err)
    return json.loads(out.decode("utf-8"))["status"]["firmware_version"]


def check_ctrl_c_during_update(exe, address, image):
    """Ctrl+C mid-transfer: the transfer stops, qiro.exe ends with 130 and says the unit
    keeps its firmware, and the unit still runs it (it would report 9.9.9 after the image)."""
    before = firmware_of(exe, address)
    update = subprocess.Popen(wine(exe, "--json", "--no-save", "update", address, "--file",
                                   "Z:" + image),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    try:
        while True:
            ready, _, _ = select.select([update.stdout], [], [], STEP_TIMEOUT)
            line = update.stdout.readline() if ready else b""
            assert line, "no progress line arrived before the transfer ended"
            if not line.startswith(b'{"event"'):
                continue
            progress = json.loads(line)
            if (progress["stage"] == "transferring"
                    and 0 < progress["bytes_done"] < progress["bytes_total"]):
                break
        update.send_signal(signal.SIGINT)
        out, err = update.communicate(timeout=STEP_TIMEOUT)
    finally:
        if update.poll() is None:
            update.kill()
            update.wait()
    assert update.returncode == 130, (update.returncode, out, err)
    # The result document follows the progress lines (Windows line ends on a pipe).
    text = out.decode("utf-8").replace("\r\n", "\n")
    batch = json.loads(text[text.index("\n{\n") + 1:] if not text.startswith("{\n") else text)
    unit = batch["units"][0]
    assert unit["state"] == "cancelled", batch
    after = firmware_of(exe, address)
    assert after == before, (before, after)
    print(f"Ctrl+C during an update: status 130, {unit['state']}: {unit['reason']}; "
          f"the unit runs {after} as before")


def main():
    exe, version, sim = sys.argv[1:4]
    linux_sim = sys.argv[4] if len(sys.argv) > 4 else ""
    if os.access(linux_sim, os.X_OK):
        sim = linux_sim
    else:
        print(f"no Linux simulator at '{linux_sim}': the unit is {os.path.basename(sim)}")
    os.environ["LANG"] = "C.UTF-8"
    unit, address = start_unit(sim)
    try:
        check(exe, version, address)
    finally:
        unit.terminate()
        unit.wait(STEP_TIMEOUT)
    # Forty chunks, a tenth of a second each: the interrupt lands mid-transfer.
    with tempfile.TemporaryDirectory(prefix="qiro-cli-wine.") as folder:
        image = os.path.join(folder, "unit.gbl")
        gbl_image(image, "KEVA-MG24", 40000)
        slow, address = start_unit(sim, "--delay", "ota-chunk=0.1", "--ota-version", "9.9.9")
        try:
            check_ctrl_c_during_update(exe, address, image)
        finally:
            slow.terminate()
            slow.wait(STEP_TIMEOUT)
    print("qiro.exe under wine: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

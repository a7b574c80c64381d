#!/usr/bin/env python3
"""Runs the accessibility test program under its own X server (Xvfb) and D-Bus
session with Qt's accessibility on, so its reader sees the window over AT-SPI.

Usage: accessible_tree.py TEST_PROGRAM. Exits 77 (skipped) when Xvfb,
dbus-run-session, the AT-SPI bus or pyatspi are missing. Everything it starts
is stopped, within bounded time.
"""
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def skip(why):
    print(f"skipped: {why}")
    sys.exit(SKIP)


def main():
    program = sys.argv[1]
    for tool in ("Xvfb", "dbus-run-session", "dbus-daemon", "dbus-send"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")
    # The reader needs pyatspi, which Debian installs for its own python3.
    python = None
    for candidate in (sys.executable, "/usr/bin/python3"):
        if candidate and os.path.exists(candidate) and subprocess.run(
                [candidate, "-c", "import pyatspi"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                timeout=30).returncode == 0:
            python = candidate
            break
    if python is None:
        skip("python3-pyatspi is not installed")
    a11y_service = "/usr/share/dbus-1/services/org.a11y.Bus.service"
    if not os.path.exists(a11y_service):
        skip("at-spi2-core is not installed")

    with tempfile.TemporaryDirectory() as work:
        # A session bus that can start the accessibility bus and nothing else
        # (no keyring, no notification daemon behind the test's back).
        services = os.path.join(work, "services")
        os.mkdir(services)
        shutil.copy(a11y_service, services)
        config = os.path.join(work, "session.conf")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    f'<busconfig><type>session</type><listen>unix:dir={work}</listen>'
                    f'<servicedir>{services}</servicedir>'
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n')

        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        os.close(write_fd)
        try:
            with os.fdopen(read_fd) as pipe:
                display = pipe.readline().strip()
            if not display:
                skip("Xvfb did not start")
            env = dict(os.environ)
            env.update({
                "DISPLAY": ":" + display,
                "QT_QPA_PLATFORM": "xcb",
                "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
                "NO_AT_BRIDGE": "0",
                "TELVORA_A11Y_PYTHON": python,
                "TELVORA_A11Y_READER": os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                    "accessible_tree_reader.py"),
            })
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            # Its own process group: the bus and the accessibility bus it started go with it.
            # The accessibility bus is started first: Qt joins it only when it
            # sees it registered, and a reader that started it would look too early.
            start_a11y = ("dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
                          "org.a11y.Bus.GetAddress >/dev/null; exec \"$0\"")
            test = subprocess.Popen(["dbus-run-session", "--config-file=" + config, "--", "sh", "-c", start_a11y,
                                     program],
                                    env=env, start_new_session=True)
            try:
                return test.wait(timeout=240)
            except subprocess.TimeoutExpired:
                print("the test program did not finish in 240 s", file=sys.stderr)
                return 1
            finally:
                stop(test)
        finally:
            stop(xvfb)


def stop(process):
    """Ends the process and its group: TERM, then KILL after 5 s."""
    for sig in ("TERM", "KILL"):
        try:
            os.killpg(process.pid, getattr(__import__("signal"), "SIG" + sig))
        except ProcessLookupError:
            return
        try:
            process.wait(timeout=5)
            return
        except subprocess.TimeoutExpired:
            continue


if __name__ == "__main__":
    sys.exit(main())

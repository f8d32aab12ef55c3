#!/usr/bin/python3
"""The product's acceptance test: two real `paxlume` programs on two harness hosts, each on its
own display, used as a person uses them, only through AT-SPI (controls found by role and name).

One scenario, in order; every step leaves a screenshot of both displays in gui-shots/, and any
QML warning, sanitizer report or crash in either program's log fails it. Waits are on what the
programs show, each with a bound.

Environment: PAXLUME_GUI_WORLD (a world of two hosts, made by the CTest fixture),
PAXLUME_E2E_HARNESS (scripts/netns-harness), PAXLUME_BINARY (the built paxlume),
PAXLUME_GUI_OUT (where gui-shots/ and gui-work/ go)."""

import hashlib
import os
import shutil
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_hosts import DriverError, GuiHost, wait_until  # noqa: E402

SKIP = 77
BUTTON = "push button"
LABEL = "label"
FIELD = "text"
SECTIONS = [("Sync", "Send and receive clipboard and files."), ("History", "History"),
            ("Pair", "Pairing"), ("Settings", "Settings")]


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as data:
        for block in iter(lambda: data.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def write_random_file(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(os.urandom(size))


def find_received(host, name, timeout=60):
    """The path of a completely received file or folder `name` anywhere in the host's home."""

    def look():
        for folder, dirs, files in os.walk(host.home):
            if name in files or name in dirs:
                return os.path.join(folder, name)
        return None

    return wait_until(look, timeout, "%s on host %d" % (name, host.index))


class Scenario:
    def __init__(self, hosts, shots):
        self.a, self.b = hosts
        self.hosts = hosts
        self.shots = shots
        self.step_number = 0
        self.names = {self.a: "Alpha Desk", self.b: "Beta Desk"}

    # --- the steps' own words --------------------------------------------------------------

    def section(self, host, name):
        heading = dict(SECTIONS)[name]
        host.call("press", role=BUTTON, name=name)
        host.call("find", role="heading", name=heading)

    def connected(self, host, count, timeout=60):
        host.call("find", role=LABEL, name="%d connected" % count, timeout=timeout)

    def code_on(self, host):
        codes = host.call("names", role=LABEL, contains="Code ")["names"]
        if len(codes) != 1:
            raise AssertionError("host %d shows codes %s" % (host.index, codes))
        return codes[0]

    # --- the scenario ----------------------------------------------------------------------

    def setup_wizard(self):
        for host in self.hosts:
            host.call("start")
        for host in self.hosts:
            host.call("type", role=FIELD, name="Device name", text=self.names[host], timeout=90)
            host.call("find", role=LABEL, name=self.names[host])  # the preview card follows
            host.call("press", role=BUTTON, name="Continue")
            host.call("press", role=BUTTON, name="Finish setup")
        for host in self.hosts:
            host.call("find", role="heading", name=dict(SECTIONS)["Sync"], timeout=60)
            host.call("find", role=LABEL, name=self.names[host])

    def every_section(self):
        for name, _ in SECTIONS:
            for host in self.hosts:
                self.section(host, name)
            self.shot("section-" + name.lower())

    def pairing(self):
        for host in self.hosts:
            self.section(host, "Pair")
        self.a.call("find", role=LABEL, name=self.names[self.b], timeout=60)
        self.a.call("press", role=BUTTON, name="Pair device")
        self.b.call("find", role=BUTTON, name="Approve", timeout=30)
        self.a.call("find", role=LABEL, contains="Code ", timeout=30)
        code_a, code_b = self.code_on(self.a), self.code_on(self.b)
        if code_a != code_b:
            raise AssertionError("the two sides show different codes: %s / %s" % (code_a, code_b))
        self.shot("pairing-codes")
        self.b.call("press", role=BUTTON, name="Approve")
        for host in self.hosts:
            self.connected(host, 1)

    def clipboard_both_ways(self):
        for source, target, text in ((self.a, self.b, "Grüße from Alpha\nline two ✓"),
                                     (self.b, self.a, "Back from Beta: 🚀 third line")):
            source.call("clipSet", text=text)
            target.call("waitClip", text=text, timeout=30)
        for host in self.hosts:
            self.section(host, "History")
        self.a.call("find", contains="Back from Beta")
        self.b.call("find", contains="Grüße from Alpha")

    def sent_file_arrives(self, path):
        name = os.path.basename(path)
        self.approve_in_history(self.b, name)
        received = find_received(self.b, name)
        wait_until(lambda: os.path.getsize(received) == os.path.getsize(path) and
                   sha256(received) == sha256(path), 60, "the received %s to be complete" % name)

    def file_through_send_files(self):
        path = os.path.join(self.a.home, "picked-notes.bin")
        write_random_file(path, 2 * 1024 * 1024)
        # The receiver looks at its history, which lists the texts of the step before, when the
        # offer comes: an offer waits for nothing else, so its card must come into view there.
        self.section(self.b, "History")
        self.section(self.a, "Sync")
        self.a.call("press", role=BUTTON, name="Send files")
        self.a.call("pressHolding", role="list item", holds="picked-notes.bin")
        self.shot("file-dialog")
        self.a.call("press", role=BUTTON, name="Open")
        self.a.call("press", role=BUTTON, name=self.names[self.b], timeout=30)
        self.b.call("find", role=BUTTON, name="Approve", timeout=60)
        self.shot("offer-in-view")
        self.sent_file_arrives(path)

    def file_through_share_panel(self):
        path = os.path.join(self.a.home, "outbox", "shared-report.bin")
        self.share(path)
        # The device's button reads as its whole name and its status word.
        target = "%s, Connected" % self.names[self.b]
        self.a.call("find", role=BUTTON, name=target, timeout=30)
        self.shot("share-panel")
        self.a.call("press", role=BUTTON, name=target)
        self.sent_file_arrives(path)

    def share(self, path):
        """Hands a file to the running program on host a, as a file manager's "Send with
        Paxlume" does: its share panel opens."""
        write_random_file(path, 3 * 1024 * 1024)
        handed = self.a.call("run", args=[path])
        if handed["status"] != 0:
            raise AssertionError("paxlume FILE ended with %d: %s" % (handed["status"],
                                                                     handed["stderr"]))

    def share_panel_offline(self):
        """With host b away, the share panel lists it as a button that cannot be pressed; Escape
        closes the panel."""
        self.share(os.path.join(self.a.home, "outbox", "while-away.bin"))
        target = "%s, Offline" % self.names[self.b]
        button = self.a.call("find", role=BUTTON, name=target, timeout=90)
        self.shot("share-panel-offline")
        if button["enabled"]:
            raise AssertionError("the button of a device that is away reads as enabled")
        self.a.call("key", keys="Escape")
        self.a.call("gone", role=BUTTON, name=target, timeout=20)

    def approve_in_history(self, host, name):
        self.section(host, "History")
        host.call("find", contains=name, timeout=60)
        host.call("press", role=BUTTON, name="Approve", timeout=30)

    def folder_through_send_folder(self):
        folder = os.path.join(self.a.home, "album")
        files = {"one.bin": 300 * 1024, os.path.join("inner", "two.bin"): 200 * 1024}
        for relative, size in files.items():
            write_random_file(os.path.join(folder, relative), size)
        self.section(self.a, "Sync")
        self.a.call("press", role=BUTTON, name="Send folder")
        self.a.call("pressHolding", role="list item", holds="album")
        self.shot("folder-dialog")
        self.a.call("press", role=BUTTON, name="Open")
        self.a.call("press", role=BUTTON, name=self.names[self.b], timeout=30)
        self.approve_in_history(self.b, "album")
        received = find_received(self.b, "album")
        for relative in files:
            mine, theirs = os.path.join(folder, relative), os.path.join(received, relative)
            wait_until(lambda: os.path.exists(theirs) and sha256(theirs) == sha256(mine), 60,
                       "the received %s to be complete" % relative)

    def pause_and_resume(self):
        self.section(self.a, "Settings")
        self.a.call("press", role=BUTTON, name="Pause sync", reveal=True)
        self.a.call("find", role=LABEL, name="Paused")
        self.shot("paused")
        self.a.call("clipSet", text="copied while paused")
        # Received text is still applied while paused: once the other side's copy is here,
        # this side's own copy has long been looked at, and was to be dropped.
        self.b.call("clipSet", text="copied on the other side")
        self.a.call("waitClip", text="copied on the other side", timeout=30)
        self.a.call("press", role=BUTTON, name="Pause sync", reveal=True)
        self.a.call("find", role=LABEL, name="Live")
        self.a.call("clipSet", text="copied after resuming")
        self.b.call("waitClip", text="copied after resuming", timeout=30)
        self.section(self.b, "History")
        self.b.call("find", role=LABEL, name="copied after resuming")
        if self.b.call("names", role=LABEL, contains="copied while paused")["names"]:
            raise AssertionError("a copy made while paused reached the other side")

    def rename(self):
        self.section(self.a, "Settings")
        self.a.call("press", role=BUTTON, name="Rename", reveal=True)
        self.a.call("type", role=FIELD, name="Enter device name", text="Alpha Studio")
        self.shot("rename-sheet")
        self.a.call("press", role=BUTTON, name="Save device name")
        self.names[self.a] = "Alpha Studio"
        self.a.call("find", role=LABEL, name="Alpha Studio")
        self.section(self.b, "Pair")
        self.b.call("find", role=LABEL, name="Alpha Studio", timeout=60)

    def unpair(self):
        # Paired devices are listed, and unpaired, in the pairing section.
        self.section(self.a, "Pair")
        self.a.call("press", role=BUTTON, name="Unpair " + self.names[self.b], reveal=True)
        self.shot("unpair-confirm")
        self.a.call("press", role=BUTTON, name="Unpair")
        for host in self.hosts:
            self.connected(host, 0)
        self.section(self.b, "Pair")
        self.b.call("gone", role=BUTTON, name="Unpair " + self.names[self.a], showing=False,
                    timeout=60)

    def quit(self, host):
        host.call("raise")
        host.call("key", keys="ctrl+q")
        status = host.call("waitExit", timeout=60)["status"]
        if status != 0:
            raise AssertionError("host %d: paxlume ended with %d after Ctrl+Q" % (host.index,
                                                                                 status))

    def quit_and_restart(self):
        # Quit with the target picker open: it ends with the program, which exits cleanly.
        path = os.path.join(self.b.home, "outbox", "left-open.bin")
        write_random_file(path, 64 * 1024)
        handed = self.b.call("run", args=[path])
        if handed["status"] != 0:
            raise AssertionError("paxlume FILE ended with %d: %s" % (handed["status"],
                                                                     handed["stderr"]))
        self.b.call("press", role=BUTTON, name="Open Paxlume", timeout=30)
        picker_title = "Send left-open.bin"
        self.b.call("find", role=LABEL, name=picker_title, timeout=30)
        self.shot("picker-at-quit")
        self.quit(self.b)
        self.connected(self.a, 0)
        self.shot("offline")
        self.share_panel_offline()
        self.b.call("start")
        self.b.call("find", role="heading", name=dict(SECTIONS)["Sync"], timeout=90)
        # The share is still staged, and offered once more; this time it is dismissed.
        self.b.call("find", role=LABEL, name=picker_title, timeout=30)
        self.b.call("key", keys="escape")
        self.b.call("gone", role=LABEL, name=picker_title)
        for host in self.hosts:
            self.connected(host, 1)

    def quit_both(self):
        for host in self.hosts:
            self.quit(host)

    # --- running ---------------------------------------------------------------------------

    def shot(self, name):
        for host in self.hosts:
            host.call("screenshot", path=os.path.join(
                self.shots, "%02d-%s-h%d.png" % (self.step_number, name, host.index)))

    def check_logs(self):
        for host in self.hosts:
            faults = host.log_faults()
            if faults:
                raise AssertionError("host %d's log reports:\n  %s\n(see %s)"
                                     % (host.index, "\n  ".join(faults[:20]), host.log_path))

    def run(self, steps):
        for step in steps:
            self.step_number += 1
            started = time.monotonic()
            name = step.__name__.replace("_", "-")
            print("step %d: %s" % (self.step_number, name), flush=True)
            step()
            if step is not self.quit_both:
                self.shot(name)
            self.check_logs()
            print("  done in %.1f s" % (time.monotonic() - started), flush=True)

    def report_failure(self):
        for host in self.hosts:
            try:
                host.call("screenshot", path=os.path.join(
                    self.shots, "%02d-failed-h%d.png" % (self.step_number, host.index)))
                host.call("dump", path=os.path.join(
                    self.shots, "%02d-failed-h%d-tree.txt" % (self.step_number, host.index)))
            except Exception as error:  # the report goes on without what cannot be had
                print("host %d: no failure picture: %s" % (host.index, error))
            print("---- host %d: end of %s" % (host.index, host.log_path))
            if os.path.exists(host.log_path):
                with open(host.log_path, errors="replace") as log:
                    print("".join(log.readlines()[-40:]))


def main():
    harness = os.environ["PAXLUME_E2E_HARNESS"]
    if subprocess.run([harness, "require-root"]).returncode == SKIP:
        return SKIP
    world = os.environ["PAXLUME_GUI_WORLD"]
    binary = os.environ["PAXLUME_BINARY"]
    out = os.environ["PAXLUME_GUI_OUT"]
    shots = os.path.join(out, "gui-shots")
    work = os.path.join(out, "gui-work")
    for folder in (shots, work):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)

    started = time.monotonic()
    hosts = [GuiHost(harness, world, index, work, binary) for index in (1, 2)]
    scenario = Scenario(hosts, shots)
    steps = [scenario.setup_wizard, scenario.every_section, scenario.pairing,
             scenario.clipboard_both_ways, scenario.file_through_send_files,
             scenario.file_through_share_panel, scenario.folder_through_send_folder,
             scenario.pause_and_resume, scenario.rename,
             scenario.quit_and_restart, scenario.unpair, scenario.quit_both]
    status = 0
    try:
        scenario.run(steps)
    except (AssertionError, DriverError):
        traceback.print_exc()
        scenario.report_failure()
        status = 1
    finally:
        for host in hosts:
            host.close()
    print("GUI scenario %s in %.1f s; screenshots in %s"
          % ("passed" if status == 0 else "FAILED", time.monotonic() - started, shots))
    return status


if __name__ == "__main__":
    sys.exit(main())

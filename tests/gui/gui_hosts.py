"""Two real `paxlume` programs on harness hosts, each in its own desktop session, driven
through their hosts' AT-SPI drivers (gui_agent.py)."""

import json
import os
import re
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# What in a program's log fails the run: QML warnings and errors (they name a .qml file or come
# from the QML engine), sanitizer reports and crashes.
LOG_FAULTS = re.compile(
    r"\.qml:\d+|\bqml:|\bQML\b|Required property|AddressSanitizer|LeakSanitizer"
    r"|runtime error:|Segmentation fault|Aborted|terminate called"
)


class DriverError(AssertionError):
    pass


def wait_until(predicate, timeout, what, error=AssertionError, interval=0.1):
    """Polls `predicate` until it gives something true, which it returns; raises `error` when
    `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise error("timed out waiting for " + what)
        time.sleep(interval)


class GuiHost:
    def __init__(self, harness, world, index, work_dir, binary):
        self.index = index
        self.dir = os.path.join(work_dir, "h%d" % index)
        os.makedirs(os.path.join(self.dir, "log"), exist_ok=True)
        self.log_path = os.path.join(self.dir, "log", "paxlume.log")
        self.home = os.path.join(self.dir, "home")
        self._next_id = 0
        self._lock = threading.Lock()
        self.process = subprocess.Popen(
            [harness, "run", world, str(index), self.dir, "--",
             os.path.join(HERE, "gui-session.sh"), "/usr/bin/python3", "-u",
             os.path.join(HERE, "gui_agent.py"), binary, self.log_path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=open(os.path.join(self.dir, "log", "session.log"), "a"), text=True,
        )

    def call(self, cmd, **args):
        with self._lock:
            self._next_id += 1
            request = dict(args, id=self._next_id, cmd=cmd)
            self.process.stdin.write(json.dumps(request) + "\n")
            self.process.stdin.flush()
            line = self.process.stdout.readline()
        if not line:
            raise DriverError("host %d: its driver ended (see %s)" % (self.index, self.dir))
        try:
            reply = json.loads(line)
        except ValueError:
            raise DriverError("host %d: not a reply: %r" % (self.index, line))
        if not reply.get("ok"):
            raise DriverError("host %d: %s: %s%s" % (self.index, cmd, reply.get("error"),
                                                      "\n" + reply["trace"] if "trace" in reply
                                                      else ""))
        return reply

    def log_faults(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, errors="replace") as log:
            return [line.rstrip() for line in log if LOG_FAULTS.search(line)]

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except OSError:
                pass
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

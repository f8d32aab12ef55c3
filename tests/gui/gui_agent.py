#!/usr/bin/python3
"""The driver of one GUI test host: runs inside the host's desktop session (gui-session.sh),
starts and stops `paxlume` there and uses it only through AT-SPI, finding controls by role and
name. It reads one JSON command per line on stdin and answers each with one JSON line on stdout:
{"id": N, "ok": true, ...} or {"id": N, "ok": false, "error": "..."}.

Waits poll the accessibility tree with a deadline; nothing waits a fixed time in place of a
state."""

import json
import os
import subprocess
import sys
import traceback

import pyatspi
from gi.repository import Atspi

from gui_hosts import wait_until

POLL_INTERVAL = 0.1
APP_NAME = "Paxlume"
# X keysyms of the named keys that `key` presses; any other key is its own character.
KEYSYMS = {"escape": 0xFF1B}


class CommandError(Exception):
    pass


def role_name(acc):
    try:
        return acc.getRoleName()
    except Exception:
        return ""


def states(acc):
    try:
        return acc.getState()
    except Exception:
        return None


def is_visible(acc):
    state = states(acc)
    return state is not None and state.contains(pyatspi.STATE_VISIBLE)


def is_showing(acc):
    state = states(acc)
    return state is not None and state.contains(pyatspi.STATE_SHOWING)


def children(acc):
    try:
        count = acc.childCount
    except Exception:
        return []
    result = []
    for i in range(count):
        try:
            child = acc.getChildAtIndex(i)
        except Exception:
            continue
        if child is not None:
            result.append(child)
    return result


class Agent:
    def __init__(self, binary, log_path):
        self.binary = binary
        self.log_path = log_path
        self.process = None
        self.log_file = None

    # --- the program ---------------------------------------------------------------------

    def cmd_start(self, args):
        if self.process is not None and self.process.poll() is None:
            raise CommandError("paxlume is already running")
        self.log_file = open(self.log_path, "a", buffering=1)
        self.log_file.write("==== start ====\n")
        # The program chooses X11 itself when it sees the display.
        environment = {k: v for k, v in os.environ.items() if k != "QT_QPA_PLATFORM"}
        # Started in the home folder, as a desktop's launcher starts programs.
        self.process = subprocess.Popen(
            [self.binary], stdin=subprocess.DEVNULL, stdout=self.log_file,
            stderr=subprocess.STDOUT, env=environment, cwd=os.environ["HOME"]
        )
        return {"pid": self.process.pid}

    def cmd_waitExit(self, args):
        if self.process is None:
            raise CommandError("paxlume was not started")
        try:
            status = self.process.wait(timeout=args.get("timeout", 30))
        except subprocess.TimeoutExpired:
            raise CommandError("paxlume did not exit")
        self.process = None
        return {"status": status}

    def cmd_stop(self, args):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=args.get("timeout", 30))
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise CommandError("paxlume did not end on SIGTERM")
        status = self.process.returncode if self.process is not None else None
        self.process = None
        return {"status": status}

    def cmd_run(self, args):
        """Runs a second `paxlume` with arguments (it hands them to the running one)."""
        done = subprocess.run(
            [self.binary] + args["args"], stdin=subprocess.DEVNULL, capture_output=True,
            text=True, timeout=args.get("timeout", 30)
        )
        return {"status": done.returncode, "stderr": done.stderr[-2000:]}

    def cmd_raise(self, args):
        """Brings the running program's window forward as a person without a tray does: by
        starting `paxlume` again. Returns when the window is the active one."""
        self.cmd_run({"args": []})

        def active():
            return any(states(frame).contains(pyatspi.STATE_ACTIVE)
                       for app in self._apps() for frame in children(app)
                       if role_name(frame) == "frame" and frame.name == APP_NAME)

        self._wait(active, args.get("timeout", 20), "the window to be active")
        return {}

    # --- the accessibility tree ----------------------------------------------------------

    def _apps(self):
        desktop = pyatspi.Registry.getDesktop(0)
        return [app for app in children(desktop) if app.name == APP_NAME]

    def _walk(self, acc, hidden=False, depth=0):
        yield acc
        if depth > 60:
            return
        for child in children(acc):
            if hidden or is_visible(child):
                yield from self._walk(child, hidden, depth + 1)

    def _matches(self, role=None, name=None, contains=None, showing=True):
        found = []
        for app in self._apps():
            # Qt reports a control scrolled out of its window as not visible; looking for one
            # that is not showing takes those in too.
            for acc in self._walk(app, hidden=not showing):
                if role is not None and role_name(acc) != role:
                    continue
                try:
                    acc_name = acc.name or ""
                except Exception:
                    continue
                if name is not None and acc_name != name:
                    continue
                if contains is not None and contains not in acc_name:
                    continue
                if showing and not is_showing(acc):
                    continue
                found.append(acc)
        return found

    def _wait(self, predicate, timeout, what):
        return wait_until(predicate, timeout, what, CommandError, POLL_INTERVAL)

    def _find(self, args):
        role, name, contains = args.get("role"), args.get("name"), args.get("contains")
        index = args.get("index", 0)
        what = "%s %r" % (role or "any", name if name is not None else contains)
        reveal = args.get("reveal", False)

        def present():
            found = self._matches(role, name, contains, args.get("showing", True) and not reveal)
            return found[index] if len(found) > index else None

        acc = self._wait(present, args.get("timeout", 20), what)
        if reveal and not is_showing(acc):
            # As a screen reader user does: move the focus there, which scrolls it into view.
            self._action(acc, "SetFocus")
            self._wait(lambda: is_showing(acc), args.get("timeout", 20), what + " to show")
        return acc

    def _describe(self, acc):
        state = states(acc)
        info = {"role": role_name(acc), "name": acc.name or ""}
        if state is not None:
            info["checked"] = state.contains(pyatspi.STATE_CHECKED)
            info["focused"] = state.contains(pyatspi.STATE_FOCUSED)
            info["enabled"] = state.contains(pyatspi.STATE_ENABLED)
        try:
            text = acc.queryText()
            info["text"] = text.getText(0, -1)
        except NotImplementedError:
            pass
        except Exception:
            pass
        return info

    def cmd_find(self, args):
        return self._describe(self._find(args))

    def cmd_gone(self, args):
        role, name, contains = args.get("role"), args.get("name"), args.get("contains")
        what = "%s %r to go" % (role or "any", name if name is not None else contains)
        self._wait(lambda: not self._matches(role, name, contains, args.get("showing", True)),
                   args.get("timeout", 20), what)
        return {}

    def cmd_dump(self, args):
        """Writes the whole tree (every application on the bus) to a file, for a failure report."""
        lines = []

        def walk(acc, depth):
            state = states(acc)
            flags = ""
            if state is not None:
                flags = "".join(flag for flag, code in (("v", pyatspi.STATE_VISIBLE),
                                                        ("s", pyatspi.STATE_SHOWING),
                                                        ("f", pyatspi.STATE_FOCUSED))
                                if state.contains(code))
            lines.append("%s%s %r [%s]" % ("  " * depth, role_name(acc), acc.name, flags))
            if depth < 60:
                for child in children(acc):
                    walk(child, depth + 1)

        walk(pyatspi.Registry.getDesktop(0), 0)
        with open(args["path"], "w") as out:
            out.write("\n".join(lines) + "\n")
        return {}

    def cmd_names(self, args):
        """The names of every showing node of a role, in tree order."""
        return {"names": [acc.name for acc in self._matches(args.get("role"), None,
                                                              args.get("contains"))]}

    def _action(self, acc, action):
        try:
            actions = acc.queryAction()
        except NotImplementedError:
            raise CommandError("%s %r has no actions" % (role_name(acc), acc.name))
        names = [actions.getName(i) for i in range(actions.nActions)]
        if action not in names:
            raise CommandError("%s %r has no %s action (has %s; interfaces %s)"
                               % (role_name(acc), acc.name, action, names, acc.get_interfaces()))
        if not actions.doAction(names.index(action)):
            raise CommandError("%s on %r was refused" % (action, acc.name))

    def cmd_press(self, args):
        acc = self._find(args)
        state = states(acc)
        if state is not None and not state.contains(pyatspi.STATE_ENABLED):
            self._wait(lambda: states(acc).contains(pyatspi.STATE_ENABLED),
                       args.get("timeout", 20), "%r to be enabled" % acc.name)
        self._action(acc, args.get("action", "Press"))
        return {}

    def cmd_pressHolding(self, args):
        """Presses the showing node of a role that holds a descendant named `holds` (a list row
        named only by its labels, such as a file in the file dialog)."""

        def holder():
            for acc in self._matches(args["role"]):
                if any(node.name == args["holds"] for node in self._walk(acc)):
                    return acc
            return None

        acc = self._wait(holder, args.get("timeout", 20),
                         "%s holding %r" % (args["role"], args["holds"]))
        self._action(acc, args.get("action", "Press"))
        return {}

    def cmd_type(self, args):
        acc = self._find(args)
        try:
            editable = acc.queryEditableText()
        except NotImplementedError:
            raise CommandError("%r takes no text" % acc.name)
        if not editable.setTextContents(args["text"]):
            raise CommandError("%r refused the text" % acc.name)
        got = acc.queryText().getText(0, -1)
        if got != args["text"]:
            raise CommandError("%r holds %r after typing" % (acc.name, got))
        return {}

    def cmd_focus(self, args):
        acc = self._find(args)
        if not acc.queryComponent().grabFocus():
            raise CommandError("%r did not take the focus" % acc.name)
        self._wait(lambda: states(acc).contains(pyatspi.STATE_FOCUSED), args.get("timeout", 10),
                   "%r to be focused" % acc.name)
        return {}

    def cmd_key(self, args):
        """Presses a key combination (for example "ctrl+q" or "escape") in the focused window,
        through the accessibility registry's synthetic keyboard, as an on-screen keyboard
        would."""
        parts = args["keys"].lower().split("+")
        masks = {"ctrl": 1 << 2, "shift": 1 << 0, "alt": 1 << 3}
        mask = 0
        for part in parts[:-1]:
            mask |= masks[part]
        if mask:
            Atspi.generate_keyboard_event(mask, None, Atspi.KeySynthType.LOCKMODIFIERS)
        Atspi.generate_keyboard_event(KEYSYMS.get(parts[-1]) or ord(parts[-1]), None,
                                      Atspi.KeySynthType.SYM)
        if mask:
            Atspi.generate_keyboard_event(mask, None, Atspi.KeySynthType.UNLOCKMODIFIERS)
        return {}

    # --- the desktop around it -----------------------------------------------------------

    def cmd_screenshot(self, args):
        subprocess.run(["scrot", "--overwrite", args["path"]], check=True,
                       capture_output=True, timeout=30)
        return {}

    def cmd_clipSet(self, args):
        # xclip stays as the selection's owner in the background until another client takes it.
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=args["text"].encode(),
                       check=True, timeout=10)
        return {}

    def cmd_clipGet(self, args):
        done = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True,
                              timeout=10)
        return {"text": done.stdout.decode(errors="replace") if done.returncode == 0 else None}

    def cmd_waitClip(self, args):
        def has():
            done = subprocess.run(["xclip", "-selection", "clipboard", "-o"],
                                  capture_output=True, timeout=10)
            return done.returncode == 0 and done.stdout.decode(errors="replace") == args["text"]

        self._wait(has, args.get("timeout", 20), "the clipboard to hold the text")
        return {}

    def cmd_running(self, args):
        return {"running": self.process is not None and self.process.poll() is None}


def main():
    # Replies get their own copy of stdout; whatever a library or a child prints goes to stderr.
    replies = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    agent = Agent(sys.argv[1], sys.argv[2])
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        request = json.loads(line)
        reply = {"id": request.get("id")}
        try:
            handler = getattr(agent, "cmd_" + request["cmd"], None)
            if handler is None:
                raise CommandError("unknown command " + request["cmd"])
            reply.update(handler(request))
            reply["ok"] = True
        except CommandError as error:
            reply.update(ok=False, error=str(error))
        except Exception as error:  # a driver fault: report it, keep serving
            reply.update(ok=False, error="%s: %s" % (type(error).__name__, error),
                         trace=traceback.format_exc())
        replies.write(json.dumps(reply) + "\n")
        replies.flush()
    if agent.process is not None and agent.process.poll() is None:
        agent.process.terminate()
        agent.process.wait(timeout=30)


if __name__ == "__main__":
    main()

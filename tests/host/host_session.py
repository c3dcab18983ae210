"""A program under test whose standard output is read line by line on a thread of its own.

Reading with select() on a buffered text reader loses lines: when several arrive in one read, the rest sit in
Python's buffer while select() waits on a descriptor that has nothing more to say. Here a thread blocks in
readline() and hands each line over through a queue, so no line waits behind a select().
"""
import json
import os
import queue
import signal
import subprocess
import threading
import time


class Session:
    def __init__(self, argv, env=None, cwd=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, bufsize=1, env=env, cwd=cwd)
        self.lines = queue.Queue()
        self.events = []
        self.raw_events = []  # the lines of `events` as the program wrote them
        self._errors = []
        self._out = threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines.put), daemon=True)
        self._err = threading.Thread(target=self._pump, args=(self.proc.stderr, self._errors.append), daemon=True)
        self._out.start()
        self._err.start()

    @staticmethod
    def _pump(stream, put):
        for line in iter(stream.readline, ""):
            put(line)
        put(None)  # end of output

    def messages(self):
        """What the program wrote to standard error so far."""
        return "".join(line for line in list(self._errors) if line is not None)

    def read_until(self, match, limit=120):
        """The first event (a JSON line) after those read so far for which match() holds; None when output ends
        or `limit` seconds pass first."""
        deadline = time.monotonic() + limit
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                self.lines.put(None)  # stays ended for later reads
                return None
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if not isinstance(event, dict):
                continue
            self.events.append(event)
            self.raw_events.append(line.rstrip("\n"))
            if match(event):
                return event

    def wait_for_message(self, text, limit=60):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if text in self.messages():
                return True
            time.sleep(0.05)
        return False

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def wait(self, limit=60):
        """The exit status, or None when the program still runs after `limit` seconds."""
        try:
            status = self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            return None
        self._err.join(timeout=10)
        return status

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._out.join(timeout=10)
        self._err.join(timeout=10)


def event_is(name, **fields):
    return lambda e: e.get("event") == name and all(e.get(k) == v for k, v in fields.items())

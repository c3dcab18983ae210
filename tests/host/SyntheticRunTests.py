#!/usr/bin/env python3
"""What `scripts/run` starts with no arguments: the test host over the synthetic models, a controlled meeting typed
at its prompt. The recorder must reach "ready", run the meeting to its transcript, and end with status 0 on `quit`.

usage: SyntheticRunTests.py CORVANE_HOST
"""
import json
import os
import select
import subprocess
import sys
import time


def main():
    host = sys.argv[1]
    proc = subprocess.Popen([host, "--synthetic"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, bufsize=1)
    events = []
    failures = []

    def read_until(match, limit=120):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 0.5)
            if not ready:
                if proc.poll() is not None:
                    break
                continue
            line = proc.stdout.readline()
            if not line:
                break
            try:
                event = json.loads(line)
            except ValueError:
                continue
            events.append(event)
            if match(event):
                return event
        return None

    def send(line):
        proc.stdin.write(line + "\n")
        proc.stdin.flush()

    try:
        if not read_until(lambda e: e.get("event") == "ready"):
            failures.append("no \"ready\" event")
        else:
            send("control action=start requestId=start microphoneOnly=true threadTitle=Demo")
            reply = read_until(lambda e: e.get("event") == "control-reply" and e.get("requestId") == "start")
            if not reply or not reply.get("result", {}).get("ok"):
                failures.append(f"start refused: {reply}")
            send("control action=context requestId=words")
            reply = read_until(lambda e: e.get("event") == "control-reply" and e.get("requestId") == "words")
            if not reply or not reply.get("result", {}).get("words"):
                failures.append(f"no live words: {reply}")
            send("control action=stop requestId=stop")
            transcript = read_until(lambda e: e.get("event") == "transcript")
            if not transcript or not transcript.get("words"):
                failures.append(f"no transcript with words: {transcript}")
            # A transcript handed on waits for its recap ("generating"), so quit asks first: answer "Quit".
            send(":answer Quit")
            send("quit")
            read_until(lambda e: e.get("event") == "exit", limit=60)
        try:
            status = proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            failures.append("the host did not end after quit")
            status = None
        if status != 0:
            failures.append(f"exit status {status}, not 0")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    errors = proc.stderr.read()
    if failures:
        print("FAILED:", "; ".join(failures))
        print("events:", [e.get("event") for e in events])
        print("host's messages:\n" + errors[-4000:])
        print("0 passed, 1 failed")
        return 1
    print("events:", [e.get("event") for e in events])
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

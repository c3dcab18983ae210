#!/usr/bin/env python3
"""What `scripts/run` starts with no arguments: the test host over the synthetic models, a controlled meeting typed
at its prompt. The recorder must reach "ready", run the meeting to its transcript, tell the person at the prompt
what an unanswered alert asked, end with status 0 on an answered `quit`, and end the meeting on Ctrl-C (SIGINT to
the host) with its last events printed and no scratch folder left behind; after the meeting, Ctrl-C answers the
quit question "Quit". A storage root that cannot be made is explained, with status 2.

usage: SyntheticRunTests.py CORVANE_HOST
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_session import Session, event_is  # noqa: E402

START = "control action=start requestId=start microphoneOnly=true threadTitle=Demo"


def start_meeting(session, failures):
    if not session.read_until(event_is("ready")):
        failures.append("no \"ready\" event")
        return False
    session.send(START)
    reply = session.read_until(event_is("control-reply", requestId="start"))
    if not reply or not reply.get("result", {}).get("ok"):
        failures.append(f"start refused: {reply}")
        return False
    return True


def scratch_folders(session):
    """The storage root and work folder the host named; both are temporary and must be gone after it ends."""
    match = re.search(r"started \(pid (\d+)\), storage (\S+)", session.messages())
    return (int(match.group(1)), match.group(2).strip('"')) if match else (None, None)


def case_meeting_and_unanswered_quit(host, failures):
    session = Session([host, "--synthetic"])
    try:
        if not start_meeting(session, failures):
            return
        session.send("control action=context requestId=words")
        reply = session.read_until(event_is("control-reply", requestId="words"))
        if not reply or not reply.get("result", {}).get("words"):
            failures.append(f"no live words: {reply}")
        session.send("control action=stop requestId=stop")
        transcript = session.read_until(event_is("transcript"))
        if not transcript or not transcript.get("words"):
            failures.append(f"no transcript with words: {transcript}")
        # A transcript handed on waits for its recap, so quit asks first; unanswered, it keeps the recorder open
        # and the host says what was asked and how to answer.
        session.send("quit")
        if not session.wait_for_message("with no answer queued, took \"Keep open\""):
            failures.append("an unanswered quit question was not reported")
        else:
            explained = session.messages().split("with no answer queued")[-2]
            if "Quit and discard unsaved meeting data?" not in explained:
                failures.append("the unanswered question's text was not shown")
            if "type `:answer Quit` and send the command again" not in session.messages():
                failures.append("the host did not say how to answer the question")
        session.send(":answer Quit")
        session.send("quit")
        if not session.read_until(event_is("exit"), limit=60):
            failures.append("no \"exit\" after an answered quit")
        status = session.wait()
        if status != 0:
            failures.append(f"exit status {status}, not 0")
    finally:
        session.close()
        if failures:
            print("events:", [e.get("event") for e in session.events])
            print("host's messages:\n" + session.messages()[-4000:])


def case_interrupt_ends_meeting_and_cleans_up(host, failures):
    session = Session([host, "--synthetic"])
    try:
        if not start_meeting(session, failures):
            return
        pid, storage = scratch_folders(session)
        if storage is None or not os.path.isdir(storage):
            failures.append("the host did not name its scratch storage root")
        session.interrupt()
        # The recorder gets the SIGINT and ends the meeting; what it writes on the way out still reaches the screen:
        # the words heard so far, then "exit".
        transcript = session.read_until(event_is("transcript"), limit=60)
        if not transcript or not transcript.get("words"):
            failures.append(f"no transcript with words printed after Ctrl-C: {transcript}")
        if not session.read_until(event_is("exit"), limit=60):
            failures.append("no \"exit\" printed after Ctrl-C")
        status = session.wait()
        if status is None:
            failures.append("the host did not end after Ctrl-C")
        if "recorder exited with status" not in session.messages():
            failures.append("the host did not wait for the recorder after Ctrl-C")
        if storage is not None and os.path.exists(storage):
            failures.append(f"scratch storage root left behind: {storage}")
        if pid is not None:
            try:
                os.kill(pid, 0)
                failures.append("the recorder still runs after the host ended")
            except ProcessLookupError:
                pass
    finally:
        session.close()
        if failures:
            print("events:", [e.get("event") for e in session.events])
            print("host's messages:\n" + session.messages()[-4000:])


def case_interrupt_after_the_meeting_answers_quit(host, failures):
    """Ctrl-C once the meeting has stopped: the recorder asks before quitting (a recap is pending), and Ctrl-C is the
    answer "Quit": the recorder ends at the first Ctrl-C with status 0."""
    session = Session([host, "--synthetic"])
    pid = None
    try:
        if not start_meeting(session, failures):
            return
        pid, _ = scratch_folders(session)
        session.send("control action=stop requestId=stop")
        if not session.read_until(event_is("transcript")):
            failures.append("no transcript after the stop")
            return
        session.interrupt()
        if not session.read_until(event_is("exit"), limit=30):
            failures.append("no \"exit\" after one Ctrl-C")
        status = session.wait(limit=30)
        if status != 0:
            failures.append(f"exit status {status} after one Ctrl-C, not 0")
        if "took \"Keep open\"" in session.messages():
            failures.append("the quit question was answered \"Keep open\"")
    finally:
        session.close()
        if pid is not None:
            try:
                os.kill(pid, 9)  # only when the recorder outlived its host (the failure above)
            except ProcessLookupError:
                pass
        if failures:
            print("host's messages:\n" + session.messages()[-4000:])


def case_unusable_storage_root_is_explained(host, failures):
    """A storage root that cannot be made ends the host with the reason and status 2, not an abort."""
    env = dict(os.environ, CORVANE_STORAGE="/proc/nope")
    session = Session([host], env=env)
    try:
        status = session.wait(limit=30)
        messages = session.messages()
        if status != 2:
            failures.append(f"exit status {status}, not 2")
        if "/proc/nope" not in messages or "cannot be used" not in messages:
            failures.append("the reason was not printed")
        if "terminate called" in messages:
            failures.append("the host aborted")
    finally:
        session.close()
        if failures:
            print("host's messages:\n" + session.messages()[-4000:])


def main():
    host = sys.argv[1]
    cases = [case_meeting_and_unanswered_quit, case_interrupt_ends_meeting_and_cleans_up,
             case_interrupt_after_the_meeting_answers_quit, case_unusable_storage_root_is_explained]
    failed = 0
    for case in cases:
        failures = []
        case(host, failures)
        if failures:
            failed += 1
            print(f"FAILED {case.__name__}:", "; ".join(failures))
        else:
            print(f"ok {case.__name__}")
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

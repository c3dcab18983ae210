#!/usr/bin/env python3
"""The README's commands, run as typed: every `scripts/run` example of its Examples block through scripts/run itself
(RUN_PREBUILT=1 with BUILD_DIR naming this build tree, so the same argument handling starts the programs built here),
and its session typed line by line, each event it shows checked against what the recorder printed (every
"key":"text" and "key":true/false the README shows must be in the printed line; "..." stands for the rest).

usage: ReadmeExamplesTests.py REPOSITORY BUILD_TREE
"""
import os
import re
import shlex
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_session import Session, event_is  # noqa: E402

FRAGMENT = re.compile(r'"[A-Za-z]+":(?:"(?:[^"\\]|\\.)*"|true|false)')


def fenced_block_after(text, marker):
    """The lines of the first fenced block after the line that starts with `marker`."""
    at = text.index(marker)
    start = text.index("```\n", at) + 4
    return text[start:text.index("```", start)].splitlines()


def readme_examples(readme):
    examples = []
    for line in fenced_block_after(readme, "Examples"):
        command, _, comment = line.partition("#")
        words = shlex.split(command)
        if words and words[0] == "scripts/run":
            examples.append((tuple(words[1:]), comment.strip()))
    return examples


def run_session(session, lines, failures):
    """Types the README session's lines and checks each event and host message it shows, in order."""
    for line in lines:
        if line.startswith("> "):
            session.send(line[2:])
        elif line.startswith("{"):
            name = re.search(r'"event":"([^"]+)"', line).group(1)
            request = re.search(r'"requestId":"([^"]+)"', line)
            match = event_is(name, requestId=request.group(1)) if request else event_is(name)
            if not session.read_until(match):
                failures.append(f"no event for README line {line[:80]}")
                return
            printed = session.raw_events[-1]
            for fragment in FRAGMENT.findall(line):
                if fragment not in printed:
                    failures.append(f"README shows {fragment}, the recorder printed {printed[:300]}")
        elif line.startswith("corvane-host: "):
            fragments = FRAGMENT.findall(line) or [line.split("...")[0].rstrip(", ")]
            for fragment in fragments:
                if not session.wait_for_message(fragment):
                    failures.append(f"the host did not print {fragment!r} (README: {line[:80]})")


def check_session(session, readme, failures):
    block = [line for line in fenced_block_after(readme, "A session with `scripts/run`")]
    run_session(session, block, failures)
    if session.wait() != 0:
        failures.append("the README session did not end with status 0")


def check_self_test(session, readme, failures):
    check = session.read_until(lambda e: e.get("event") == "check" and "mode" in e, limit=900)
    if not check or check.get("ok") is not True or check.get("mode") != "--self-test":
        failures.append(f"self-test verdict: {check}; results: "
                        f"{[e for e in session.events if e.get('event') == 'synthetic-results']}")
    status = session.wait(limit=120)
    if status != 0:
        failures.append(f"self-test status {status}, not 0")


def check_plain(session, readme, failures, data_home):
    models = os.path.join(data_home, "Corvane", "models")
    if not session.read_until(event_is("status", code="models-unavailable")):
        failures.append("no \"models-unavailable\" from the recorder without models")
        return
    if not session.wait_for_message(f"did not load from \"{models}\""):
        failures.append(f"the host did not say the models are looked for in {models}")
    start = next(line[2:] for line in fenced_block_after(readme, "A session with") if line.startswith("> "))
    session.send(start)
    reply = session.read_until(event_is("control-reply", requestId="start"))
    error = (reply or {}).get("result", {}).get("error", "")
    if "did not load" not in error or models not in error or "--models" not in error:
        failures.append(f"the blocked recorder's refusal does not say why and what unblocks it: {reply}")
    session.send(":close")
    if session.wait() is None:
        failures.append("the plain recorder did not end when its input closed")
    if "does not support" in session.messages():
        failures.append("the headless recorder printed a window system's complaint")


def main():
    root, tree = sys.argv[1], sys.argv[2]
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    checks = {(): check_session, ("--synthetic", "--self-test"): check_self_test, ("--plain",): check_plain}
    env = dict(os.environ, RUN_PREBUILT="1", BUILD_DIR=tree)
    env.pop("CORVANE_STORAGE", None)
    env.pop("CORVANE_MODELS", None)
    passed = failed = 0
    for arguments, comment in readme_examples(readme):
        label = " ".join(("scripts/run",) + arguments)
        if "needs the network" in comment:
            print(f"skipped {label} (needs the network)")
            continue
        failures = []
        check = checks.get(arguments)
        if check is None:
            failures.append("the README shows this example but no check here runs it")
        else:
            with tempfile.TemporaryDirectory(prefix="corvane-readme-") as data_home:
                session = Session([os.path.join(root, "scripts", "run"), *arguments],
                                  env=dict(env, XDG_DATA_HOME=data_home), cwd=root)
                try:
                    if check is check_plain:
                        check(session, readme, failures, data_home)
                    else:
                        check(session, readme, failures)
                finally:
                    session.close()
                    if failures:
                        print("events:", [e.get("event") for e in session.events])
                        print("host's messages:\n" + session.messages()[-3000:])
        if failures:
            failed += 1
            print(f"FAILED {label}:", "; ".join(failures))
        else:
            passed += 1
            print(f"ok {label}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())

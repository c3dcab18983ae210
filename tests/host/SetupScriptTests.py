#!/usr/bin/env python3
"""scripts/setup as every run of scripts/run and scripts/test starts it: one package query for all packages (a query
per package took seconds on a busy machine), and apt-get only for what is missing, an unknown package included.
dpkg-query, apt-get and sudo are stubs first on PATH that log their calls.

usage: SetupScriptTests.py REPOSITORY
"""
import os
import subprocess
import sys
import tempfile

DPKG_QUERY = r"""#!/usr/bin/env bash
# Logs its call; lists every package asked for as installed, except those named in STUB_REMOVED (removed, its
# configuration kept) and STUB_UNKNOWN (never heard of: not listed, and the exit status is 1, as dpkg-query does).
format="" status=0 asked=()
for a in "$@"; do
  case "$a" in
    -W) ;;
    -f=*) format="${a#-f=}" ;;
    *)
      asked+=("$a")
      if [[ " $STUB_UNKNOWN " == *" $a "* ]]; then
        echo "dpkg-query: no packages found matching $a" >&2; status=1
      elif [[ " $STUB_REMOVED " == *" $a "* ]]; then
        echo "$a deinstall ok config-files"
      else
        echo "$a install ok installed"
      fi ;;
  esac
done
echo "dpkg-query ${asked[*]}" >> "$STUB_LOG"
[[ "$format" == '${Package} ${Status}\n' ]] || { echo "unexpected format: $format" >&2; exit 9; }
exit $status
"""
LOGGER = """#!/usr/bin/env bash
echo "{name} $*" >> "$STUB_LOG"
"""
SUDO = """#!/usr/bin/env bash
exec "$@"
"""


def wanted(repo):
    with open(os.path.join(repo, "scripts", "packages.txt")) as f:
        return [line.strip() for line in f if line.strip() and not line.strip().startswith("#")]


def run_setup(repo, removed=(), unknown=()):
    with tempfile.TemporaryDirectory(prefix="setup-stubs-") as stubs:
        log = os.path.join(stubs, "calls.log")
        open(log, "w").close()
        for name, text in (("dpkg-query", DPKG_QUERY), ("apt-get", LOGGER.format(name="apt-get")), ("sudo", SUDO)):
            path = os.path.join(stubs, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        env = dict(os.environ, PATH=stubs + os.pathsep + os.environ.get("PATH", ""), STUB_LOG=log,
                   STUB_REMOVED=" ".join(removed), STUB_UNKNOWN=" ".join(unknown))
        done = subprocess.run(["bash", os.path.join(repo, "scripts", "setup")], env=env, capture_output=True,
                              text=True, timeout=120)
        with open(log) as f:
            return done.returncode, [line.split() for line in f.read().splitlines()], done.stderr


def main():
    repo = sys.argv[1]
    packages = wanted(repo)
    failures = []

    status, calls, errors = run_setup(repo)
    queries = [c for c in calls if c[0] == "dpkg-query"]
    if status != 0:
        failures.append(f"all installed: status {status}: {errors}")
    if len(queries) != 1:
        failures.append(f"all installed: {len(queries)} package queries, not 1")
    elif sorted(queries[0][1:]) != sorted(packages):
        failures.append(f"all installed: the query asked for {queries[0][1:]}")
    if any(c[0] == "apt-get" for c in calls):
        failures.append(f"all installed: apt-get ran: {[c[:6] for c in calls if c[0] == 'apt-get']}")

    removed, unknown = packages[0], packages[-1]
    status, calls, errors = run_setup(repo, removed=[removed], unknown=[unknown])
    if status != 0:
        failures.append(f"two missing: status {status}: {errors}")
    if sum(c[0] == "dpkg-query" for c in calls) != 1:
        failures.append(f"two missing: {sum(c[0] == 'dpkg-query' for c in calls)} package queries, not 1")
    installs = [c for c in calls if c[0] == "apt-get" and "install" in c]
    if [c for c in calls if c[0] == "apt-get" and "update" in c] == [] or len(installs) != 1:
        failures.append(f"two missing: apt-get calls {calls}")
    elif sorted(a for a in installs[0][1:] if not a.startswith("-") and a != "install") != sorted([removed, unknown]):
        failures.append(f"two missing: installed {installs[0][:8]}..., not {removed} and {unknown}")

    for failure in failures:
        print("FAILED", failure)
    failed = len({f.split(":")[0] for f in failures})
    print(f"{2 - failed} passed, {failed} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

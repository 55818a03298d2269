#!/usr/bin/env python3
"""The host's side of the suite in the ARM guest.

  ctest_vm.py list BUILD_DIR JOB_DIR [REGEX]
                                        one script per CTest test (whose name
                                        REGEX finds) in JOB/tests
  ctest_vm.py report JOB_DIR SECONDS    CTest's report of what the guest ran

ctest is an x86 program: the tests are listed here with CTest's own JSON
and the emulator that CTest puts before each command is left out, since the
guest runs ARM programs itself.
"""
import json
import os
import re
import shlex
import subprocess
import sys


# Tests whose own time assertions the guest cannot meet, and why; they run
# in every other preset. Shown as skipped, with the reason.
GUEST_EXCLUDED = {
    "test_http_client.HttpMalformed.EachAnswerGivesItsCode":
        "an endless head is read one system call per byte: 64 KiB take ~14 s here, the test allows 10",
    "test_https.HttpsMisbehaveTest.MalformedAnswersGiveTheirCodes":
        "the same head reader over TLS: past the test's 10 s in the guest",
}


def list_tests(build, job, pattern=None):
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                         check=True, capture_output=True, text=True).stdout
    tests = json.loads(out)["tests"]
    if pattern:
        tests = [t for t in tests if re.search(pattern, t["name"])]
    os.makedirs(os.path.join(job, "tests"), exist_ok=True)
    index = []
    for n, t in enumerate(tests, 1):
        command = t.get("command", [])
        if command and os.path.basename(command[0]).startswith("qemu-arm"):
            command = command[1:]
            while command and command[0].startswith("-"):
                command = command[2:]  # "-L /" and the like
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        lines = ["export PHONEBASE_TEST_EMULATOR=''"]
        if t["name"] in GUEST_EXCLUDED:
            lines.append("echo '[  SKIPPED ] not run in the guest: %s'" % GUEST_EXCLUDED[t["name"]].replace("'", ""))
            lines.append("exit 0")
        for kv in props.get("ENVIRONMENT", []):
            k, _, v = kv.partition("=")
            lines.append("export %s=%s" % (k, shlex.quote(v)))
        if "WORKING_DIRECTORY" in props:
            lines.append("cd %s || exit 127" % shlex.quote(props["WORKING_DIRECTORY"]))
        lines.append("exec " + " ".join(shlex.quote(w) for w in command))
        with open(os.path.join(job, "tests", "%d.sh" % n), "w") as f:
            f.write("\n".join(lines) + "\n")
        with open(os.path.join(job, "tests", "%d.timeout" % n), "w") as f:
            f.write("%d\n" % int(props.get("TIMEOUT", 1500)))
        index.append({"n": n, "name": t["name"], "timeout": props.get("TIMEOUT", 1500),
                      "skip": props.get("SKIP_REGULAR_EXPRESSION", []),
                      "fail": props.get("FAIL_REGULAR_EXPRESSION", []),
                      "will_fail": props.get("WILL_FAIL", False)})
    with open(os.path.join(job, "index.json"), "w") as f:
        json.dump(index, f)
    print(len(index))


def report(job, seconds):
    with open(os.path.join(job, "index.json")) as f:
        index = json.load(f)
    total = len(index)
    width = len(str(total))
    name_width = max(len(t["name"]) for t in index) if index else 0
    failed, skipped = [], []
    logs = {}
    for i, t in enumerate(index, 1):
        base = os.path.join(job, "out", str(t["n"]))
        try:
            rc = int(open(base + ".rc").read().strip())
            start, end = (float(x) for x in open(base + ".time").read().split())
            log = open(base + ".log", errors="replace").read()
            spent = end - start
        except (OSError, ValueError):
            rc, spent, log = None, 0.0, ""
        if rc is None:
            state = "Not Run"
        elif spent >= float(t["timeout"]) or rc == 137 and spent >= float(t["timeout"]) - 1:
            state = "Timeout"
        elif any(re.search(r, log) for r in t["skip"]):
            state = "Skipped"
        else:
            ok = rc == 0 and not any(re.search(r, log) for r in t["fail"])
            if t["will_fail"]:
                ok = not ok
            state = "Passed" if ok else "Failed"
        dots = "." * max(3, name_width + 3 - len(t["name"]))
        shown = state if state == "Passed" else "***" + state
        print("%*d/%d Test #%*d: %s %s %8s %7.2f sec" % (width, i, total, width, t["n"], t["name"], dots,
                                                        shown, spent))
        if state in ("Failed", "Timeout", "Not Run"):
            failed.append((t, state))
            logs[t["n"]] = log
            sys.stdout.write(log[-20000:])
        elif state == "Skipped":
            skipped.append(t)
    passed = total - len(failed) - len(skipped)
    ran = total - len(skipped)
    share = 100 if ran == 0 or not failed else int(100 * (ran - len(failed)) / ran)
    print("\n%d%% tests passed, %d tests failed out of %d\n" % (share, len(failed), ran))
    print("Total Test time (real) = %.2f sec" % seconds)
    if skipped:
        print("\nThe following tests did not run:")
        for t in skipped:
            print("\t%*d - %s (Skipped)" % (width, t["n"], t["name"]))
    if failed:
        print("\nThe following tests FAILED:")
        for t, state in failed:
            print("\t%*d - %s (%s)" % (width, t["n"], t["name"], state))
    return 1 if failed or passed == 0 and total > 0 else 0


if __name__ == "__main__":
    if len(sys.argv) in (4, 5) and sys.argv[1] == "list":
        list_tests(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) == 5 else None)
    elif len(sys.argv) == 4 and sys.argv[1] == "report":
        sys.exit(report(sys.argv[2], float(sys.argv[3])))
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)

#!/bin/sh
# In the ARM guest: runs the listed test scripts JOB/tests/N.sh, JOBS at a
# time, each bounded by its own time; writes JOB/out/N.log, N.rc, N.time.
#   guest-tests.sh JOB JOBS
set -u
job=$1 jobs=$2
mkdir -p "$job/out"
now() { cut -d' ' -f1 /proc/uptime; }
ls "$job/tests" | grep '\.sh$' | sed 's/\.sh$//' | sort -n | xargs -P "$jobs" -n 1 sh -c '
    job=$0 n=$1
    limit=$(cat "$job/tests/$n.timeout")
    start=$(cut -d" " -f1 /proc/uptime)
    timeout -s KILL "$limit" sh "$job/tests/$n.sh" >"$job/out/$n.log" 2>&1 </dev/null
    rc=$?
    end=$(cut -d" " -f1 /proc/uptime)
    echo "$start $end" >"$job/out/$n.time"
    echo $rc >"$job/out/$n.rc"
' "$job"
echo "guest: tests done at $(now)s"

#!/bin/sh
# System calls per message of a send round trip, counted with strace: the
# sending thread's and the receiving thread's, from the difference between
# 2000 and 1000 sends (so setup does not count).
#   sh bench/send_syscalls.sh [build/default/bench/bench_message]
set -eu
BENCH=${1:-build/default/bench/bench_message}
command -v strace >/dev/null || { echo "strace is not installed (apt-get install strace)" >&2; exit 1; }
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT

# count N -> "sender receiver" system calls of the run with N sends
count() {
    rm -f "$DIR"/t.*
    strace -f -ff -o "$DIR/t" "$BENCH" --benchmark_filter="^BM_SendCount/$1/" >/dev/null 2>&1
    main=$(grep -l '^execve(' "$DIR"/t.* | head -1)
    # the receiving thread: the one that read most datagrams
    recv=$(grep -c 'recvmsg(' "$DIR"/t.* | sort -t: -k2 -n | tail -1 | sed 's/:[0-9]*$//')
    echo "$(grep -vc -e '^+++' -e '^---' "$main") $(grep -vc -e '^+++' -e '^---' "$recv")"
}
set -- $(count 1000) $(count 2000)
echo "per message: sender $(( ($3 - $1 + 500) / 1000 )), receiver $(( ($4 - $2 + 500) / 1000 ))"

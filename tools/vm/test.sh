#!/bin/sh
# The armhf suite in the ARM guest (qemu-system-arm, Debian's kernel and its
# drivers): lists the tests of BUILD_DIR with CTest, boots the guest, runs
# them there in parallel and reports as CTest does. Exit status 0 only when
# the guest finished and every test passed or skipped.
#
#   tools/vm/test.sh [BUILD_DIR [REGEX]]   (default build/armhf; REGEX picks
#                                          tests by name, as ctest -R)
# PHONEBASE_VM_CPUS (default: the host's, at most 4) and
# PHONEBASE_VM_TIMEOUT (seconds for the whole guest, default 3000).
set -eu
cd "$(dirname "$0")/../.."
src=$(pwd)
build=$(cd "${1:-build/armhf}" && pwd)
pattern=${2:-}
guest="$src/build/vm"
sh tools/vm/prepare.sh "$guest"

cpus=${PHONEBASE_VM_CPUS:-$(nproc)}
[ "$cpus" -gt 4 ] && cpus=4
limit=${PHONEBASE_VM_TIMEOUT:-3000}
job="$build/vm-job${pattern:+-some}"
rm -rf "$job"
mkdir -p "$job"
echo "$guest/armhf-usr/usr" >"$job/usr-layer"
printf '%s\n' "$src" "$build" >"$job/trees"
count=$(python3 tools/vm/ctest_vm.py list "$build" "$job" $pattern)
jobs=$((cpus * 2))
cat >"$job/job.sh" <<JOB
export PATH=/usr/local/bin:/usr/bin:/usr/sbin:/bin:/sbin HOME=/tmp LANG=C.UTF-8
echo "guest: \$(nproc) CPUs, kernel \$(uname -r)"
sh "$src/tools/vm/guest-setup.sh" "$build/bin" || exit 3
. /tmp/vm-devices
sh "$src/tools/vm/guest-tests.sh" /job $jobs
JOB
echo "Booting the ARM guest ($cpus CPUs) for $count tests, $jobs at a time"
t0=$(date +%s.%N)
rc=0
sh tools/vm/boot.sh "$guest" "$job" "$cpus" "$limit" || rc=$?
t1=$(date +%s.%N)
spent=$(echo "$t1 - $t0" | bc 2>/dev/null || python3 -c "print($t1 - $t0)")
sed 's/^/  /' "$job/console" 2>/dev/null | grep -E '^  (guest|kernel)' || true
case $rc in
    0) ;;
    124) echo "The guest ran out of its $limit s and was stopped." ;;
    125) echo "The guest stopped without a result; its console:"; tail -n 40 "$job/serial.log" "$job/console" 2>/dev/null ;;
    *) echo "The guest's job ended with status $rc; its console:"; tail -n 40 "$job/console" ;;
esac
report=0
python3 tools/vm/ctest_vm.py report "$job" "$spent" || report=$?
[ "$rc" -eq 0 ] && [ "$report" -eq 0 ]

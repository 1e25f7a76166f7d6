#!/usr/bin/env bash
# The random-fault campaign by hand: bench/campaign/run.sh --runs N --seed S [--jobs J] [kv3_campaign options]
#
# Plays seeds S to S+N-1 against the real updater (see kv3_campaign --help: --stalls, --verbose,
# --keep-going, --no-local-faults). Builds update, kv3-publish and kv3_campaign into build/ (or uses
# the build named by KV3_BUILD_DIR as it is, when it holds all three). With --jobs J, J campaigns
# run side by side on disjoint seed ranges, each with its own scratch folder and log
# (build/campaign-logs/). A broken seed prints what was injected and the invariant that broke, and
# replays with --seed SEED --runs 1.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

runs=10 seed=1 jobs=1 rest=()
while [[ $# -gt 0 ]]; do
    case $1 in
        --runs) runs=$2; shift 2 ;;
        --seed) seed=$2; shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        *) rest+=("$1"); shift ;;
    esac
done

build=${KV3_BUILD_DIR:-$root/build}
if [[ -z ${KV3_BUILD_DIR:-} || ! -x $build/bench/campaign/kv3_campaign ]]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV3_WERROR=ON >/dev/null
    cmake --build "$build" --target update kv3-publish kv3_campaign -j"$(nproc)"
fi
campaign=$build/bench/campaign/kv3_campaign
work=${KV3_CAMPAIGN_WORK:-${TMPDIR:-/tmp}}
export QT_QPA_PLATFORM=offscreen

if [[ $jobs -le 1 ]]; then
    exec "$campaign" --runs "$runs" --seed "$seed" --work "$work" "${rest[@]}"
fi
logs=$build/campaign-logs
mkdir -p "$logs"
per=$(((runs + jobs - 1) / jobs))
pids=()
for ((j = 0; j < jobs; ++j)); do
    first=$((seed + j * per))
    n=$((runs - j * per < per ? runs - j * per : per))
    [[ $n -le 0 ]] && break
    mkdir -p "$work/campaign-job$j"
    "$campaign" --runs "$n" --seed "$first" --work "$work/campaign-job$j" "${rest[@]}" >"$logs/job$j.log" 2>&1 &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done
tail -n 1 "$logs"/job*.log
grep -h -A2000 "BROKEN\|SET-UP FAILED" "$logs"/job*.log || true
exit $status

#!/usr/bin/env bash
# The updater side by side with a hand-rolled md5sum/curl/cp pipeline and rsync, in one command.
#
#   bench/compare/run.sh [--rounds N] [--markdown] [--wan RTT_MS,DOWN_MBIT,UP_MBIT] [--mirrors N] [--tls]
#                        [small|many|big]...
#
# e.g. over a distant link: bench/compare/run.sh --wan 50,100,20 --mirrors 2 --rounds 3 small many
#
# Installs what is missing (scripts/install-deps.sh: nginx, curl and rsync among the rest), builds
# into build/ (KV3_BUILD_DIR) as scripts/test.sh does, makes the corpora on first use in
# <build>/bench-work (KV3_BENCH_DIR; the big corpus takes about 7 GiB there) and runs
# bench_compare: 5 rounds of every tool on every corpus by default. Run it on a quiet machine. The
# options go to bench_compare as they are (--wan: every tool through bench/wan's kv3-linkemu;
# --tls: https mirrors and the test build update-testca).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${KV3_BUILD_DIR:-$root/build}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV3_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_compare bench_corpus update kv3-publish \
    update-testca kv3-linkemu
export KV3_BENCH_DIR=${KV3_BENCH_DIR:-$build/bench-work}
exec "$build/bench/compare/bench_compare" "$@"

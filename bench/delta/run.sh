#!/usr/bin/env bash
# Delta updates on real binaries: bytes moved, the updater's wall time and peak memory, and the
# publisher's time, against today's whole-file transfer, rsync's delta transfer and bsdiff.
#
#   bench/delta/run.sh [--rounds N] [--corpora own-builds,libssl3,...] [--deb NAME=OLD,NEW]...
#                      [--no-bsdiff] [--random-mib N] [--publisher-before PATH]
#
# Builds update and kv3-publish into build/ (with KV3_BUILD_DIR it uses that build as it is) and
# runs bench/delta/delta_bench.py:
#   - the corpora: "own-builds", the updater, kv3-publish, kv3-update-service and the test
#     executables of tests/config, tests/crypt and tests/index from two build folders of
#     neighbouring commits (KV3_DELTA_OLD_BUILD, default build-index; KV3_DELTA_NEW_BUILD, default
#     build-keys: folders of a developer's machine, not of a fresh clone; leave the corpus out with
#     --corpora when they are missing); "own-builds-stripped", the same with strip --strip-debug
#     (as a client ships them); and pairs of Debian package versions served at once (apt-get
#     download, kept in KV3_DELTA_CACHE, default bench/delta/.cache; dpkg-deb -x, links left out);
#   - each corpus published as versions 1 and 2 with --pack '*', version 2 once with patches
#     (--previous) and once without (--patch-versions 0), under KV3_DELTA_WORK (default
#     <build>/delta-work), served by a private nginx on 127.0.0.1;
#   - the real updater, v1 -> v2, N rounds (default 3) by patches, by whole files, and with the
#     patches answering 404: nginx's body bytes, wall time, peak RSS (/usr/bin/time -v, and the
#     anonymous and file-backed resident sets sampled from /proc);
#   - rsync -a -z --no-whole-file from an rsync daemon on 127.0.0.1; bsdiff on the changed files
#     (its results cached in KV3_DELTA_CACHE/bsdiff.json, since it takes minutes);
#   - the publisher on two 48 MiB files of random bytes (and --publisher-before, an earlier
#     kv3-publish, on everything it publishes, for a before/after comparison).
# Prints one Markdown table per measure. On 2 cores about 20 minutes the first time (level-19
# patches of the own builds take 1.5 minutes per publisher, bsdiff of them 3 minutes until cached),
# about 12 minutes with 3 rounds afterwards.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${KV3_BUILD_DIR:-}

missing=()
for tool in nginx rsync bsdiff apt-get dpkg-deb python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "bench/delta: missing ${missing[*]}; install with: apt-get install nginx rsync bsdiff time python3" >&2
    exit 1
fi

if [ -z "$build" ]; then
    build=$root/build
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV3_WERROR=ON >/dev/null
    cmake --build "$build" -j"$(nproc)" --target update kv3-publish >/dev/null
fi
for exe in "$build/src/app/update" "$build/tools/publish/kv3-publish"; do
    [ -x "$exe" ] || { echo "bench/delta: $exe is not built" >&2; exit 1; }
done
exec python3 "$root/bench/delta/delta_bench.py" \
    --updater "$build/src/app/update" --publisher "$build/tools/publish/kv3-publish" \
    --key "$root/keys/demo/private.der" \
    --work "${KV3_DELTA_WORK:-$build/delta-work}" --cache "${KV3_DELTA_CACHE:-$root/bench/delta/.cache}" \
    --old-build "${KV3_DELTA_OLD_BUILD:-$root/build-index}" \
    --new-build "${KV3_DELTA_NEW_BUILD:-$root/build-keys}" "$@"

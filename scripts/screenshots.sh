#!/usr/bin/env bash
# Pictures of the updater's window for the README, taken from the real program under Xvfb.
#
#   1. installs the Debian packages it needs (Xvfb, xdotool, ImageMagick, nginx, ...) and builds
#      `update` and `kv3-publish` only when they are missing from the build folder;
#   2. publishes two versions of a small demo client (3011 and 3012) with `kv3-publish release` and
#      the demo key; 3012 changes a 24 MB file of random bytes, and a real library that comes as a
#      patch;
#   3. serves them from a private nginx on 127.0.0.1 (a free port) that sends at most 2.5 MB/s, so
#      that the download lasts about ten seconds;
#   4. sets up an installation of 3011, runs `update client_linux_x86 3012` (not unattended, so the
#      window stays open at the end) on a private X server and drives it with xdotool as a user
#      would: Return starts the update, Space on the focused "Details" button shows the log, Return
#      on "Start Kelvaro" starts the client and closes the window;
#   5. takes pictures of the window alone into docs/images/: ready, running (about half way, log
#      shown, transfer figures visible) and finished, then the same run under LANG=de_DE.UTF-8.
#
# Type and version are given on the command line, so no version query is made. When the system lets
# it, everything after the installation of packages runs in a private network namespace: nginx, the
# updater and its banner lookup then see only their own loopback interface and nothing else on this
# machine (a version or banner service of a demo, say). Otherwise everything uses 127.0.0.1.
#
# Everything it makes lives in one folder, screenshots-work/ in the checkout (KV3_SCREENSHOTS_DIR
# chooses another), which is emptied at the start; the updater's temporary files go there too
# (TMPDIR). Every process it starts is stopped when it ends, also when interrupted. KV3_BUILD_DIR
# chooses the build folder (default build/). It ends with a non-zero code and says why when a state
# of the window could not be reached.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KV3_BUILD_DIR:-$root/build}
work=${KV3_SCREENSHOTS_DIR:-$root/screenshots-work}
images=$root/docs/images
type=client_linux_x86
title="Kelvaro 3 Client Update"
big_size=$((24 * 1024 * 1024))
rate=2500k

say() { printf '== %s\n' "$*"; }
fail() { printf 'screenshots: %s\n' "$*" >&2; exit 1; }

updater="$build/src/app/update"
publish="$build/tools/publish/kv3-publish"

if [ -z "${KV3_SCREENSHOTS_INSIDE:-}" ]; then
    # Outside the private network: packages, binaries, the locale.
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    packages=(xvfb xdotool imagemagick nginx-light curl locales fonts-dejavu-core iproute2 util-linux)
    missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        say "Installing: ${missing[*]}"
        $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
        $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi

    if [ ! -x "$updater" ] || [ ! -x "$publish" ]; then
        say "Building update and kv3-publish in $build"
        "$root/scripts/install-deps.sh"
        [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
        cmake --build "$build" -j2 --target update kv3-publish
    fi
    [ -x "$updater" ] || fail "no updater at $updater"
    [ -x "$publish" ] || fail "no kv3-publish at $publish"

    # The window takes its language from LANG alone; the C library's de_DE.UTF-8 locale is made so
    # that the German run is an ordinary German session in every other respect too.
    if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf-\?8'; then
        say "Generating the locale de_DE.UTF-8"
        $sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8 \
            || echo "(could not generate the locale de_DE.UTF-8; the window is German all the same)"
    fi

    # A private network namespace, with root or else as a user namespace; without one, the host's
    # loopback interface.
    for how in "--net" "--map-root-user --net"; do
        # shellcheck disable=SC2086
        if unshare $how -- ip link set lo up 2>/dev/null; then
            # shellcheck disable=SC2086
            exec unshare $how -- env KV3_SCREENSHOTS_INSIDE=netns "$0" "$@"
        fi
    done
    echo "(no private network namespace here: using the host's 127.0.0.1)"
    export KV3_SCREENSHOTS_INSIDE=host
fi

if [ "$KV3_SCREENSHOTS_INSIDE" = netns ]; then
    ip link set lo up || fail "could not bring up the loopback interface of the private network"
fi

pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        for _ in 1 2 3 4 5 6 7 8 9 10; do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.3
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    pids=()
}
trap cleanup EXIT
trap 'echo; echo "screenshots: interrupted" >&2; exit 130' INT TERM HUP

# One run at a time per work folder: a second one would empty it under the first.
mkdir -p "$work"
exec 9<"$work"
flock -n 9 || fail "another run is using $work"
find "$work" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
mkdir -p "$work"/{tmp,logs,shots} "$images"
export TMPDIR="$work/tmp"

say "Two client versions, published with kv3-publish release and the demo key"
make_client() { # folder version
    local dir=$1 version=$2
    mkdir -p "$dir/bin" "$dir/lib" "$dir/data"
    # shellcheck disable=SC2016 # $(date) is for the start script
    printf '#!/bin/sh\necho "Kelvaro 3 client %s started $(date +%%T)" >> "%s/client-started.txt"\n' \
        "$version" "$work" >"$dir/kv3client_runscript.sh"
    chmod 755 "$dir/kv3client_runscript.sh"
    printf 'Kelvaro 3 client, version %s\n' "$version" >"$dir/bin/kv3client"
    # A real library, rebuilt for each version, so that 3012 brings it as a small patch.
    local library=/usr/lib/x86_64-linux-gnu/libQt6Network.so.6
    {
        head -c 200000 "$library"
        printf 'code of version %s' "$version"
        tail -c +200001 "$library"
    } >"$dir/lib/libkv3core.so"
}
make_client "$work/client-3011" 3011
head -c 100000 /dev/urandom >"$work/client-3011/data/voices.dat"
make_client "$work/client-3012" 3012
head -c "$big_size" /dev/urandom >"$work/client-3012/data/voices.dat"
printf 'Kelvaro 3.0.12\n- new voice data\n- a faster core library\n' >"$work/changes-3012.txt"
key="$root/keys/demo/private.der"
"$publish" release --key "$key" --type "$type" --version 3011 --out "$work/mirror" \
    --pack '*.so' "$work/client-3011" >"$work/logs/publish.log"
"$publish" release --key "$key" --type "$type" --version 3012 --out "$work/mirror" --pack '*.so' \
    --previous "$work/mirror/3011" --changelog "$work/changes-3012.txt" "$work/client-3012" \
    >>"$work/logs/publish.log"

say "Serving $work/mirror with a private nginx on 127.0.0.1 (at most $rate/s per transfer)"
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
nginx_prefix="$work/nginx"
mkdir -p "$nginx_prefix"/{logs,body,proxy,fastcgi,uwsgi,scgi}
port=""
for _ in 1 2 3 4 5 6 7 8 9 10; do
    candidate=$((20000 + RANDOM % 40000))
    cat >"$nginx_prefix/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $nginx_prefix/nginx.pid;
error_log $nginx_prefix/logs/error.log warn;
events { worker_connections 256; }
http {
    default_type application/octet-stream;
    access_log $nginx_prefix/logs/access.log;
    client_body_temp_path $nginx_prefix/body;
    proxy_temp_path $nginx_prefix/proxy;
    fastcgi_temp_path $nginx_prefix/fastcgi;
    uwsgi_temp_path $nginx_prefix/uwsgi;
    scgi_temp_path $nginx_prefix/scgi;
    server {
        listen 127.0.0.1:$candidate;
        root "$work/mirror";
        limit_rate $rate;
    }
}
EOF
    "$nginx_bin" -p "$nginx_prefix/" -c "$nginx_prefix/nginx.conf" -e "$nginx_prefix/logs/error.log" \
        >"$work/logs/nginx.out" 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do
        if curl -fsS -o /dev/null "http://127.0.0.1:$candidate/3012/$type.ini" 2>/dev/null; then
            port=$candidate
            break 2
        fi
        kill -0 "${pids[-1]}" 2>/dev/null || break
        sleep 0.1
    done
    kill "${pids[-1]}" 2>/dev/null || true
    wait "${pids[-1]}" 2>/dev/null || true
    unset 'pids[-1]'
done
[ -n "$port" ] || fail "nginx did not come up: $(cat "$nginx_prefix/logs/error.log" 2>/dev/null)"
echo "mirror: http://127.0.0.1:$port"

say "A private X server (Xvfb)"
: >"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/logs/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    kill -0 "${pids[-1]}" 2>/dev/null || fail "Xvfb did not start: $(cat "$work/logs/xvfb.log")"
    sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb did not start"
DISPLAY=":$(head -n1 "$work/display")"
export DISPLAY
echo "display: $DISPLAY"

# The window's X id, or empty.
window_id() { { xdotool search --onlyvisible --name "^$title\$" 2>/dev/null || true; } | head -n1; }
window_height() { { xdotool getwindowgeometry --shell "$1" 2>/dev/null || true; } | sed -n 's/^HEIGHT=//p'; }
# The size of the big file's download so far (0 before it starts).
downloaded() {
    local f
    f=$(find "$TMPDIR" -path '*/kelvaro_temp_*/data/voices.dat' 2>/dev/null | head -n1)
    if [ -n "$f" ]; then stat -c %s "$f" 2>/dev/null || echo 0; else echo 0; fi
}
# The window alone, as a small PNG.
shoot() { # window file
    local raw
    raw="$work/shots/$(basename "$2")"
    sleep 0.7 # the last repaint
    import -window "$1" "$raw" || fail "could not take a picture of window $1"
    convert "$raw" -strip -define png:compression-level=9 "$2"
    echo "  $2: $(identify -format '%wx%h' "$2"), $(stat -c %s "$2") bytes"
}

run() { # language tag ("" or "-de") and LANG
    local tag=$1 lang=$2 install="$work/install$1" log="$work/logs/update$1.log"
    say "Run${tag:+ ($lang)}: an installation of 3011 in $install, updated to 3012"
    cp -a "$work/client-3011" "$install"
    cp "$updater" "$install/update"
    cat >"$install/mirrors.ini" <<EOF
[mirrors]
size=1
1\\mirror=local
[local]
url=http://127.0.0.1:$port
EOF
    cat >"$install/update.ini" <<EOF
[Channel]
beta=false
[update]
streams=2
EOF
    rm -f "$work/client-started.txt"
    (cd "$install" && exec env -u LC_ALL -u LC_MESSAGES -u LANGUAGE LANG="$lang" QT_QPA_PLATFORM=xcb \
        ./update "$type" 3012) >"$log" 2>&1 &
    local pid=$!
    pids+=("$pid")

    local id=""
    for _ in $(seq 100); do
        id=$(window_id)
        [ -n "$id" ] && break
        kill -0 "$pid" 2>/dev/null || fail "the updater ended before its window opened: $(cat "$log")"
        sleep 0.1
    done
    [ -n "$id" ] || fail "no window \"$title\" after 10 s (log: $log)"
    timeout 5 xdotool windowfocus --sync "$id" 2>/dev/null || xdotool windowfocus "$id" \
        || fail "could not give window $id the keyboard focus"
    local folded
    folded=$(window_height "$id")
    [ -z "$tag" ] && shoot "$id" "$images/window-ready.png"

    # Return presses the default button, "Start Update"; it is then disabled and the focus moves on
    # to "Details".
    xdotool key --clearmodifiers Return
    for _ in $(seq 100); do
        [ "$(downloaded)" -gt 0 ] && break
        kill -0 "$pid" 2>/dev/null || fail "the updater ended during the start: $(cat "$log")"
        sleep 0.1
    done
    [ "$(downloaded)" -gt 0 ] || fail "the download did not start 10 s after Return (log: $log)"
    xdotool key --clearmodifiers space
    for _ in $(seq 30); do
        [ "$(window_height "$id")" -gt "$folded" ] 2>/dev/null && break
        sleep 0.1
    done
    [ "$(window_height "$id")" -gt "$folded" ] || fail "the log did not open after Space on \"Details\""
    # About half way through the big file.
    for _ in $(seq 300); do
        [ "$(downloaded)" -ge $((big_size * 45 / 100)) ] && break
        kill -0 "$pid" 2>/dev/null || fail "the updater ended during the download: $(cat "$log")"
        sleep 0.05
    done
    local done_bytes
    done_bytes=$(downloaded)
    [ "$done_bytes" -lt "$big_size" ] || fail "the download ended before a picture of it could be taken"
    [ "$done_bytes" -ge $((big_size * 45 / 100)) ] || fail "the download did not get half way in 15 s"
    shoot "$id" "$images/window-running$tag.png"
    echo "  (taken at $((done_bytes * 100 / big_size)) % of the big file)"

    for _ in $(seq 600); do
        grep -q "Update successfully finished" "$log" && break
        kill -0 "$pid" 2>/dev/null || fail "the updater ended before the update finished: $(cat "$log")"
        sleep 0.1
    done
    grep -q "Update successfully finished" "$log" || fail "the update did not finish within a minute (log: $log)"
    cmp -s "$install/data/voices.dat" "$work/client-3012/data/voices.dat" \
        || fail "the installation does not hold version 3012's files after the update"
    shoot "$id" "$images/window-finished$tag.png"

    # Return presses the focused "Start Kelvaro": the client starts and the window closes.
    xdotool windowfocus "$id" 2>/dev/null || true
    xdotool key --clearmodifiers Return
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && fail "the window did not close after Return on \"Start Kelvaro\""
    wait "$pid" || fail "the updater ended with exit code $? (log: $log)"
    for _ in $(seq 30); do
        [ -f "$work/client-started.txt" ] && break
        sleep 0.1
    done
    [ -f "$work/client-started.txt" ] || fail "the client was not started"
    echo "  then: $(cat "$work/client-started.txt")"
}

run "" C.UTF-8
run -de de_DE.UTF-8
say "Pictures in $images; everything else in $work"

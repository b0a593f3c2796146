#!/usr/bin/env bash
# The Debian packages: built by scripts/package with dpkg-buildpackage from debian/, checked
# by lintian (no error, no warning), their contents and control data checked, installed into
# a scratch root by dpkg (the maintainer scripts run there, with the root as DPKG_ROOT: the
# system user lands in the root's /etc/passwd, the unit is enabled there), the manual pages
# checked by man, the service unit verified, and the installed qxmp-host started as the
# unit's ExecStart line starts it, on the simulated display, then asked by the installed
# qxmp-client.
#
#   check-packages.sh SOURCE_DIR BUILD_DIR
src=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
. "$here/common.sh"

for tool in dpkg-buildpackage dh lintian dpkg-architecture; do
    command -v "$tool" >/dev/null || { echo "SKIPPED: no $tool on this machine (scripts/setup-deps)"; exit "$SKIP"; }
done
(cd "$src" && dpkg-checkbuilddeps >/dev/null 2>&1) ||
    { echo "SKIPPED: the packages' build dependencies are missing (scripts/setup-deps)"; exit "$SKIP"; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
step "the changelog carries the project's version ($version)"
changelog_version=$(cd "$src" && dpkg-parsechangelog -S Version)
[ "$changelog_version" = "$version" ] ||
    fail "debian/changelog is at $changelog_version, the project (CMakeLists.txt) at $version"

step "build the packages (dpkg-buildpackage)"
start=$SECONDS
QX_SKIP_SETUP_DEPS=1 "$src/scripts/package" "$scratch/build" >/dev/null || fail "scripts/package failed"
echo "built in $((SECONDS - start)) s"
packages="$scratch/build/packages"
deb() {
    local found=("$packages/$1_${version}_"*.deb)
    [ -e "${found[0]}" ] || fail "no package $1 in $(ls "$packages")"
    echo "${found[0]}"
}
runtime=$(deb libqxmediaplayservice0)
dev=$(deb libqxmediaplayservice-dev)
host=$(deb qxmp-host)
client=$(deb qxmp-client)

step "lintian"
# Every override says why, on the comment line just above it.
for overrides in "$src"/debian/*lintian-overrides "$src"/debian/source/lintian-overrides; do
    [ -e "$overrides" ] || continue
    awk -v file="$overrides" '/^[^#[:space:]]/ && prev !~ /^#/ {print file ": override without a comment: " $0; bad = 1}
        {prev = $0} END {exit bad}' "$overrides" || fail "an override lacks its reason"
done
lintian --fail-on error,warning "$packages"/*.changes >"$scratch/lintian.log" 2>&1 ||
    { cat "$scratch/lintian.log" >&2; fail "lintian reports errors or warnings"; }
if grep -E '^[EW]: ' "$scratch/lintian.log"; then fail "lintian reports errors or warnings"; fi

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$multiarch
# files PACKAGE: its regular files and links, one path a line (the compressed documents and
# manual pages without their .gz).
files() {
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's#^\./#/#; s# -> .*##; s#\.gz$##' |
        sed 's#Targets-[a-z]*\.cmake$#Targets-CONFIG.cmake#' | sort
}
expect_files() {
    local package=$1 want got
    want=$(sort <<<"$2")
    got=$(files "$package")
    if [ "$got" != "$want" ]; then
        diff <(echo "$want") <(echo "$got") >&2 || true
        fail "$(basename "$package"): contents differ (< expected, > packaged)"
    fi
}
docs() { printf '/usr/share/doc/%s/changelog\n/usr/share/doc/%s/copyright\n' "$1" "$1"; }

step "contents"
expect_files "$runtime" "$(docs libqxmediaplayservice0)
$libdir/libQXMediaPlayService.so.0
$libdir/libQXMediaPlayService.so.$version
$libdir/libQXPlatform.so.0
$libdir/libQXPlatform.so.$version
$libdir/libqxmp-client.so.0
$libdir/libqxmp-client.so.$version"
headers=$(python3 "$here/public_headers.py" "$src" | sed 's#^#/usr/include/QXMediaPlayService/#')
expect_files "$dev" "$(docs libqxmediaplayservice-dev)
$headers
$libdir/cmake/QXMediaPlayService/QXMediaPlayServiceConfig.cmake
$libdir/cmake/QXMediaPlayService/QXMediaPlayServiceConfigVersion.cmake
$libdir/cmake/QXMediaPlayService/QXMediaPlayServiceTargets-CONFIG.cmake
$libdir/cmake/QXMediaPlayService/QXMediaPlayServiceTargets.cmake
$libdir/libQXMediaPlayService.so
$libdir/libQXPlatform.so
$libdir/pkgconfig/qxmediaplayservice.pc
/usr/include/qxmp-client/client/ClientText.h
/usr/include/qxmp-client/client/Discovery.h
/usr/include/qxmp-client/client/QXClient.h
/usr/include/qxmp-client/client/QXClientExport.h
/usr/include/qxmp-client/client/qxmp_client.h
/usr/include/qxmp-client/message/JMMessage.h
/usr/include/qxmp-client/message/JMMessageType.h
$libdir/cmake/QXClient/QXClientConfig.cmake
$libdir/cmake/QXClient/QXClientConfigVersion.cmake
$libdir/cmake/QXClient/QXClientTargets-CONFIG.cmake
$libdir/cmake/QXClient/QXClientTargets.cmake
$libdir/libqxmp-client.so
$libdir/pkgconfig/qxmp-client.pc"
expect_files "$host" "$(docs qxmp-host)
/etc/qxmp-host/qxmp-host.conf
/lib/systemd/system/qxmp-host.service
/lib/udev/rules.d/70-qxmp-host.rules
/usr/bin/qxmp-host
/usr/lib/sysusers.d/qxmp-host.conf
/usr/share/doc/qxmp-host/running.md
/usr/share/doc/qxmp-host/scenario.md
/usr/share/man/man8/qxmp-host.8
/usr/share/qxmp-host/scenarios/demo.json
/usr/share/qxmp-host/scenarios/unplug-replug.json"
expect_files "$client" "$(docs qxmp-client)
/usr/bin/qxmp-client
/usr/share/doc/qxmp-client/protocol.md
/usr/share/man/man1/qxmp-client.1"

step "control data"
field() { dpkg-deb -f "$1" "$2"; }
for package in "$runtime" "$dev"; do
    [ "$(field "$package" Multi-Arch)" = same ] || fail "$(basename "$package") is not Multi-Arch: same"
done
[ "$(field "$dev" Depends)" = "libqxmediaplayservice0 (= $version)" ] || fail "dev Depends: $(field "$dev" Depends)"
for lib in libc6 libstdc++6 libgoogle-glog0v6 libnl-route-3-200 libnl-genl-3-200 libudev1 \
    libavahi-client3; do
    field "$runtime" Depends | grep -w "$lib" >/dev/null || fail "runtime does not depend on $lib"
done
for lib in libc6 libavahi-client3 libqxmediaplayservice0; do
    field "$host" Depends | grep -w "$lib" >/dev/null || fail "qxmp-host does not depend on $lib"
done
field "$client" Depends | grep -w libc6 >/dev/null || fail "qxmp-client does not depend on libc6"
[ "$(field "$host" Recommends)" = "avahi-daemon" ] || fail "host Recommends: $(field "$host" Recommends)"
control="$scratch/control"
mkdir -p "$control"
dpkg-deb -e "$runtime" "$control/runtime"
# Programs built against 0.N need 0.N: before 1.0 each minor version may change the interface.
IFS=. read -r major minor _ <<<"$version"
for lib in QXMediaPlayService QXPlatform qxmp-client; do
    want="lib$lib 0 libqxmediaplayservice0 (>= $version), libqxmediaplayservice0 (<< $major.$((minor + 1))~)"
    grep -qxF "$want" "$control/runtime/shlibs" || fail "shlibs lacks '$want': $(cat "$control/runtime/shlibs")"
done
grep -q '^activate-noawait ldconfig$' "$control/runtime/triggers" || fail "no ldconfig trigger: $(cat "$control/runtime/triggers")"
dpkg-deb -e "$host" "$control/host"
[ "$(cat "$control/host/conffiles")" = "/etc/qxmp-host/qxmp-host.conf" ] || fail "conffiles: $(cat "$control/host/conffiles")"
# The apt dependencies resolve on this system (a simulated install changes nothing).
if command -v apt-get >/dev/null; then
    apt-get install -s -qq "$runtime" "$dev" "$host" "$client" >"$scratch/apt.log" 2>&1 ||
        { cat "$scratch/apt.log" >&2; fail "apt-get cannot install the packages"; }
fi

step "install into a scratch root with dpkg"
root="$scratch/root"
mkdir -p "$root/etc" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
if [ "$(id -u)" -eq 0 ]; then
    # The maintainer scripts run outside the root (DPKG_ROOT set), so what they would do to
    # this machine's services and devices goes to stand-ins that note each call.
    stubs="$scratch/stubs"
    mkdir -p "$stubs"
    for cmd in systemctl deb-systemd-invoke udevadm; do
        printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$cmd" "$scratch" >"$stubs/$cmd"
    done
    chmod +x "$stubs"/*
    : >"$scratch/calls"
    in_root() {
        PATH="$stubs:$PATH" dpkg --root="$root" --force-script-chrootless --force-depends \
            --log=/dev/null "$@" >>"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg $*"; }
    }
    in_root -i "$runtime" "$dev" "$host" "$client"
    grep -q '^qxmp-host:x:[0-9]*:[0-9]*:QXMediaPlayService host:/nonexistent:/usr/sbin/nologin$' "$root/etc/passwd" ||
        fail "no system user qxmp-host in the root: $(cat "$root/etc/passwd" 2>&1)"
    grep -q '^qxmp-host:x:' "$root/etc/group" || fail "no group qxmp-host in the root"
    uid=$(awk -F: '$1 == "qxmp-host" {print $3}' "$root/etc/passwd")
    [ "$uid" -lt 1000 ] || fail "qxmp-host is no system user (uid $uid)"
    [ -L "$root/etc/systemd/system/multi-user.target.wants/qxmp-host.service" ] ||
        fail "the unit is not enabled in the root"
    if grep -q '^deb-systemd-invoke stop' "$scratch/calls"; then fail "install stopped the service: $(cat "$scratch/calls")"; fi
    # An upgrade (the same version again) keeps the user, and restarts a running service
    # rather than stopping it first.
    in_root -i "$host"
    [ "$(grep -c '^qxmp-host:' "$root/etc/passwd")" -eq 1 ] || fail "the upgrade added the user again"
    if grep -q 'stop' "$scratch/calls"; then fail "the upgrade stopped the service: $(cat "$scratch/calls")"; fi
    if [ -d /run/systemd/system ]; then
        grep -qx "deb-systemd-invoke restart qxmp-host.service" "$scratch/calls" ||
            fail "the upgrade did not restart the service: $(cat "$scratch/calls")"
    fi
else
    echo "not root: the packages are unpacked, their maintainer scripts do not run"
    for package in "$runtime" "$dev" "$host" "$client"; do dpkg-deb -x "$package" "$root"; done
fi
for program in qxmp-host qxmp-client; do
    if readelf -d "$root/usr/bin/$program" | grep -qE '\((RPATH|RUNPATH)\)'; then
        fail "$program keeps a run path"
    fi
done

step "manual pages"
for page in "$root/usr/share/man/man8/qxmp-host.8.gz" "$root/usr/share/man/man1/qxmp-client.1.gz"; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) ||
        fail "man cannot show $page: $warnings"
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done
step "the unit, the udev rule, the configuration file"
unit="$root/lib/systemd/system/qxmp-host.service"
user=$(sed -n 's/^User=//p' "$unit")
group=$(sed -n 's/^Group=//p' "$unit")
if [ "$user" != qxmp-host ] || [ "$group" != qxmp-host ]; then fail "unit runs as '$user:$group'"; fi
for option in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
              DevicePolicy=closed "DeviceAllow=char-hidraw rw" CapabilityBoundingSet= \
              RestrictAddressFamilies= SystemCallFilter=@system-service; do
    grep -q "^$option" "$unit" || fail "unit lacks $option"
done
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = "/usr/bin/qxmp-host --config /etc/qxmp-host/qxmp-host.conf" ] ||
    fail "ExecStart is '$exec_start'"
if command -v systemd-analyze >/dev/null; then
    # verify looks for the program at its absolute path: point it into the scratch root.
    mkdir -p "$scratch/unit"
    sed "s#^ExecStart=/#ExecStart=$root/#" "$unit" >"$scratch/unit/qxmp-host.service"
    systemd-analyze verify --man=no "$scratch/unit/qxmp-host.service" ||
        fail "systemd-analyze verify rejects the unit"
else
    echo "systemd-analyze is not installed: the unit is not verified"
fi
rules="$root/lib/udev/rules.d/70-qxmp-host.rules"
for vendor in 3b9e 10e0; do
    grep -qxF "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"$vendor\", GROUP=\"$group\", MODE=\"0660\"" "$rules" ||
        fail "the udev rule gives $group no access to vendor $vendor"
done
[ "$(grep -cv '^\(#.*\)\?$' "$rules")" -eq 2 ] || fail "the udev rule has other lines: $(cat "$rules")"
grep -qx 'listen = 0.0.0.0:18851' "$root/etc/qxmp-host/qxmp-host.conf" ||
    fail "the configuration file does not name the listening address"

step "the installed qxmp-host, started as ExecStart does, under a stand-in service manager"
# Every absolute path of the line is taken inside the scratch root. The command line's
# --listen wins over the file's 0.0.0.0:18851; the file's metrics line (shipped commented)
# is turned on, on a free port. NOTIFY_SOCKET and WATCHDOG_USEC are what systemd gives a
# Type=notify unit with a WatchdogSec= (here 1 s, for a short test).
read -r -a command <<<"$exec_start"
for i in "${!command[@]}"; do
    case ${command[$i]} in /*) command[i]="$root${command[i]}" ;; esac
done
conf="$root/etc/qxmp-host/qxmp-host.conf"
grep -qx '#metrics = 127.0.0.1:18852' "$conf" || fail "the configuration file lacks the commented metrics line"
sed -i 's/^#metrics = 127.0.0.1:18852$/metrics = 127.0.0.1:0/' "$conf"
export LD_LIBRARY_PATH="$root$libdir"

# listen_notify NAME: a stand-in for systemd's notification socket; its log is
# $scratch/NAME.notify.
listen_notify() {
    notify_socket="$scratch/$1.sock"
    notify_log="$scratch/$1.notify"
    : >"$notify_log"
    python3 "$here/notify-listen.py" "$notify_socket" "$notify_log" &
    pids+=($!)
    for _ in $(seq 1 100); do
        [ -S "$notify_socket" ] && return 0
        sleep 0.05
    done
    fail "the notification socket did not appear"
}
# await_file FILE PATTERN [SECONDS]: until a line of FILE matches the extended regex.
await_file() {
    for _ in $(seq 1 $((${3:-10} * 20))); do
        grep -qE "$2" "$1" && return 0
        sleep 0.05
    done
    fail "no line matching '$2' in $(basename "$1"): $(tail -n 20 "$1")"
}

listen_notify host
NOTIFY_SOCKET=$notify_socket WATCHDOG_USEC=1000000 JOURNAL=1 start_host host "${command[@]}" \
    --listen 127.0.0.1:0 --simulate "$root/usr/share/qxmp-host/scenarios/demo.json"
grep -qx "listening on 127.0.0.1:$host_port" "$scratch/host.out" || fail "$(cat "$scratch/host.out")"
await_file "$scratch/host.out" '^metrics on http://127\.0\.0\.1:[0-9]+/metrics$'
metrics_port=$(sed -n 's#^metrics on http://127\.0\.0\.1:\([0-9]*\)/metrics$#\1#p' "$scratch/host.out")
await_file "$notify_log" "^[0-9]+ READY=1 \| STATUS=0 sessions; .*; listening on 127\.0\.0\.1:$host_port$"
out=$("$root/usr/bin/qxmp-client" --connect "127.0.0.1:$host_port" await-board 12000 2>&1) ||
    fail "the installed qxmp-client failed: $out"
want="handshake request: qxmp-host $version
result: 1 (get network info success)
TYPE  KIND      ADDRESS          NAME
-1    board     192.168.1.50     BoardNet
1     wireless  10.0.0.23        OfficeWiFi"
[ "$out" = "$want" ] || { diff <(echo "$want") <(echo "$out") >&2 || true; fail "client output"; }
# The status line follows the board link and the sessions.
await_file "$notify_log" "STATUS=[01] sessions?; board link up \(192\.168\.1\.50\); listening on 127\.0\.0\.1:$host_port$"
await_file "$notify_log" '^[0-9]+ WATCHDOG=1$'

step "SIGHUP: the changed file's session limit holds"
sed -i 's/^max-sessions = 64$/max-sessions = 1/' "$conf"
grep -qx 'max-sessions = 1' "$conf" || fail "the configuration file has no 'max-sessions = 64' line to change"
kill -HUP "$host_pid"
await_file "$scratch/host.err" 'reloaded the configuration: max-sessions 1,'
await_file "$notify_log" '^[0-9]+ RELOADING=1$'
# One session holds the only place (a handshake, then a pause on its connection)...
"$root/usr/bin/qxmp-client" --connect "127.0.0.1:$host_port" sleep 30000 >/dev/null 2>&1 &
holder=$!
pids+=("$holder")
await_file "$notify_log" "STATUS=1 session; "
# ...so the next connection is closed at once.
rc=0
"$root/usr/bin/qxmp-client" --connect "127.0.0.1:$host_port" --timeout 2000 handshake >/dev/null 2>&1 || rc=$?
[ "$rc" -ne 0 ] || fail "a second session was admitted over the reloaded limit of 1"
await_file "$scratch/host.err" 'session limit of 1 reached: closing the connection from 127\.0\.0\.1'

step "the metrics, scraped by Prometheus"
curl_metrics() { python3 - "$1" <<'PY'
import sys, urllib.request
print(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode(), end="")
PY
}
curl_metrics "http://127.0.0.1:$metrics_port/metrics" >"$scratch/metrics.txt" || fail "no metrics"
if command -v promtool >/dev/null; then
    promtool check metrics <"$scratch/metrics.txt" >"$scratch/promtool.log" 2>&1 ||
        { cat "$scratch/promtool.log" >&2; fail "promtool check metrics rejects the metrics"; }
else
    echo "promtool is not installed: the metrics' form is not checked"
fi
if command -v prometheus >/dev/null; then
    prometheus_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$scratch/prometheus.yml" <<YML
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: qxmp-host
    static_configs:
      - targets: ['127.0.0.1:$metrics_port']
YML
    prometheus --config.file="$scratch/prometheus.yml" --storage.tsdb.path="$scratch/prometheus" \
        --web.listen-address="127.0.0.1:$prometheus_port" >"$scratch/prometheus.log" 2>&1 &
    pids+=($!)
    # query EXPR: the value of the first sample of the instant query, or nothing.
    query() { python3 - "http://127.0.0.1:$prometheus_port" "$1" <<'PY'
import json, sys, urllib.parse, urllib.request
try:
    url = sys.argv[1] + "/api/v1/query?" + urllib.parse.urlencode({"query": sys.argv[2]})
    result = json.load(urllib.request.urlopen(url, timeout=2))["data"]["result"]
    print(result[0]["value"][1] if result else "")
except Exception:
    print("")
PY
    }
    # expect_metric EXPR VALUE: Prometheus has scraped that value, within 30 s.
    expect_metric() {
        local got=""
        for _ in $(seq 1 60); do
            got=$(query "$1")
            [ "$got" = "$2" ] && return 0
            sleep 0.5
        done
        tail -n 5 "$scratch/prometheus.log" >&2
        fail "Prometheus: $1 is '$got', not $2"
    }
    expect_metric 'up{job="qxmp-host"}' 1
    # Two sessions started (the board query, the holder), one holds now and has answered its
    # handshake; each got its handshake request (type 1); the one over the limit was
    # refused; the board is up.
    expect_metric 'qxmp_sessions_started_total' 2
    expect_metric 'qxmp_sessions' 1
    expect_metric 'qxmp_handshaking_sessions' 0
    expect_metric 'qxmp_refusals_total{reason="host_full"}' 1
    expect_metric 'qxmp_refusals_total{reason="per_address"}' 0
    expect_metric 'qxmp_frames_sent_total{type="1"}' 2
    expect_metric 'qxmp_board_link_state{state="up"}' 1
    expect_metric 'qxmp_mcu_timeouts_total{request="ip"}' 0
    expect_metric 'qxmp_log_lines_dropped_total' 0
else
    echo "prometheus is not installed: the metrics are not scraped"
fi
kill "$holder" 2>/dev/null || true
stop_host host
await_file "$notify_log" '^[0-9]+ STOPPING=1'

step "a stalled host stops feeding the watchdog"
# The test seam QXMP_TEST_STALL (simulated runs only) holds the accept loop still for 6 s;
# the keep-alives (every 0.5 s with a 1 s watchdog) stop once the loop has stood still for
# 3 s, then resume.
listen_notify stalled
QXMP_TEST_STALL=1000:6000 NOTIFY_SOCKET=$notify_socket WATCHDOG_USEC=1000000 start_host stalled \
    "${command[@]}" --listen 127.0.0.1:0 --simulate "$root/usr/share/qxmp-host/scenarios/demo.json"
await_file "$scratch/stalled.err" "withholding systemd's watchdog keep-alive: the accept loop has not gone round" 10
await_file "$scratch/stalled.err" "the host answers again" 10
await_file "$notify_log" '^[0-9]+ WATCHDOG=1$'
sleep 1.2
stop_host stalled
# The longest pause between two keep-alives, with keep-alives before and after it.
gap=$(awk '$2 == "WATCHDOG=1" { if (n++ > 0 && $1 - last > gap) gap = $1 - last; last = $1 }
           END { if (n >= 3) print gap + 0; else print 0 }' "$notify_log")
[ "$gap" -ge 2500 ] || fail "the keep-alives went on while the host stood still (longest pause $gap ms): $(cat "$notify_log")"
unset LD_LIBRARY_PATH

step "embed-host against the installed development package"
# A Debug build (no NDEBUG) against the release library: the installed headers' classes
# must have one layout whatever the host defines.
"$CMAKE" -S "$src/examples/embed-host" -B "$scratch/embed" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" \
    -DCMAKE_BUILD_TYPE=Debug >/dev/null
"$CMAKE" --build "$scratch/embed" >/dev/null
LD_LIBRARY_PATH="$root$libdir" run_example embed "$scratch/embed/embed-host" "$root$libdir" \
    "$root/usr/bin/qxmp-client" "$root/usr/share/qxmp-host/scenarios/demo.json"

step "log lines in the journal's form"
err="$scratch/host.err"
grep -q 'listening on 127.0.0.1' "$err" || fail "no log lines: $(head "$err")"
# Every line begins with a priority, except the second lines of the frame log (its text
# starts with a line break; the journal files such a line at the default priority). None
# carries glog's own date and time.
if grep -vE '^<[0-7]>[IWEF] [0-9]+ [^ ]+:[0-9]+\] ' "$err" | grep -vE '^(Recv|Send) <' | grep -q .; then
    fail "lines not in the journal's form: $(grep -vE '^<[0-7]>' "$err" | grep -vE '^(Recv|Send) <' | head -n 3)"
fi
if grep -qE '[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}' "$err"; then
    fail "a line carries a time of its own: $(grep -E '[0-9]{2}:[0-9]{2}:[0-9]{2}\.' "$err" | head -n 1)"
fi

if [ "$(id -u)" -eq 0 ]; then
    step "purge qxmp-host from the scratch root"
    in_root --purge qxmp-host
    [ ! -e "$root/etc/qxmp-host/qxmp-host.conf" ] || fail "the purge left the configuration file"
    [ ! -e "$root/etc/systemd/system/multi-user.target.wants/qxmp-host.service" ] ||
        fail "the purge left the unit enabled"
fi

echo "package checks passed"

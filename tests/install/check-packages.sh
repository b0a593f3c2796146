#!/usr/bin/env bash
# The Debian packages: built with CPack, their contents and control data checked, installed
# into a scratch root (unpacked; their maintainer scripts would add a user to this machine),
# the service unit verified, and the installed qxmp-host started as the unit's ExecStart
# line starts it, on the simulated display, then asked by the installed qxmp-client.
#
#   check-packages.sh SOURCE_DIR BUILD_DIR
src=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
. "$here/common.sh"

command -v dpkg-deb >/dev/null || { echo "SKIPPED: no dpkg-deb on this machine"; exit "$SKIP"; }

step "build the packages"
"$CPACK" --config "$build/CPackConfig.cmake" -B "$scratch/packages" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
deb() {
    local found=("$scratch/packages/$1"_0.1.0_*.deb)
    [ -e "${found[0]}" ] || fail "no package $1 in $(ls "$scratch/packages")"
    echo "${found[0]}"
}
runtime=$(deb libqxmediaplayservice0)
dev=$(deb libqxmediaplayservice-dev)
host=$(deb qxmp-host)
client=$(deb qxmp-client)

# files PACKAGE: its regular files and links, one path a line.
files() {
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's#^\./#/#; s# -> .*##' |
        sed 's#Targets-[a-z]*\.cmake$#Targets-CONFIG.cmake#' | sort
}
expect_files() {
    local package=$1 want=$2 got
    got=$(files "$package")
    if [ "$got" != "$want" ]; then
        diff <(echo "$want") <(echo "$got") >&2 || true
        fail "$(basename "$package"): contents differ (< expected, > packaged)"
    fi
}

step "contents"
expect_files "$runtime" "/usr/lib/libQXMediaPlayService.so.0
/usr/lib/libQXMediaPlayService.so.0.1.0
/usr/lib/libQXPlatform.so.0
/usr/lib/libQXPlatform.so.0.1.0
/usr/lib/libqxmp-client.so.0
/usr/lib/libqxmp-client.so.0.1.0"
headers=$(python3 "$here/public_headers.py" "$src" | sed 's#^#/usr/include/QXMediaPlayService/#')
expect_files "$dev" "$(printf '%s\n' "$headers" \
    /usr/lib/cmake/QXMediaPlayService/QXMediaPlayServiceConfig.cmake \
    /usr/lib/cmake/QXMediaPlayService/QXMediaPlayServiceConfigVersion.cmake \
    /usr/lib/cmake/QXMediaPlayService/QXMediaPlayServiceTargets-CONFIG.cmake \
    /usr/lib/cmake/QXMediaPlayService/QXMediaPlayServiceTargets.cmake \
    /usr/lib/libQXMediaPlayService.so /usr/lib/libQXPlatform.so \
    /usr/lib/pkgconfig/qxmediaplayservice.pc \
    /usr/include/qxmp-client/client/ClientText.h /usr/include/qxmp-client/client/Discovery.h \
    /usr/include/qxmp-client/client/QXClient.h /usr/include/qxmp-client/client/QXClientExport.h \
    /usr/include/qxmp-client/client/qxmp_client.h \
    /usr/include/qxmp-client/message/JMMessage.h /usr/include/qxmp-client/message/JMMessageType.h \
    /usr/lib/cmake/QXClient/QXClientConfig.cmake \
    /usr/lib/cmake/QXClient/QXClientConfigVersion.cmake \
    /usr/lib/cmake/QXClient/QXClientTargets-CONFIG.cmake \
    /usr/lib/cmake/QXClient/QXClientTargets.cmake \
    /usr/lib/libqxmp-client.so /usr/lib/pkgconfig/qxmp-client.pc | sort)"
expect_files "$host" "/etc/qxmp-host/qxmp-host.conf
/usr/bin/qxmp-host
/usr/lib/systemd/system/qxmp-host.service
/usr/lib/udev/rules.d/70-qxmp-host.rules
/usr/share/doc/qxmp-host/running.md
/usr/share/doc/qxmp-host/scenario.md
/usr/share/qxmp-host/scenarios/demo.json
/usr/share/qxmp-host/scenarios/unplug-replug.json"
expect_files "$client" "/usr/bin/qxmp-client
/usr/share/doc/qxmp-client/protocol.md"

step "control data"
field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$dev" Depends)" = "libqxmediaplayservice0 (= 0.1.0)" ] || fail "dev Depends: $(field "$dev" Depends)"
[ "$(field "$host" Depends)" = "libqxmediaplayservice0 (= 0.1.0), adduser, libavahi-client3" ] || fail "host Depends: $(field "$host" Depends)"
[ "$(field "$host" Recommends)" = "avahi-daemon" ] || fail "host Recommends: $(field "$host" Recommends)"
[ "$(field "$client" Depends)" = "libqxmediaplayservice0 (= 0.1.0)" ] || fail "client Depends: $(field "$client" Depends)"
for lib in libgoogle-glog0v6 libnl-route-3-200 libnl-genl-3-200 libudev1 libavahi-client3; do
    field "$runtime" Depends | grep -w "$lib" >/dev/null || fail "runtime does not depend on $lib"
done
control="$scratch/control"
dpkg-deb -e "$host" "$control"
[ "$(cat "$control/conffiles")" = "/etc/qxmp-host/qxmp-host.conf" ] || fail "conffiles: $(cat "$control/conffiles")"
for script in postinst prerm postrm; do
    [ -x "$control/$script" ] || fail "$script is not executable"
    sh -n "$control/$script" || fail "$script is not valid sh"
done
# The maintainer scripts against stand-ins of the commands they call, so this machine keeps
# its users: a first install adds the system group and user, a second one adds nothing.
stubs="$scratch/stubs"
mkdir -p "$stubs"
for cmd in addgroup adduser udevadm systemctl; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$cmd" "$scratch" >"$stubs/$cmd"
done
# shellcheck disable=SC2016  # the stub itself expands it, when it runs
printf '#!/bin/sh\n[ -n "$QX_USER_EXISTS" ]\n' >"$stubs/getent"
chmod +x "$stubs"/*
PATH="$stubs:$PATH" "$control/postinst" configure || fail "postinst failed"
grep -qx 'addgroup --system --quiet qxmp-host' "$scratch/calls" || fail "postinst: $(cat "$scratch/calls")"
grep -qx 'adduser --system --quiet --ingroup qxmp-host --no-create-home --home /nonexistent --shell /usr/sbin/nologin qxmp-host' \
    "$scratch/calls" || fail "postinst: $(cat "$scratch/calls")"
: >"$scratch/calls"
QX_USER_EXISTS=1 PATH="$stubs:$PATH" "$control/postinst" configure || fail "postinst failed"
if grep -qE '^(addgroup|adduser)' "$scratch/calls"; then fail "postinst adds an existing user"; fi
PATH="$stubs:$PATH" "$control/prerm" remove || fail "prerm failed"
PATH="$stubs:$PATH" "$control/postrm" purge || fail "postrm failed"
# The dependencies resolve on this system (a simulated install changes nothing).
if command -v apt-get >/dev/null; then
    apt-get install -s -qq "$runtime" "$dev" "$host" "$client" >"$scratch/apt.log" 2>&1 ||
        { cat "$scratch/apt.log" >&2; fail "apt-get cannot install the packages"; }
fi

step "install into a scratch root"
root="$scratch/root"
for package in "$runtime" "$dev" "$host" "$client"; do dpkg-deb -x "$package" "$root"; done
for program in qxmp-host qxmp-client; do
    if readelf -d "$root/usr/bin/$program" | grep -qE '\((RPATH|RUNPATH)\)'; then
        fail "$program keeps a run path"
    fi
done

step "the unit, the udev rule, the configuration file"
unit="$root/usr/lib/systemd/system/qxmp-host.service"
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
rules="$root/usr/lib/udev/rules.d/70-qxmp-host.rules"
for vendor in 3b9e 10e0; do
    grep -qxF "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"$vendor\", GROUP=\"$group\", MODE=\"0660\"" "$rules" ||
        fail "the udev rule gives $group no access to vendor $vendor"
done
[ "$(grep -cv '^\(#.*\)\?$' "$rules")" -eq 2 ] || fail "the udev rule has other lines: $(cat "$rules")"
grep -qx 'listen = 0.0.0.0:18851' "$root/etc/qxmp-host/qxmp-host.conf" ||
    fail "the configuration file does not name the listening address"

step "the installed qxmp-host, started as ExecStart does, on the simulated display"
# Every absolute path of the line is taken inside the scratch root. The command line's
# --listen wins over the file's 0.0.0.0:18851.
read -r -a command <<<"$exec_start"
for i in "${!command[@]}"; do
    case ${command[$i]} in /*) command[i]="$root${command[i]}" ;; esac
done
export LD_LIBRARY_PATH="$root/usr/lib"
JOURNAL=1 start_host host "${command[@]}" --listen 127.0.0.1:0 \
    --simulate "$root/usr/share/qxmp-host/scenarios/demo.json"
grep -qx "listening on 127.0.0.1:$host_port" "$scratch/host.out" || fail "$(cat "$scratch/host.out")"
out=$("$root/usr/bin/qxmp-client" --connect "127.0.0.1:$host_port" await-board 12000 2>&1) ||
    fail "the installed qxmp-client failed: $out"
want="handshake request: qxmp-host 0.1.0
result: 1 (get network info success)
TYPE  KIND      ADDRESS          NAME
-1    board     192.168.1.50     BoardNet
1     wireless  10.0.0.23        OfficeWiFi"
[ "$out" = "$want" ] || { diff <(echo "$want") <(echo "$out") >&2 || true; fail "client output"; }
stop_host host
unset LD_LIBRARY_PATH

step "embed-host against the unpacked development package"
"$CMAKE" -S "$src/examples/embed-host" -B "$scratch/embed" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
"$CMAKE" --build "$scratch/embed" >/dev/null
LD_LIBRARY_PATH="$root/usr/lib" run_example embed "$scratch/embed/embed-host" "$root/usr/lib" \
    "$root/usr/bin/qxmp-client"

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

echo "package checks passed"

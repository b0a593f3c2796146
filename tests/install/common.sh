# Shared by the install checks: failing with a message, scratch folders that go away, and
# running a host process in the background until it says where it listens.
set -euo pipefail

SKIP=77  # ctest's skip code (SKIP_RETURN_CODE)
CMAKE=${CMAKE:-cmake}  # the build's own, when ctest runs the check

scratch=$(mktemp -d -t qxmp-install.XXXXXX)
pids=()
cleanup() {
    # Reaped here too, so that the shell does not report each one as killed.
    for pid in "${pids[@]}"; do { kill -KILL "$pid" && wait "$pid"; } 2>/dev/null || true; done
    rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

step() {
    echo "--- $*"
}

# glog formats each line's time in the local zone; a set TZ spares it the zone file.
export TZ=UTC

# start_host NAME COMMAND...: runs COMMAND with standard output and error in
# $scratch/NAME.out and NAME.err; sets host_pid and host_port once its "listening on
# ADDR:PORT" line appears. With JOURNAL=1 the process's standard error is the stream that
# JOURNAL_STREAM names, as under systemd.
start_host() {
    local name=$1
    shift
    local out="$scratch/$name.out" err="$scratch/$name.err"
    : >"$out"
    : >"$err"
    if [ "${JOURNAL:-0}" = 1 ]; then
        JOURNAL_STREAM=$(stat -c '%d:%i' "$err") "$@" >>"$out" 2>>"$err" &
    else
        "$@" >>"$out" 2>>"$err" &
    fi
    host_pid=$!
    pids+=("$host_pid")
    host_port=""
    for _ in $(seq 1 300); do
        host_port=$(sed -n 's/^listening on .*:\([0-9][0-9]*\)$/\1/p' "$out")
        [ -n "$host_port" ] && return 0
        kill -0 "$host_pid" 2>/dev/null || break
        sleep 0.05
    done
    cat "$err" >&2
    fail "$name did not report a listening port"
}

# stop_host NAME: SIGTERM, then the exit code must be 0 within 15 s.
stop_host() {
    local name=$1
    kill -TERM "$host_pid"
    for _ in $(seq 1 300); do
        kill -0 "$host_pid" 2>/dev/null || break
        sleep 0.05
    done
    local rc=0
    wait "$host_pid" || rc=$?
    [ "$rc" -eq 0 ] || { tail -n 20 "$scratch/$name.err" >&2; fail "$name exited with $rc after SIGTERM"; }
}

# project_version BUILD_DIR: the project's version, as that build's CMake has it.
project_version() {
    sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt"
}

# run_example NAME BINARY LIBDIR CLIENT SCENARIO: the example host on the simulated display of
# SCENARIO (the demo's board) against qxmp-client: the handshake with the project's version
# ($version), the board record, a resolution whose members the host's player reads and
# answers, a stream-play request, the library's log lines through the host's sink, and a
# clean stop. BINARY must load the library from LIBDIR.
run_example() {
    local name=$1 binary=$2 libdir=$3 client=$4 scenario=$5
    # Not grep -q: it would stop reading early, and under pipefail ldd's SIGPIPE then fails
    # the check at random.
    ldd "$binary" | grep -F "$libdir/libQXMediaPlayService.so.0" >/dev/null ||
        fail "$name does not load the installed library: $(ldd "$binary")"
    start_host "$name" "$binary" 0 "$scenario"
    local out rc=0
    out=$("$client" --connect "127.0.0.1:$host_port" await-board 12000 \
        send 801 width=1920 height=1080 expect 822 send 803 sessionText=hello expect 804 2>&1) || rc=$?
    [ "$rc" -eq 0 ] || fail "$name: qxmp-client exited with $rc: $out"
    for want in "handshake request: embed-host $version" "-1    board     192.168.1.50     BoardNet" \
                'resultText="playing at 1920x1080"' 'result=1 resultText="stream play ready"'; do
        grep -qF -- "$want" <<<"$out" || fail "$name: client output lacks '$want': $out"
    done
    stop_host "$name"
    for want in "session 1 from 127.0.0.1" "OnCreateClient for function 4" \
                "resolution 1920x1080 for function 4" 'request 803 "hello" for function 4' \
                "stopped"; do
        grep -qxF "$want" "$scratch/$name.out" || fail "$name: no line '$want': $(cat "$scratch/$name.out")"
    done
    # The library's lines come through the host's sink: the session's, the network code's.
    for want in "^embed-host: I QXMediaPlaySession\.cpp:[0-9]+\] QXMediaPlaySession::TryParse: handshark success:1\.0\.0\.0$" \
                "^embed-host: I [A-Za-z]+(\.cpp)?:[0-9]+\] McuRequestIpCB: McuRequestIpCB 192\.168\.1\.50$"; do
        grep -qE "$want" "$scratch/$name.err" || fail "$name: no log line like '$want': $(head -n 20 "$scratch/$name.err")"
    done
    if grep -q "InitGoogleLogging" "$scratch/$name.err"; then fail "$name: glog warns: $(head -n 3 "$scratch/$name.err")"; fi
}

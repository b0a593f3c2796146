#!/usr/bin/env bash
# The Python client as a user installs it: pip into a fresh virtual environment of the
# system's python3 (offline, with Debian's setuptools), then the interop test on the
# installed modules and the installed qxmp-pyclient command, both against a real host.
#
#   test-installed.sh QXMP_HOST SOURCE_DIR
set -euo pipefail
host_binary=$(realpath "$1")
src=$(realpath "$2")
python=/usr/bin/python3
[ -x "$python" ] || { echo "SKIPPED: no /usr/bin/python3"; exit 77; }
"$python" -c 'import venv, ensurepip, setuptools' 2>/dev/null ||
    { echo "SKIPPED: python3-venv or python3-setuptools missing (scripts/setup-deps)"; exit 77; }

scratch=$(mktemp -d -t qxmp-pyclient.XXXXXX)
host_pid=""
cleanup() {
    if [ -n "$host_pid" ]; then kill -KILL "$host_pid" 2>/dev/null || true; fi
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

"$python" -m venv --system-site-packages "$scratch/venv"
# A copy of the package, so the build leaves nothing in the source tree.
cp -r "$src/tools/pyclient" "$scratch/pyclient"
"$scratch/venv/bin/pip" install --quiet --no-index --no-build-isolation "$scratch/pyclient" \
    >"$scratch/pip.log" 2>&1 || { cat "$scratch/pip.log" >&2; fail "pip install failed"; }
rm -rf "$scratch/pyclient"

# The test's own folder holds no client modules: it can only reach the installed ones.
mkdir "$scratch/run"
cp "$src/tools/pyclient/test_interop.py" "$scratch/run/"
where=$(cd "$scratch/run" && "$scratch/venv/bin/python" -c 'import pyclient; print(pyclient.__file__)')
case "$where" in
    "$scratch/venv/"*) ;;
    *) fail "pyclient imported from $where, not the environment" ;;
esac
(cd "$scratch/run" && "$scratch/venv/bin/python" test_interop.py --host "$host_binary" \
    --source-dir "$src") || fail "interop test on the installed package"

# The installed command against a host.
export TZ=UTC
"$host_binary" --listen 127.0.0.1:0 --no-announce --simulate "$src/scenarios/demo.json" \
    >"$scratch/host.out" 2>"$scratch/host.err" &
host_pid=$!
port=""
for _ in $(seq 1 300); do
    port=$(sed -n 's/^listening on .*:\([0-9][0-9]*\)$/\1/p' "$scratch/host.out")
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || { cat "$scratch/host.err" >&2; fail "the host did not report its port"; }
out=$("$scratch/venv/bin/qxmp-pyclient" --connect "127.0.0.1:$port" --json --echo-id 4 netinfo) ||
    fail "qxmp-pyclient exited with $?"
"$scratch/venv/bin/python" -c '
import json, sys
reply = json.loads(sys.argv[1])
assert reply["echoId"] == 4, reply
assert reply["result"] in (1, -100), reply
' "$out" || fail "qxmp-pyclient printed: $out"
kill -TERM "$host_pid"
wait "$host_pid" || fail "the host exited with $? after SIGTERM"
host_pid=""
echo "installed pyclient passed"

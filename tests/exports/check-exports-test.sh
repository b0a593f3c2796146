#!/usr/bin/env bash
# check-exports.py on the built library's own export list: it passes as it is, and fails,
# naming the difference, on the list with one export added or one lost.
#   check-exports-test.sh CHECK_ARGS...   (the arguments that read the library: --dll ... or
#                                          --so ...; --list is given here)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check=("${PYTHON3:-python3}" "$here/check-exports.py" --list "$here/expected-exports.txt")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"${check[@]}" "$@" --dump "$work/real.txt" --dump-outside "$work/outside.txt" >/dev/null ||
  { echo "FAIL the library as built does not pass"; exit 1; }
outside=()
[ -f "$work/outside.txt" ] && outside=(--outside-symbols "$work/outside.txt")
echo "ok   the library as built passes ($(wc -l <"$work/real.txt") names)"

# expect_fault NAME TEXT: the check of $work/doctored.txt fails and prints TEXT.
expect_fault() {
  local out rc=0
  out=$("${check[@]}" --symbols "$work/doctored.txt" "${outside[@]}" 2>&1) || rc=$?
  if [ "$rc" -ne 1 ] || ! grep -qF -- "$2" <<<"$out"; then
    echo "FAIL $1: exit ${rc}, wanted 1 and \"$2\"; output:"
    echo "$out"
    exit 1
  fi
  echo "ok   $1"
}

# added NAME SYMBOL: the real list with SYMBOL exported besides.
added() {
  { cat "$work/real.txt"; echo "$2"; } >"$work/doctored.txt"
  expect_fault "$1" "exported but not listed: $2"
}
# lost NAME PATTERN TEXT: the real list without the names matching PATTERN.
lost() {
  grep -q -- "$2" "$work/real.txt" || { echo "FAIL $1: nothing matches $2 to take away"; exit 1; }
  grep -v -- "$2" "$work/real.txt" >"$work/doctored.txt" || true
  expect_fault "$1" "not exported: $3"
}

added "an internal function" "FormatMac[abi:cxx11](unsigned char const*, unsigned int)"
added "a class nested in a listed one" "QXNetcomSDK::Impl::WorkingFunc()"
added "the network record" "NetworkInfo::NetworkInfo(NetworkInfo const&)"
added "a log helper beside the listed ones" "QXNetcomUtils::LogEnabled(int)"
if [ ${#outside[@]} -eq 0 ]; then
  # On Windows the message library is a DLL of its own and the host's interfaces are the
  # host's; on Linux the message library is inside, and both keep default visibility.
  added "another member of a message class" \
    "JM_Message::JMMessageHeader::JMMessageHeader(std::shared_ptr<JM_Message::JMMessageFrame>)"
  added "a host's interface" "typeinfo for IQXMediaPlayClient"
fi
lost "a listed class" "QX::Singleton<QXMediaAirPlayServer>" "class QX::Singleton<QXMediaAirPlayServer>"
lost "a message class's copy assignment" "^JM_Message::HandsharkRspMessage::operator=" \
  "JM_Message::HandsharkRspMessage::operator=(JM_Message::HandsharkRspMessage const&)"
lost "a listed addition" "^QXNetcomUtils::GlogSink(" "function QXNetcomUtils::GlogSink"

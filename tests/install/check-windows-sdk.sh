#!/usr/bin/env bash
# The Windows install and SDK archive, read on the build machine (nothing runs under Wine):
# each component's files, the Runtime's DLLs against what the programs import, the headers
# compiling alone with the mingw-w64 compiler, the archive holding Runtime and Development.
# Running a host built from the archive is the cross-system test's (scripts/e2e-windows).
#
#   check-windows-sdk.sh SOURCE_DIR BUILD_DIR CXX OBJDUMP
src=$1
build=$2
cxx=$3
objdump=$4
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
. "$here/common.sh"
version=$(project_version "$build")

# listing DIR: its files, one path a line.
listing() { (cd "$1" && find . -type f | sed 's#^\./##' | sort); }
expect_listing() {
    local dir=$1 want=$2 got
    got=$(listing "$dir")
    if [ "$got" != "$want" ]; then
        diff <(echo "$want") <(echo "$got") >&2 || true
        fail "$dir: files differ (< expected, > installed)"
    fi
}

step "components"
for component in Runtime Development Host Client; do
    "$CMAKE" --install "$build" --prefix "$scratch/$component" --component "$component" >/dev/null
done
libs="QXMediaPlayService QXPlatform QXUtils QXJMMessage QXMediaAirPlayService QXMediaStreamPlayService"
runtime=$(for lib in $libs; do echo "bin/$lib.dll"; done
          printf '%s\n' bin/libglog.dll bin/libstdc++-6.dll bin/libgcc_s_seh-1.dll bin/libwinpthread-1.dll \
              bin/qxmp-client.dll)
expect_listing "$scratch/Runtime" "$(sort <<<"$runtime")"
headers=$(python3 "$here/public_headers.py" "$src" | sed 's#^#include/QXMediaPlayService/#')
cmakedir=lib/cmake/QXMediaPlayService
expect_listing "$scratch/Development" "$( {
    echo "$headers"
    for lib in $libs; do echo "lib/$lib.dll.a"; done
    printf '%s\n' "$cmakedir/QXMediaPlayServiceConfig.cmake" \
        "$cmakedir/QXMediaPlayServiceConfigVersion.cmake" "$cmakedir/QXMediaPlayServiceTargets.cmake" \
        "$cmakedir/QXMediaPlayServiceTargets-relwithdebinfo.cmake" "$cmakedir/mingw-w64-x86_64.cmake" \
        lib/pkgconfig/qxmediaplayservice.pc
    # The client library beside it.
    printf '%s\n' lib/qxmp-client.dll.a lib/pkgconfig/qxmp-client.pc \
        lib/cmake/QXClient/QXClientConfig.cmake lib/cmake/QXClient/QXClientConfigVersion.cmake \
        lib/cmake/QXClient/QXClientTargets.cmake lib/cmake/QXClient/QXClientTargets-relwithdebinfo.cmake
    for h in client/ClientText.h client/Discovery.h client/QXClient.h client/QXClientExport.h \
        client/qxmp_client.h message/JMMessage.h message/JMMessageType.h; do
        echo "include/qxmp-client/$h"
    done
} | sort)"
expect_listing "$scratch/Host" "bin/qxmp-host.exe
share/doc/qxmp-host/running.md
share/doc/qxmp-host/scenario.md
share/qxmp-host/scenarios/demo.json
share/qxmp-host/scenarios/unplug-replug.json"
expect_listing "$scratch/Client" "bin/qxmp-client.exe
share/doc/qxmp-client/protocol.md"

step "the Runtime holds every DLL the programs and the library load, but the system's"
# What each DLL and program imports, transitively, that is not Windows' own.
missing=""
for binary in "$scratch"/Runtime/bin/*.dll "$scratch"/Host/bin/*.exe "$scratch"/Client/bin/*.exe; do
    for dll in $("$objdump" -p "$binary" | sed -n 's/^\s*DLL Name: //p'); do
        [ -f "$scratch/Runtime/bin/$dll" ] && continue
        # Windows' own: the system folder's DLLs that mingw-w64 has import libraries for.
        lower=$(tr '[:upper:]' '[:lower:]' <<<"$dll")
        [ -f "/usr/x86_64-w64-mingw32/lib/lib${lower%.dll}.a" ] && continue
        missing+=" $(basename "$binary"):$dll"
    done
done
[ -z "$missing" ] || fail "DLLs imported but not in the Runtime component:$missing"

step "headers compile alone with $(basename "$cxx")"
for h in $(python3 "$here/public_headers.py" "$src"); do
    echo "#include \"$h\"" | "$cxx" -std=c++17 -fsyntax-only -Wall -Wextra -Werror \
        -I "$scratch/Development/include/QXMediaPlayService" -x c++ - || fail "$h does not compile alone"
done

step "the SDK archive: Runtime and Development in one folder"
"$CPACK" -G ZIP --config "$build/CPackConfig.cmake" -B "$scratch/packages" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
archive="$scratch/packages/QXMediaPlayService-$version-win64.zip"
[ -f "$archive" ] || fail "no $archive: $(ls "$scratch/packages")"
mkdir "$scratch/unpacked"
(cd "$scratch/unpacked" && unzip -q "$archive")
expect_listing "$scratch/unpacked/QXMediaPlayService-$version-win64" \
    "$( { listing "$scratch/Runtime"; listing "$scratch/Development"; } | sort)"

echo "Windows SDK checks passed"

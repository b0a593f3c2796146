#!/usr/bin/env bash
# The installed library as a host's developer gets it: cmake --install of the Runtime and
# Development components into a scratch prefix; its files, sonames and headers; the
# embed-host example built against it through find_package and through pkg-config, each run
# against qxmp-client.
#
#   check-sdk.sh SOURCE_DIR BUILD_DIR QXMP_CLIENT
src=$1
build=$2
client=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
. "$here/common.sh"
version=$(project_version "$build")
scenario="$src/scenarios/demo.json"

prefix="$scratch/prefix"
step "install into $prefix"
for component in Runtime Development; do
    "$CMAKE" --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done
libdirs=("$prefix"/lib*/)
libdir=$(basename "${libdirs[0]}")

step "libraries, sonames, package files"
for lib in QXMediaPlayService QXPlatform qxmp-client; do
    real="$prefix/$libdir/lib$lib.so.$version"
    [ -f "$real" ] || fail "no $real"
    [ "$(readlink "$prefix/$libdir/lib$lib.so.0")" = "lib$lib.so.$version" ] || fail "lib$lib.so.0 link"
    [ "$(readlink "$prefix/$libdir/lib$lib.so")" = "lib$lib.so.0" ] || fail "lib$lib.so link"
    soname=$(readelf -d "$real" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = "lib$lib.so.0" ] || fail "lib$lib soname is '$soname'"
    # The libraries find libQXPlatform (the log road, the platform layer) beside themselves;
    # nothing else has a run path.
    runpath=$(readelf -d "$real" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\1 \2/p')
    want=""
    [ "$lib" != QXPlatform ] && want="RUNPATH \$ORIGIN"
    [ "$runpath" = "$want" ] || fail "lib$lib: run path '$runpath', expected '$want'"
done
cmakedir="$prefix/$libdir/cmake/QXMediaPlayService"
for f in QXMediaPlayServiceConfig.cmake QXMediaPlayServiceConfigVersion.cmake \
         QXMediaPlayServiceTargets.cmake; do
    [ -f "$cmakedir/$f" ] || fail "no $cmakedir/$f"
done
for f in QXClientConfig.cmake QXClientConfigVersion.cmake QXClientTargets.cmake; do
    [ -f "$prefix/$libdir/cmake/QXClient/$f" ] || fail "no $prefix/$libdir/cmake/QXClient/$f"
done
for pc in qxmediaplayservice qxmp-client; do
    [ -f "$prefix/$libdir/pkgconfig/$pc.pc" ] || fail "no $pc.pc"
done
# An installed file that names the source or build tree would break on another machine.
if grep -rlF -e "$src" -e "$build" "$prefix" --include='*.cmake' --include='*.pc' --include='*.h'; then
    fail "installed files name the source or build tree"
fi

step "headers: exactly the include closure of the host's headers, each compiling alone"
expected=$(python3 "$here/public_headers.py" "$src")
installed=$(cd "$prefix/include/QXMediaPlayService" && find . -type f | sed 's#^\./##' | sort)
if [ "$expected" != "$installed" ]; then
    diff <(echo "$expected") <(echo "$installed") >&2 || true
    fail "installed headers differ from the public set (< expected, > installed)"
fi
for h in $installed; do
    echo "#include \"$h\"" | c++ -std=c++17 -fsyntax-only -Wall -Wextra -Werror \
        -I "$prefix/include/QXMediaPlayService" -x c++ - || fail "$h does not compile alone"
done

step "client headers: each compiles alone, the C one as C"
client_headers=$(cd "$prefix/include/qxmp-client" && find . -type f | sed 's#^\./##' | sort)
want_client="client/ClientText.h
client/Discovery.h
client/QXClient.h
client/QXClientExport.h
client/qxmp_client.h
message/JMMessage.h
message/JMMessageType.h"
[ "$client_headers" = "$want_client" ] || fail "client headers: $client_headers"
for h in $client_headers; do
    echo "#include \"$h\"" | c++ -std=c++17 -fsyntax-only -Wall -Wextra -Werror \
        -I "$prefix/include/qxmp-client" -x c++ - || fail "$h does not compile alone"
done
echo '#include "client/qxmp_client.h"' | cc -std=c99 -fsyntax-only -Wall -Wextra -Werror \
    -I "$prefix/include/qxmp-client" -x c - || fail "qxmp_client.h is not C"

step "embed-host through find_package(QXMediaPlayService)"
"$CMAKE" -S "$src/examples/embed-host" -B "$scratch/embed-cmake" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
"$CMAKE" --build "$scratch/embed-cmake" >/dev/null
run_example embed-cmake "$scratch/embed-cmake/embed-host" "$prefix/$libdir" "$client" "$scenario"

step "the package's version file refuses another minor version"
# What find_package asks the version file: PACKAGE_FIND_VERSION in, PACKAGE_VERSION_COMPATIBLE out.
cat >"$scratch/version.cmake" <<'CMAKE'
string(REPLACE "." ";" parts "${WANT}")
list(LENGTH parts count)
list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)
list(GET parts 1 PACKAGE_FIND_VERSION_MINOR)
set(PACKAGE_FIND_VERSION_PATCH 0)
set(PACKAGE_FIND_VERSION "${WANT}")
set(PACKAGE_FIND_VERSION_COUNT ${count})
set(CMAKE_SIZEOF_VOID_P 8)
include("${FILE}")
if(NOT "${PACKAGE_VERSION_COMPATIBLE}" STREQUAL "${EXPECT}")
  message(FATAL_ERROR "asked ${WANT}: compatible '${PACKAGE_VERSION_COMPATIBLE}', expected ${EXPECT}")
endif()
CMAKE
IFS=. read -r major minor _ <<<"$version"
for case in "$major.$minor:TRUE" "$version:TRUE" "$major.$((minor + 1)):FALSE" "$((major + 1)).0:FALSE"; do
    want=${case%%:*} expect=${case##*:}
    "$CMAKE" -DWANT="$want" -DEXPECT="$expect" -DFILE="$cmakedir/QXMediaPlayServiceConfigVersion.cmake" \
        -P "$scratch/version.cmake" || fail "version $want"
done

step "embed-host through pkg-config, with the prefix's library folder as its run path"
flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs qxmediaplayservice)
# shellcheck disable=SC2086
c++ -std=c++17 -O1 -o "$scratch/embed-pc" "$src/examples/embed-host/main.cpp" $flags \
    -Wl,-rpath,"$prefix/$libdir"
run_example embed-pc "$scratch/embed-pc" "$prefix/$libdir" "$client" "$scenario"

step "the C example app through find_package(QXClient) and through pkg-config"
"$CMAKE" -S "$src/examples/netinfo-c" -B "$scratch/netinfo-cmake" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
"$CMAKE" --build "$scratch/netinfo-cmake" >/dev/null
flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs qxmp-client)
# shellcheck disable=SC2086
cc -std=c99 -O1 -o "$scratch/netinfo-pc" "$src/examples/netinfo-c/main.c" $flags \
    -Wl,-rpath,"$prefix/$libdir"
start_host netinfo-host "$scratch/embed-cmake/embed-host" 0 "$scenario"
for app in "$scratch/netinfo-cmake/qxmp-netinfo" "$scratch/netinfo-pc"; do
    ldd "$app" | grep -F "$prefix/$libdir/libqxmp-client.so.0" >/dev/null ||
        fail "$app does not load the installed client library: $(ldd "$app")"
    out=$("$app" "127.0.0.1:$host_port" 2>&1) || fail "$app exited with $?: $out"
    # The scenario's wireless network is there from the start; the board comes later.
    [ "$(head -n 1 <<<"$out")" = "host: embed-host $version" ] || fail "$app printed: $out"
    grep -qx "result: 1 (get network info success)" <<<"$out" || fail "$app printed: $out"
    grep -qx "1 wireless 10.0.0.23 OfficeWiFi" <<<"$out" || fail "$app printed: $out"
done
stop_host netinfo-host

echo "install checks passed"

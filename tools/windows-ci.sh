#!/usr/bin/env bash
# The Windows side: cross-builds rl_zev.dll, rl_zev_c.dll, zevctl, zevd and the whole test suite with MinGW-w64,
# runs the tests under Wine (headless), checks the DLL's exports, installs the package and
# builds and runs the consumer project against it. Installs what it needs (idempotent).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-win

need=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64)
command -v wine >/dev/null || need+=(wine wine64)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
[ -f /usr/include/CLI/CLI.hpp ] || need+=(libcli11-dev)
[ -f /usr/include/boost/beast.hpp ] || need+=(libboost-dev)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}"
fi

# Wine without a display, its own prefix, no prompts for Mono or Gecko.
mkdir -p "$build"
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY
wineboot --init >/dev/null 2>&1 || true
# One persistent wine server for the whole run: parallel test programs otherwise race its
# start-up and shut-down ("recvmsg: Connection reset by peer").
wineserver --kill >/dev/null 2>&1 || true
wineserver --persistent
trap 'wineserver --kill >/dev/null 2>&1 || true' EXIT
# The MinGW runtime DLLs (libstdc++, libgcc, winpthread) for the programs under Wine.
runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
pthread=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libwinpthread-1.dll)")
export WINEPATH="$(winepath -w "$runtime");$(winepath -w "$pthread")"

# CLI11, nlohmann-json and Boost (Beast, Asio) are header-only: their headers alone, apart
# from the build machine's other headers.
mkdir -p "$build/cli11" "$build/json" "$build/boost" && cp -r /usr/include/CLI "$build/cli11/" && cp -r /usr/include/nlohmann "$build/json/"
ln -sfn /usr/include/boost "$build/boost/boost"

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DRL_ZEV_CLI11_INCLUDE_DIR="$build/cli11" \
  -DRL_ZEV_JSON_INCLUDE_DIR="$build/json" -DRL_ZEV_BOOST_INCLUDE_DIR="$build/boost" -DRL_ZEV_WARNINGS_AS_ERRORS=ON
cmake --build "$build" -j2
# Wine now and then fails to start a test program at all (no output, exit 53 or 0.00 s)
# while the wine server is busy. The test lists are read from the programs first, with
# three tries: one such start while listing would otherwise end the whole ctest run before
# any test ran (a failed listing is not kept, so the next try lists again).
for try in 1 2 3; do
  ctest --test-dir "$build" -N > "$build/test-lists.log" 2>&1 && break
  [ "$try" -lt 3 ] || { cat "$build/test-lists.log"; exit 1; }
  echo "listing the Windows tests failed (try $try), once more"
done
# A test program that fails to start during the run gets one more start. So does one that hangs: it is
# stopped after five minutes (the slowest takes under one), and a second hang fails the run.
ctest --test-dir "$build" --output-on-failure -j2 --timeout 300 --repeat until-pass:2

# zevd.exe under Wine: serves the simulated device and answers one request.
printf '%s\n' 0123456789abcdef0123456789abcdef > "$build/zevd-token"
rm -f "$build/zevd.out"  # the address must be this run's
wine "$build/zevd.exe" --listen 127.0.0.1:0 --token-file "$(winepath -w "$build/zevd-token")" > "$build/zevd.out" 2>&1 &
zevd_pid=$!
url=""
for _ in $(seq 100); do
  url=$(sed -n 's/^zevd: listening on \(http:[^ ]*\).*/\1/p' "$build/zevd.out" 2>/dev/null | tr -d '\r' || true)
  [ -n "$url" ] && break
  sleep 0.2
done
python3 - "$url" <<'PY'
import json, sys, time, urllib.error, urllib.request
request = urllib.request.Request(sys.argv[1] + "/api/v1/device",
                                 headers={"Authorization": "Bearer 0123456789abcdef0123456789abcdef"})
for attempt in range(50):  # Wine may take a moment between the printed address and accepting
    try:
        answer = json.load(urllib.request.urlopen(request, timeout=10))
        break
    except urllib.error.URLError:
        if attempt == 49:
            raise
        time.sleep(0.2)
assert answer["name"] == "ZEV", answer
print("zevd.exe under Wine at", sys.argv[1], "answered", answer)
PY
kill "$zevd_pid" 2>/dev/null || true
wait "$zevd_pid" 2>/dev/null || true

# What the DLL really exports: the device, the bases, the strategies, generated classes.
exports=$(x86_64-w64-mingw32-objdump -p "$build/rl_zev.dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p')
echo "rl_zev.dll exports $(echo "$exports" | grep -c '\] ') symbols"
for symbol in _ZN4CZEVC1EP9CHWAccessP18CUtility_InterfaceP16CIStatusRegister \
              _ZN13CHWDeviceBase12ServiceWriteERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES7_RKNS0_4listIS5_SaIS5_EEERS5_j \
              _ZN13CRegisterBase9UnlockAllEv _ZN11CSignalBase4LockEv _ZN13CZEVUtilities11GetInstanceEv \
              _ZN14CPlainRegisterI29CSequentialRead_ParallelWriteE12SetToDefaultEv \
              _ZN12CRamRegisterI27CParallelRead_ParallelWriteE3SetEPKjjjb \
              _ZN3ZEV20CRegister_AUD_CNTRL0C1EP9CHWAccessP16CIStatusRegister \
              _ZTVN3ZEV10AUD_CNTRL016CSignal_TRIG_SELE; do
  grep -q " $symbol\$" <<< "$exports" || { echo "rl_zev.dll does not export $symbol"; exit 1; }
done

# rl_zev_c.dll: exactly the C names of rl_zev_c.h exported, no MinGW runtime DLL imported.
capi_exports=$(x86_64-w64-mingw32-objdump -p "$build/rl_zev_c.dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' \
  | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort)
capi_declared=$(grep -o 'ZEV_CALL zev_[a-z_]*' capi/rl_zev_c.h | sed 's/^ZEV_CALL //' | sort)
echo "rl_zev_c.dll exports $(echo "$capi_exports" | wc -l) symbols, rl_zev_c.h declares $(echo "$capi_declared" | wc -l) functions"
[ "$capi_exports" = "$capi_declared" ] || { echo "rl_zev_c.dll's exports are not the C names:"; diff <(echo "$capi_declared") <(echo "$capi_exports"); exit 1; }
capi_imports=$(x86_64-w64-mingw32-objdump -p "$build/rl_zev_c.dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '\n' ' ')
echo "rl_zev_c.dll imports: $capi_imports"
if grep -qiE 'libstdc|libgcc|libwinpthread' <<< "$capi_imports"; then echo "rl_zev_c.dll needs a MinGW runtime DLL"; exit 1; fi
# The C hosts (compiled as C) in a folder with rl_zev_c.dll alone, no MinGW runtime on Wine's path.
alone="$build/capi-alone"
rm -rf "$alone" && mkdir -p "$alone"
cp "$build/rl_zev_c.dll" "$build/rl_zev_c_example.exe" "$build/rl_zev_c_sim_test.exe" "$build/rl_zev_c_callback_test.exe" "$alone/"
for host in rl_zev_c_example rl_zev_c_sim_test rl_zev_c_callback_test; do
  (cd "$alone" && WINEPATH= wine "$host.exe")
done

# The installed package, consumed by a host project built for Windows.
cmake --install "$build" --prefix "$build/install" >/dev/null
cmake -S tests/consumer -B "$build/consumer" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -Drl_zev_DIR="$build/install/lib/cmake/rl_zev"
cmake --build "$build/consumer"
WINEPATH="$WINEPATH;$(winepath -w "$build/install/bin")" wine "$build/consumer/rl_zev_consumer.exe"

#!/usr/bin/env bash
# Installs what is missing and runs every test: host unit tests, static checks,
# the unit tests again and the fuzzers under ASan and UBSan, then the checks of
# the built .exe (layout, reproducibility, signed release), the containers'
# and QEMU guests' own checks and the end-to-end suite in 32- and 64-bit Wine,
# under two Wines, Debian 12's Wine 8 and Debian 13's Wine 10, each from its
# Debian image: in a container where this kernel runs 32-bit code, else in a
# QEMU guest (scripts/wine/).
set -euo pipefail
cd "$(dirname "$0")/.."
foreign=$(dpkg --print-foreign-architectures)
scripts/setup.sh build sign test hardening repro images win64
route=$(/usr/bin/python3 scripts/wine/route.py) || { echo "$route"; exit 1; }
echo "end-to-end tests: $route"
jobs=$(nproc)

# The images (7 to 15 min each to build the first time): Debian 12's for
# Wine 8 and Debian 13's for Wine 10. They build side by side while the
# host's tests run, which on two cores takes less than one after the other.
# Where that needs sudo, it asks here, in the foreground; the builds never ask
# (sudo -n). Each runs in a process group of its own, so that ours ends them.
missing=()
for release in bookworm trixie; do
  [ -n "$(scripts/wine/image.sh --cached "$release")" ] || missing+=("$release")
done
builds=()
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    sudo -v || { echo "test.sh: building the images needs sudo"; exit 1; }
  fi
  mkdir -p build
  set -m
  for release in "${missing[@]}"; do
    scripts/wine/image.sh "$release" </dev/null >"build/image-$release.log" 2>&1 &
    builds+=("$!:$release")
  done
  set +m
  trap 'for b in "${builds[@]}"; do kill -- -"${b%%:*}" 2>/dev/null || true; done' EXIT
fi

cmake --preset host >/dev/null
cmake --build --preset host -j"$jobs"
ctest --preset host
ctest --preset lint

cmake --preset asan >/dev/null
cmake --build --preset asan -j"$jobs"
ctest --preset asan

cmake --preset windows >/dev/null
cmake --build --preset windows -j"$jobs"
failed=
while [ ${#builds[@]} -gt 0 ]; do
  build=${builds[0]}
  status=0
  wait "${build%%:*}" || status=$?
  builds=("${builds[@]:1}")  # reaped: its id may be another's by the time of the trap
  if [ "$status" -ne 0 ]; then
    echo "test.sh: the ${build#*:} image did not build (build/image-${build#*:}.log):"
    tail -n 3 "build/image-${build#*:}.log"
    failed=1
  fi
done
[ -z "$failed" ] || exit 1
ctest --preset windows
# Nothing here may change what the machine's own Debian is made of.
added=$(comm -13 <(echo "$foreign" | sort) <(dpkg --print-foreign-architectures | sort))
[ -z "$added" ] || { echo "test.sh: this run added the architecture(s) $added to the machine's dpkg"; exit 1; }

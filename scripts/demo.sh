#!/usr/bin/env bash
# scripts/demo.sh [wine10]
# Installs what is missing, builds TovuStabilizer.exe and shows it at work in a
# throwaway Wine prefix: one stand-in Tovu.exe installed under a product code
# and running. The tool's boxes are pressed for you and each is saved as a PNG
# in build/demo/logs/demo/. Wine runs from Debian's own image, built the first
# time (about 10 min; scripts/wine/): where this host's kernel runs 32-bit
# code, in a container, and the boxes appear on your display when DISPLAY
# names a local one (under Xvfb otherwise); where it does not, in a QEMU
# guest. With wine10, Debian 13's Wine 10 runs it instead of Debian 12's Wine 8.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "") release=bookworm ;;
  wine10) release=trixie ;;
  *) echo "usage: scripts/demo.sh [wine10]" >&2; exit 2 ;;
esac
scripts/setup.sh build images
route=$(/usr/bin/python3 scripts/wine/route.py) || { echo "$route"; exit 1; }
echo "Windows programs run: $route"
cmake --preset windows >/dev/null
cmake --build --preset windows >/dev/null
demo=(/usr/bin/python3 tests/e2e/e2e.py --demo --exe build/windows/TovuStabilizer.exe
      --helpers build/windows/e2e-helpers/helpers --logs build/demo/logs)
[ "${route%%:*}" != none ] || exit 1
scripts/wine/image.sh "$release" >/dev/null  # built the first time, in the foreground
case "$route" in
  container:*) exec /usr/bin/python3 scripts/wine/container.py run --release "$release" --share "$PWD" \
             --write build/demo/logs --display --timeout 600 -- "${demo[@]}" --work /var/lib/tovu-e2e/win32 ;;
  guest:*) exec /usr/bin/python3 scripts/wine/guest.py run --session "build/demo/guest-$release" \
             --release "$release" --share "$PWD" --write build/demo/logs --timeout 600 -- \
             "${demo[@]}" --work /var/lib/tovu-e2e/win32 ;;
esac

#!/usr/bin/env bash
# Builds the .deb from a configured build folder and unpacks it into a clean root: the
# programs, the desktop entry and the icons must be where a desktop looks for them, and the
# command line must depend on no GUI library.
#   package_test.sh <build folder>
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/lockwell_*.deb)
dpkg-deb -f "$deb" Package Version
dpkg -x "$deb" "$work/root"
status=0
for f in usr/bin/lockwell usr/bin/lockwell-desktop usr/bin/lockwell-relay usr/share/applications/dev.lockwell.app.desktop \
         usr/share/icons/hicolor/32x32/apps/lockwell.png usr/share/icons/hicolor/128x128/apps/lockwell.png \
         usr/share/icons/hicolor/256x256/apps/lockwell.png; do
  if [ ! -s "$work/root/$f" ]; then echo "missing: $f"; status=1; fi
done
for b in lockwell lockwell-desktop; do
  [ -x "$work/root/usr/bin/$b" ] || { echo "$b is not executable"; status=1; }
done
# Each ldd runs to its end before grep reads its output: under pipefail an early-exiting
# `grep -q` would kill ldd with SIGPIPE and fail the pipeline at random.
cli_libraries=$(ldd "$work/root/usr/bin/lockwell")
desktop_libraries=$(ldd "$work/root/usr/bin/lockwell-desktop")
if grep -Eq 'libgtk|libwebkit|libayatana' <<<"$cli_libraries"; then
  echo "the command line links a GUI library"; status=1
fi
grep -q 'libwebkit2gtk' <<<"$desktop_libraries" || { echo "lockwell-desktop has no web view"; status=1; }
grep -qx 'Exec=lockwell' "$work/root/usr/share/applications/dev.lockwell.app.desktop" || { echo "bad desktop entry"; status=1; }
[ "$(dpkg-deb -f "$deb" Version)" = "0.2.0" ] || { echo "wrong version"; status=1; }
exit $status

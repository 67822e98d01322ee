#!/usr/bin/env bash
# Builds the Debian package from a finished build tree and checks it as a user would get it:
# its dependencies resolve on this Debian release, it unpacks into the FHS places, and the
# unpacked program starts, answers get_app_info and uses the installed page.
#   check_deb.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: check_deb.sh BUILD_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/qiro-config_*.deb)
echo "package: $(basename "$deb")"

# Every declared dependency must be installable here (a dry run against the package lists).
depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
grep -q "libwebkit2gtk-4.1-0" <<<"$depends" || { echo "the web view library is not declared"; exit 1; }
if ! apt-get -s -o Debug::NoLocking=1 install "$deb" >"$work/apt.log" 2>&1; then
  cat "$work/apt.log"; echo "the package's dependencies do not resolve"; exit 1
fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/qiro-config usr/bin/qiro-unit-sim usr/share/qiro-config/web/index.html \
         usr/share/applications/qiro-config.desktop \
         usr/share/icons/hicolor/scalable/apps/qiro-config.svg \
         usr/share/metainfo/io.qiro.Config.metainfo.xml; do
  [ -e "$root/$f" ] || { echo "missing from the package: $f"; exit 1; }
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/usr/share/applications/qiro-config.desktop"
fi

# The unpacked program: headless, with a private settings folder, no scan.
answer=$(printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"get_app_info"}' |
         XDG_CONFIG_HOME="$work/config" timeout 20 "$root/usr/bin/qiro-config" --rpc --debug 2>"$work/app.log")
echo "answer: $answer"
grep -q '"proto_version":"0.9.5"' <<<"$answer" || { cat "$work/app.log"; exit 1; }
grep -qF "Page: $root/usr/share/qiro-config/web/index.html" "$work/app.log" ||
  { cat "$work/app.log"; echo "the installed program does not use the installed page"; exit 1; }
echo "package check passed"

#!/usr/bin/env bash
# Builds the Debian package from a finished build tree and checks it as a distribution and a
# user would get it: lintian finds no error or warning, the desktop entry and the AppStream
# metadata validate and name the same application, its dependencies resolve on this Debian
# release, it unpacks into the FHS places with only what runs, and the unpacked program
# starts, answers get_app_info and uses the installed page.
#   check_deb.sh BUILD_DIR
# Exits 77 (a skip) when everything it could run passed but lintian or desktop-file-validate
# is not installed (scripts/install-deps installs both).
set -euo pipefail
build=${1:?usage: check_deb.sh BUILD_DIR}
source=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
missing_tools=()

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/qiro-config_*.deb)
version=$(dpkg-deb -f "$deb" Version)
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"

# Every declared dependency must be installable here (a dry run against the package lists).
depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
for dep in libwebkit2gtk-4.1-0 ca-certificates libcurl4; do
  grep -qE "(^|, )$dep( |,|$)" <<<"$depends" || fail "$dep is not in Depends"
done
if ! apt-get -s -o Debug::NoLocking=1 install "$deb" >"$work/apt.log" 2>&1; then
  cat "$work/apt.log"; fail "the package's dependencies do not resolve"
fi
[ "$(dpkg-deb -f "$deb" Description | wc -l)" -ge 4 ] || fail "the package has no long description"

root="$work/root"
dpkg-deb -x "$deb" "$root"
doc=usr/share/doc/qiro-config
web=usr/share/qiro-config/web
for f in usr/bin/qiro-config usr/bin/qiro-unit-sim \
         $web/index.html $web/dist/app.js $web/dist/app.css $web/dist/favicon.svg \
         usr/share/applications/io.qiro.config.desktop \
         usr/share/icons/hicolor/scalable/apps/qiro-config.svg \
         usr/share/metainfo/io.qiro.config.metainfo.xml \
         $doc/copyright $doc/changelog.gz $doc/README.md.gz $doc/headless-rpc.md \
         usr/share/man/man1/qiro-config.1.gz usr/share/man/man1/qiro-unit-sim.1.gz; do
  [ -f "$root/$f" ] || fail "missing from the package: $f"
done
# The page's styles and languages live in the bundle; source maps and the libraries' licence
# files (they are in the copyright file) are not installed.
extra=$(cd "$root/$web" && find . -type f ! -path ./index.html ! -path ./dist/app.js \
          ! -path ./dist/app.css ! -path ./dist/favicon.svg ! -path './dist/noto-sans-thai-*.woff2' | sort)
[ -z "$extra" ] || fail "the page folder holds files the page does not load: $extra"
# The Thai face the styles name is installed under the name the bundle gives it.
font=$(grep -o 'noto-sans-thai-[A-Za-z0-9_-]*\.woff2' "$root/$web/dist/app.css" | head -1)
[ -n "$font" ] && [ -f "$root/$web/dist/$font" ] || fail "the Thai font the page names is missing: ${font:-none named}"
grep -q 'rel="icon"[^>]*href="dist/favicon.svg"' "$root/$web/index.html" || fail "the page names no favicon"

# The copyright file states the program's own licence with its full text (the licence the
# Windows package ships as LICENSE.txt), and the holder its notice names.
licence_text=$(awk '/^License: LicenseRef-proprietary$/ {p = 1; next} p && !/^ / {p = 0}
                    p {sub(/^ /, ""); if ($0 == ".") $0 = ""; print}' "$root/$doc/copyright")
[ "$licence_text" = "$(cat "$source/packaging/LICENSE")" ] ||
  fail "the copyright file's LicenseRef-proprietary paragraph is not the text of packaging/LICENSE"
holder=$(sed -n 's/^Copyright \([^.]*\)\..*/\1/p' "$source/packaging/LICENSE" | head -1)
awk '/^Files: \*$/ {p = 1} p && /^$/ {exit} p' "$root/$doc/copyright" | grep -qxF "Copyright: $holder" ||
  fail "the copyright file's Files: * paragraph does not name $holder"

# Compressed documentation: the manual pages render without a warning.
for page in qiro-config qiro-unit-sim; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
               "$root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man $page: $warnings"
done
zcat "$root/$doc/changelog.gz" | head -1 | grep -qF "qiro-config ($version)" ||
  fail "the changelog's latest entry is not version $version"

# The desktop entry, the metainfo and the window name one application.
desktop="$root/usr/share/applications/io.qiro.config.desktop"
metainfo="$root/usr/share/metainfo/io.qiro.config.metainfo.xml"
grep -qx 'StartupWMClass=io.qiro.config' "$desktop" || fail "StartupWMClass is not io.qiro.config"
grep -qx 'Categories=Network;' "$desktop" || fail "the desktop entry needs exactly one main category"
grep -q '<id>io.qiro.config</id>' "$metainfo" || fail "the metainfo id is not io.qiro.config"
grep -q '<launchable type="desktop-id">io.qiro.config.desktop</launchable>' "$metainfo" ||
  fail "the metainfo does not launch io.qiro.config.desktop"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo has no release $version"
grep -qa 'io.qiro.config' "$root/usr/bin/qiro-config" || fail "the window does not use the application id"

echo "---- appstreamcli validate --pedantic"
appstreamcli validate --pedantic --no-net "$metainfo" | tee "$work/appstream.log"
! grep -qE '^[EWIP]: ' "$work/appstream.log" || fail "appstreamcli reports issues"

echo "---- desktop-file-validate"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$desktop" 2>&1 | tee "$work/desktop.log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || fail "desktop-file-validate failed"
  ! grep -qiE 'error|warning' "$work/desktop.log" || fail "desktop-file-validate reports problems"
else
  echo "desktop-file-validate is not installed (Debian package desktop-file-utils)"
  missing_tools+=(desktop-file-validate)
fi

echo "---- lintian --pedantic"
if command -v lintian >/dev/null; then
  # Informational and pedantic tags are shown; errors and warnings fail the check.
  status=0
  lintian --pedantic --display-info --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1 || status=$?
  cat "$work/lintian.log"
  ! grep -qE '^[EW]: ' "$work/lintian.log" || fail "lintian reports errors or warnings"
  [ "$status" -eq 0 ] || fail "lintian ended with status $status"
else
  echo "lintian is not installed (Debian package lintian)"
  missing_tools+=(lintian)
fi

# The unpacked program: headless, with a private settings folder, no scan.
answer=$(printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"get_app_info"}' |
         XDG_CONFIG_HOME="$work/config" timeout 20 "$root/usr/bin/qiro-config" --rpc --debug 2>"$work/app.log")
echo "answer: $answer"
grep -q '"proto_version":"0.9.5"' <<<"$answer" || { cat "$work/app.log"; exit 1; }
grep -qF "Page: $root/$web/index.html" "$work/app.log" ||
  { cat "$work/app.log"; fail "the installed program does not use the installed page"; }

if [ ${#missing_tools[@]} -gt 0 ]; then
  echo "SKIPPED in part: ${missing_tools[*]} not installed; every other check passed"
  exit 77
fi
echo "package check passed"

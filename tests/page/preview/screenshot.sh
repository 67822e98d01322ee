#!/usr/bin/env bash
# screenshot.sh OUT.png WIDTHxHEIGHT FRAGMENT [PREVIEW_DIR]
# Takes a screenshot of the stand-in preview in headless Chromium, inside a network
# namespace of its own (loopback only), so neither the browser nor the page reaches any
# network.
set -euo pipefail
out=$1 size=$2 fragment=$3
dir=${4:-$(cd "$(dirname "$0")/../../.." && pwd)/build/page-preview}
sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
unshare --net -- sh -c 'ip link set lo up; exec "$@"' sh \
  chromium --headless "${sandbox[@]}" --disable-gpu --hide-scrollbars --user-data-dir="$profile" \
  --no-first-run --disable-background-networking --disable-component-update \
  --window-size="${size/x/,}" --virtual-time-budget=15000 --screenshot="$out" \
  "file://$dir/preview.html#$fragment" >/dev/null 2>&1
echo "$out"

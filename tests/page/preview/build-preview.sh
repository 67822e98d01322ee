#!/usr/bin/env bash
# Builds the stand-in preview of the page into DIR (default build/page-preview) for
# screenshots: preview.html (index.html loading the preview bundle), preview.js and app.css.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../../../build/page-preview}
mkdir -p "$out"
node "$here/../../../web/build.mjs" --outdir "$out" --entry "$here/preview.js" --name preview
# The shipped page with the preview bundle in place of the application's.
sed 's#dist/app.css#app.css#; s#dist/app.js#preview.js#; s#dist/favicon.svg#favicon.svg#' "$here/../../../web/index.html" >"$out/preview.html"
echo "$out/preview.html"

#!/bin/sh
# Renders the application's PNG icons from ui/icons/icon.svg with headless chromium. Run once after
# changing the drawing; the PNGs are committed. Usage: tools/ui_icons.sh [chromium]
set -eu
chromium=${1:-/usr/bin/chromium}
cd "$(dirname "$0")/../ui/icons"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
svg=$(cat icon.svg)
# name size page-background inset (the maskable icon keeps its drawing inside the middle 80%)
while read -r name size bg inset; do
  cat >"$tmp/p.html" <<HTML
<!doctype html><html><body style="margin:0;background:$bg;width:${size}px;height:${size}px;overflow:hidden">
<div style="box-sizing:border-box;width:${size}px;height:${size}px;padding:${inset}px">
<div style="width:100%;height:100%">$svg</div></div>
<style>svg{display:block;width:100%;height:100%}</style></body></html>
HTML
  "$chromium" --headless --no-sandbox --disable-gpu --hide-scrollbars --force-device-scale-factor=1 \
    --default-background-color=00000000 --window-size="$size,$size" --screenshot="$PWD/$name" \
    "file://$tmp/p.html" >/dev/null 2>&1
  echo "$name"
done <<LIST
icon-192.png 192 transparent 0
icon-512.png 512 transparent 0
icon-180.png 180 #0e151d 0
icon-maskable-512.png 512 #0e151d 56
LIST

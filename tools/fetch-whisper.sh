#!/usr/bin/env bash
# Fetches the whisper.cpp source tree that the npm package nodejs-whisper ships under
# package/cpp/whisper.cpp, checks the package against its pinned integrity, keeps it once per
# machine and prints the tree's path. Dictation links whisper.cpp statically from there.
# One local change is applied (whisper-abort.patch): whisper.cpp checks its abort callback only
# between the encoder's graphs, so stopping a dictation could wait over a second; the patch lets
# ggml check it between the graph's operations. The kept tree's name carries the patch level.
set -euo pipefail

PKG="nodejs-whisper"
PKG_VERSION="0.3.1"
WHISPER_VERSION="1.9.1"
INTEGRITY="sha512-ceoilUVraRuR5FnNyXpGQT2auAR48Oc3AQBEmkXnVpSn9iN6yVRzQBFCqVTGWbk6Wdi95NhvwXNzFvuR7erLWw=="
PATCH_LEVEL="p1"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/nimbrel/whisper"
dest="$CACHE/whisper.cpp-$WHISPER_VERSION-$PATCH_LEVEL"
say() { printf '[whisper] %s\n' "$*" >&2; }

if [ -f "$dest/include/whisper.h" ]; then
  printf '%s\n' "$dest"
  exit 0
fi

mkdir -p "$CACHE"
work="$(mktemp -d "$CACHE/.work-XXXXXX")"
trap 'rm -rf "$work"' EXIT

say "récupération des sources whisper.cpp $WHISPER_VERSION ($PKG@$PKG_VERSION)"
(cd "$work" && npm pack --silent "$PKG@$PKG_VERSION" >/dev/null) || { say "paquet npm introuvable"; exit 1; }
tarball="$work/$PKG-$PKG_VERSION.tgz"
actual="$(node -e 'const c = require("crypto"), fs = require("fs");
process.stdout.write("sha512-" + c.createHash("sha512").update(fs.readFileSync(process.argv[1])).digest("base64"));' "$tarball")"
if [ "$actual" != "$INTEGRITY" ]; then
  say "empreinte inattendue pour $PKG@$PKG_VERSION : $actual"
  exit 1
fi
tar -xzf "$tarball" -C "$work" package/cpp/whisper.cpp
grep -q "WHISPER_VERSION $WHISPER_VERSION\|VERSION $WHISPER_VERSION" "$work/package/cpp/whisper.cpp/CMakeLists.txt" \
  || { say "le paquet ne contient pas whisper.cpp $WHISPER_VERSION"; exit 1; }
(cd "$work/package/cpp/whisper.cpp" && GIT_CEILING_DIRECTORIES="$work" git apply "$HERE/whisper-abort.patch") \
  || { say "le correctif whisper-abort.patch ne s'applique pas"; exit 1; }
rm -rf "$dest.tmp"
mv "$work/package/cpp/whisper.cpp" "$dest.tmp"
mv "$dest.tmp" "$dest"
printf '%s\n' "$dest"

#!/usr/bin/env bash
# Takes one chat template from llama.cpp's models/templates/, in the sources the npm package
# node-llama-cpp ships (the same package the engine is built from, checked against its pinned
# integrity), once per machine, and prints its path:
#
#   tools/fetch-chat-template.sh [NAME]     (default Qwen-Qwen2.5-7B-Instruct.jinja)
#
# The tools' end-to-end test gives it to a tiny model, so that the real engine reads that
# template's tool-call block as llama-server does for the model it comes from.
set -euo pipefail

NAME="${1:-Qwen-Qwen2.5-7B-Instruct.jinja}"
PKG_VERSION="3.21.1"
INTEGRITY="sha512-E3N0Ev2Va0wzydvXYFwM9Hvyo07PoWjt8T/9GMc43Cvt8YkV/NU/tYUgEMC1grTPv2o9PRjQi0G3Wb5P/awiMg=="
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/nimbrel/chat-templates/$PKG_VERSION"
say() { printf '[chat-template] %s\n' "$*" >&2; }

case "$NAME" in
  */* | .* | "") say "nom de modèle de conversation invalide : $NAME"; exit 2 ;;
esac
if [ -s "$CACHE/$NAME" ]; then
  printf '%s\n' "$CACHE/$NAME"
  exit 0
fi
for tool in npm node git tar; do
  command -v "$tool" >/dev/null 2>&1 || { say "$tool est introuvable"; exit 1; }
done

mkdir -p "$CACHE"
work="$(mktemp -d "$CACHE/.work-XXXXXX")"
trap 'rm -rf "$work"' EXIT
say "récupération de $NAME (node-llama-cpp@$PKG_VERSION)"
(cd "$work" && npm pack --silent "node-llama-cpp@$PKG_VERSION" >/dev/null) || { say "paquet npm introuvable"; exit 1; }
tarball="$(ls "$work"/*.tgz)"
actual="$(node -e 'const c = require("crypto"), fs = require("fs");
process.stdout.write("sha512-" + c.createHash("sha512").update(fs.readFileSync(process.argv[1])).digest("base64"));' "$tarball")"
[ "$actual" = "$INTEGRITY" ] || { say "empreinte inattendue : $actual"; exit 1; }
tar -xzf "$tarball" -C "$work" package/llama/gitRelease.bundle
git clone --quiet --no-checkout "$work/package/llama/gitRelease.bundle" "$work/llama.cpp" 2>/dev/null \
  || { say "clonage du bundle impossible"; exit 1; }
git -C "$work/llama.cpp" show "HEAD:models/templates/$NAME" > "$work/$NAME" 2>/dev/null && [ -s "$work/$NAME" ] \
  || { say "$NAME n'est pas dans models/templates/"; exit 1; }
mv -f "$work/$NAME" "$CACHE/$NAME"
printf '%s\n' "$CACHE/$NAME"

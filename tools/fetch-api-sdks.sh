#!/usr/bin/env bash
# Installs the official OpenAI and Anthropic client libraries that the local API's tests drive
# (tests/api/sdk: package.json and its lock, which pins every package and its integrity), once
# per lock, and prints the folder that holds their node_modules. npm ci checks each package
# against the lock's integrity and runs none of their install scripts. The kept folder is named
# after the lock's digest, so a changed lock gets a new one and an old one is never half reused.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SDK="$HERE/../tests/api/sdk"
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/nimbrel/api-sdk"
say() { printf '[api-sdk] %s\n' "$*" >&2; }

for file in package.json package-lock.json; do
  [ -f "$SDK/$file" ] || { say "fichier manquant : tests/api/sdk/$file"; exit 1; }
done
digest="$(sha256sum "$SDK/package-lock.json" | cut -c1-12)"
dest="$CACHE/$digest"

if [ -f "$dest/node_modules/openai/package.json" ] && [ -f "$dest/node_modules/@anthropic-ai/sdk/package.json" ]; then
  printf '%s\n' "$dest"
  exit 0
fi

command -v npm >/dev/null 2>&1 || { say "npm est introuvable : installez Node.js et npm"; exit 1; }

mkdir -p "$CACHE"
work="$(mktemp -d "$dest.tmp-XXXXXX")"
trap 'rm -rf "$work"' EXIT

say "installation des bibliothèques clientes OpenAI et Anthropic (verrou $digest)"
cp "$SDK/package.json" "$SDK/package-lock.json" "$work/"
(cd "$work" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >&2) \
  || { say "npm ci a échoué (registre npm injoignable, ou empreinte inattendue)"; exit 1; }
if [ ! -f "$work/node_modules/openai/package.json" ] || [ ! -f "$work/node_modules/@anthropic-ai/sdk/package.json" ]; then
  say "l'installation ne contient pas openai et @anthropic-ai/sdk"
  exit 1
fi

# Put in place in one rename; a folder left incomplete by hand is replaced, and one that another
# run put in place meanwhile is kept.
if [ -e "$dest" ] && [ ! -f "$dest/node_modules/openai/package.json" ]; then
  rm -rf "$dest"
fi
mv -T "$work" "$dest" 2>/dev/null || [ -f "$dest/node_modules/openai/package.json" ] \
  || { say "impossible de mettre en place $dest"; exit 1; }
printf '%s\n' "$dest"

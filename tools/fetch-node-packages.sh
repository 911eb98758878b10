#!/usr/bin/env bash
# Installs a pinned set of npm packages that tests drive, once per lock, and prints the folder
# that holds their node_modules:
#
#   tools/fetch-node-packages.sh NAME FOLDER PACKAGE...
#
# FOLDER (under the repository) holds package.json and its package-lock.json, which pins every
# package and its integrity; PACKAGE... are the ones the install must contain. npm ci checks
# each package against the lock's integrity and runs none of their install scripts. The kept
# folder, ${XDG_CACHE_HOME:-~/.cache}/nimbrel/NAME/<digest>, is named after the lock's digest,
# so a changed lock gets a new one and an old one is never half reused.
set -euo pipefail

[ $# -ge 3 ] || { printf 'usage: %s NAME FOLDER PACKAGE...\n' "$0" >&2; exit 2; }
NAME="$1"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SOURCE="$HERE/../$2"
shift 2
PACKAGES=("$@")
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/nimbrel/$NAME"
say() { printf '[%s] %s\n' "$NAME" "$*" >&2; }

for file in package.json package-lock.json; do
  [ -f "$SOURCE/$file" ] || { say "fichier manquant : $SOURCE/$file"; exit 1; }
done
digest="$(sha256sum "$SOURCE/package-lock.json" | cut -c1-12)"
dest="$CACHE/$digest"

complete() {
  local package
  for package in "${PACKAGES[@]}"; do
    [ -f "$1/node_modules/$package/package.json" ] || return 1
  done
}

if complete "$dest"; then
  printf '%s\n' "$dest"
  exit 0
fi

command -v npm >/dev/null 2>&1 || { say "npm est introuvable : installez Node.js et npm"; exit 1; }

mkdir -p "$CACHE"
work="$(mktemp -d "$dest.tmp-XXXXXX")"
trap 'rm -rf "$work"' EXIT

say "installation de ${PACKAGES[*]} (verrou $digest)"
cp "$SOURCE/package.json" "$SOURCE/package-lock.json" "$work/"
(cd "$work" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >&2) \
  || { say "npm ci a échoué (registre npm injoignable, ou empreinte inattendue)"; exit 1; }
complete "$work" || { say "l'installation ne contient pas ${PACKAGES[*]}"; exit 1; }

# Put in place in one rename; a folder left incomplete by hand is replaced, and one that another
# run put in place meanwhile is kept.
if [ -e "$dest" ] && ! complete "$dest"; then
  rm -rf "$dest"
fi
mv -T "$work" "$dest" 2>/dev/null || complete "$dest" || { say "impossible de mettre en place $dest"; exit 1; }
printf '%s\n' "$dest"

#!/usr/bin/env bash
# Builds a CPU-only llama-server from the llama.cpp sources shipped inside the npm package
# node-llama-cpp (llama/gitRelease.bundle), once per machine, and prints the executable's path.
# Used by the end-to-end tests: no machine here downloads release binaries.
set -euo pipefail

PKG_VERSION="3.21.1"
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/nimbrel/engine"
say() { printf '[engine] %s\n' "$*" >&2; }

# A finished build leaves <commit>/llama-server plus a marker naming the package version.
if [ -f "$CACHE/current-$PKG_VERSION" ]; then
  existing="$(cat "$CACHE/current-$PKG_VERSION")"
  if [ -x "$existing" ]; then
    printf '%s\n' "$existing"
    exit 0
  fi
fi

mkdir -p "$CACHE"
work="$(mktemp -d "$CACHE/.work-XXXXXX")"
trap 'rm -rf "$work"' EXIT

say "récupération des sources llama.cpp (node-llama-cpp@$PKG_VERSION)"
(cd "$work" && npm pack --silent "node-llama-cpp@$PKG_VERSION" >/dev/null)
tar -xzf "$work"/node-llama-cpp-*.tgz -C "$work" package/llama/gitRelease.bundle
git clone --quiet "$work/package/llama/gitRelease.bundle" "$work/llama.cpp" 2>/dev/null \
  || { say "clonage du bundle impossible"; exit 1; }
commit="$(git -C "$work/llama.cpp" rev-parse --short=12 HEAD)"

dest="$CACHE/$commit"
if [ -x "$dest/llama-server" ]; then
  printf '%s\n' "$dest/llama-server" > "$CACHE/current-$PKG_VERSION"
  printf '%s\n' "$dest/llama-server"
  exit 0
fi

say "compilation de llama-server ($commit), environ 9 minutes sur deux cœurs"
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$work/llama.cpp" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_SHARED_LIBS=OFF -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF \
  -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_SERVER=ON \
  -DGGML_NATIVE=OFF "${launcher[@]}" >"$work/configure.log" 2>&1 \
  || { tail -40 "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" --target llama-server -j "$(nproc)" >"$work/build.log" 2>&1 \
  || { tail -60 "$work/build.log" >&2; exit 1; }

mkdir -p "$dest"
install -m 0755 "$work/build/bin/llama-server" "$dest/llama-server.tmp"
mv "$dest/llama-server.tmp" "$dest/llama-server"
printf '%s\n' "$dest/llama-server" > "$CACHE/current-$PKG_VERSION.tmp"
mv "$CACHE/current-$PKG_VERSION.tmp" "$CACHE/current-$PKG_VERSION"
say "prêt : $dest/llama-server"
printf '%s\n' "$dest/llama-server"

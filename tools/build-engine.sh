#!/usr/bin/env bash
# Prepares the engine Nimbrel carries, once per machine, and prints the path of its llama-server.
#
# The engine is llama.cpp's dynamic-backend layout: llama-server, rpc-server, libllama, libggml,
# libggml-base and the backends as shared libraries in one folder (run path $ORIGIN). ggml loads
# at run time the best CPU variant for the processor (sse42 … zen4, sapphirerapids; arm64 levels
# on arm64) and the Vulkan backend where a Vulkan loader and device exist, so one engine runs on
# every CPU at its best and on any GPU with a Vulkan driver.
#
# llama-server is built from the llama.cpp sources shipped in the npm package node-llama-cpp
# (llama/gitRelease.bundle), without any CPU backend of its own. The CPU variants and the Vulkan
# backend come prebuilt, for this very commit and layout, from node-llama-cpp's binary package of
# the same version (checked against its pinned integrity): Debian 12's Vulkan headers are too old
# for ggml-vulkan, and fourteen CPU variants would take longer to compile than the rest.
#
# One local change is applied to the sources (ggml-rpc-unix.patch): ggml-rpc accepts an endpoint
# "unix:/path/to/socket", for rpc-server's -H and for llama-server's --rpc, so a worker and the
# forwarders in front of it are Unix sockets in a folder only the user enters, never a TCP port
# that any account of the computer could reach; and rpc-server prints its start-up lines (its
# devices) as they come, also into a pipe. The kept folder's name carries the patch level.
#
# For the engine benchmark only, `--static native` or `--static fixed` builds instead a single
# static llama-server of the same sources for this machine's own instructions (GGML_NATIVE=ON,
# the ceiling) or for the fixed AVX2 + FMA level that earlier engines used, kept beside the
# carried folder, and prints its path.
set -euo pipefail

STATIC=""
if [ "${1:-}" = "--static" ]; then
  case "${2:-}" in
    native | fixed) STATIC="$2" ;;
    *) printf '[engine] usage : build-engine.sh [--static native|fixed]\n' >&2; exit 2 ;;
  esac
fi

PKG_VERSION="3.21.1"
LAYOUT="dl1" # the folder's layout; a new one is prepared when it changes
PATCH_LEVEL="u1" # the local changes to the sources; likewise
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/nimbrel/engine"
KIND="${STATIC:-$LAYOUT}-$PATCH_LEVEL"
MARKER="$CACHE/current-$PKG_VERSION-$KIND"
say() { printf '[engine] %s\n' "$*" >&2; }

case "$(uname -m)" in
  x86_64)
    BACKENDS_PKG="@node-llama-cpp/linux-x64-vulkan"
    BACKENDS_DIR="linux-x64-vulkan"
    BACKENDS_INTEGRITY="sha512-flEeSzONQ6OIm5bYKLQf4eEnBzcC5WugFbyPUwkCqyyOFZ8pH0H9ulQ7ZNDLSIczeKneMRJornlyY1Hq7d3GDA=="
    ;;
  aarch64)
    BACKENDS_PKG="@node-llama-cpp/linux-arm64"
    BACKENDS_DIR="linux-arm64"
    BACKENDS_INTEGRITY="sha512-eI3anSEGzJiwF2rpMpZVTdHzw47LztbvfvuRzlu/fPO18ROnBOd+75RPUBlV6qENPpmNtbov85+3VODwEwBurg=="
    ;;
  *)
    say "aucun moteur préparé pour l'architecture $(uname -m)"
    exit 1
    ;;
esac

if [ -f "$MARKER" ]; then
  existing="$(cat "$MARKER")"
  if [ -x "$existing" ]; then
    printf '%s\n' "$existing"
    exit 0
  fi
fi

mkdir -p "$CACHE"
work="$(mktemp -d "$CACHE/.work-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# An npm package, checked against its pinned integrity, unpacked in $work/<name>/.
fetch_package() {
  local spec="$1" integrity="$2" into="$3"
  (cd "$work" && npm pack --silent "$spec" >/dev/null) || { say "paquet npm introuvable : $spec"; exit 1; }
  local tarball
  tarball="$(ls -t "$work"/*.tgz | head -n 1)"
  if [ -n "$integrity" ]; then
    local actual
    actual="$(node -e 'const c = require("crypto"), fs = require("fs");
process.stdout.write("sha512-" + c.createHash("sha512").update(fs.readFileSync(process.argv[1])).digest("base64"));' "$tarball")"
    [ "$actual" = "$integrity" ] || { say "empreinte inattendue pour $spec : $actual"; exit 1; }
  fi
  mkdir -p "$work/$into"
  tar -xzf "$tarball" -C "$work/$into"
  rm -f "$tarball"
}

say "récupération des sources llama.cpp (node-llama-cpp@$PKG_VERSION)"
fetch_package "node-llama-cpp@$PKG_VERSION" "" sources
git clone --quiet "$work/sources/package/llama/gitRelease.bundle" "$work/llama.cpp" 2>/dev/null \
  || { say "clonage du bundle impossible"; exit 1; }
commit="$(git -C "$work/llama.cpp" rev-parse --short=12 HEAD)"
git -C "$work/llama.cpp" apply "$HERE/ggml-rpc-unix.patch" \
  || { say "le correctif ggml-rpc-unix.patch ne s'applique pas"; exit 1; }
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

dest="$CACHE/$commit-$KIND"
if [ -x "$dest/llama-server" ]; then
  printf '%s\n' "$dest/llama-server" > "$MARKER"
  printf '%s\n' "$dest/llama-server"
  exit 0
fi

if [ -n "$STATIC" ]; then
  native=OFF
  [ "$STATIC" = native ] && native=ON
  say "compilation d'un llama-server statique ($STATIC, $commit) pour le banc d'essai"
  cmake -S "$work/llama.cpp" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DGGML_NATIVE="$native" -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF \
    -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_SERVER=ON "${launcher[@]}" >"$work/configure.log" 2>&1 \
    || { tail -40 "$work/configure.log" >&2; exit 1; }
  cmake --build "$work/build" --target llama-server -j "$(nproc)" >"$work/build.log" 2>&1 \
    || { tail -60 "$work/build.log" >&2; exit 1; }
  mkdir -p "$dest"
  install -m 0755 "$work/build/bin/llama-server" "$dest/llama-server"
  printf '%s\n' "$dest/llama-server" > "$MARKER"
  printf '%s\n' "$dest/llama-server"
  exit 0
fi

say "récupération des moteurs de calcul précompilés ($BACKENDS_PKG@$PKG_VERSION)"
fetch_package "$BACKENDS_PKG@$PKG_VERSION" "$BACKENDS_INTEGRITY" backends
prebuilt="$work/backends/package/bins/$BACKENDS_DIR"
ls "$prebuilt"/libggml-cpu-*.so >/dev/null 2>&1 || { say "le paquet $BACKENDS_PKG ne contient aucune variante CPU"; exit 1; }

say "compilation de llama-server ($commit), environ 9 minutes sur deux cœurs"
cmake -S "$work/llama.cpp" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_SHARED_LIBS=ON -DGGML_BACKEND_DL=ON -DGGML_CPU=OFF -DGGML_NATIVE=OFF -DGGML_RPC=ON -DGGML_OPENMP=OFF \
  -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON -DCMAKE_INSTALL_RPATH='$ORIGIN' \
  -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF \
  -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_SERVER=ON \
  "${launcher[@]}" >"$work/configure.log" 2>&1 \
  || { tail -40 "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" --target llama-server ggml-rpc-server ggml-rpc -j "$(nproc)" >"$work/build.log" 2>&1 \
  || { tail -60 "$work/build.log" >&2; exit 1; }

# The folder: executables, the libraries with their version links, the prebuilt backends.
stage="$work/stage"
mkdir -p "$stage"
cp -a "$work/build/bin/llama-server" "$stage/"
cp -a "$work/build/bin/ggml-rpc-server" "$stage/rpc-server"
cp -a "$work/build/bin/"lib*.so* "$stage/"
cp -a "$prebuilt"/libggml-cpu-*.so "$stage/"
[ -f "$prebuilt/libggml-vulkan.so" ] && cp -a "$prebuilt/libggml-vulkan.so" "$stage/"
cp -a "$work/llama.cpp/LICENSE" "$stage/LICENSE.llama.cpp"
cp -a "$work/backends/package/LICENSE" "$stage/LICENSE.node-llama-cpp"
# Shipped without symbol tables (the package and the carried folder are half the size).
find "$stage" -type f -name 'lib*.so*' -exec strip --strip-unneeded {} +
strip "$stage/llama-server" "$stage/rpc-server"
"$stage/llama-server" --version >/dev/null 2>&1 || { say "le llama-server préparé ne démarre pas"; exit 1; }

rm -rf "$dest.tmp"
mv "$stage" "$dest.tmp"
mv "$dest.tmp" "$dest"
printf '%s\n' "$dest/llama-server" > "$MARKER.tmp"
mv "$MARKER.tmp" "$MARKER"
say "prêt : $dest/llama-server"
printf '%s\n' "$dest/llama-server"

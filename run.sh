#!/usr/bin/env bash
# Installs what is missing (apt), builds the tool (Release, in build-run) and
# starts it. Arguments are passed to the program (e.g. -referror).
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
ensure_packages "${TRELVOR_PACKAGES[@]}"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run.sh: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set); run it in a desktop session" >&2
  exit 2
fi

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "${launcher[@]}"
cmake --build build-run -j "$(nproc)" --target trelvor
exec build-run/tool/trelvor "$@"

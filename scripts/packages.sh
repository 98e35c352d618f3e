# Debian packages the build and the tests need; sourced by test.sh and run.sh.
TRELVOR_PACKAGES=(
  build-essential cmake pkg-config ninja-build lld
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev
  libudev-dev libhidapi-dev
  umockdev libumockdev-dev
  srecord binutils
  qt6-qpa-plugins fonts-dejavu-core xvfb xauth libxcb1-dev
)

# Installs only what is missing, so a second run costs one dpkg query.
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

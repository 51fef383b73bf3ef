#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and benchmark.
# Idempotent and non-interactive: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libssl-dev openssl
  libcurl4-openssl-dev
  libboost1.81-dev
  nlohmann-json3-dev
  libspdlog-dev libfmt-dev
  libzip-dev zlib1g-dev
  libpugixml-dev libplist-dev
  librnp-dev
  libuchardet-dev
  libhowardhinnant-date-dev
  qt6-base-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev llvm
  python3 python3-aiohttp python3-cryptography python3-jwt python3-pytest
  hyperfine time procps iproute2 curl
  dpkg-dev apt faketime lintian gpg
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Installs every Debian package the project needs, only when something is missing. Chromium
# (with a font for its pages) is for the console's tests, which drive it headless; lintian,
# logrotate, man-db, file and systemd (systemd-analyze) for the package and its checks.
# python3-yaml reads docs/openapi.yaml into the build, and python3-jsonschema checks the API's
# answers against it.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  libboost1.81-dev libcurl4-openssl-dev libmariadb-dev nlohmann-json3-dev libpugixml-dev
  libtomlplusplus-dev libssl-dev libhowardhinnant-date-dev tzdata openssl
  libgtest-dev libgmock-dev python3-yaml python3-jsonschema
  mariadb-server mariadb-client galera-4 rsync socat wrk python3 clang-16 libclang-rt-16-dev clang-format
  chromium fonts-liberation
  dpkg-dev file lintian logrotate man-db systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "deps: these Debian packages are missing: ${missing[*]}" >&2
    echo "deps: installing them needs root: run 'make deps' as root, or install sudo" >&2
    exit 1
  fi
  SUDO=sudo
fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

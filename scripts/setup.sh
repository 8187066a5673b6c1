#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need.
# Idempotent: does nothing when all of them are present.  Runs as root.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev
  # libraries
  libssl-dev libcurl4-openssl-dev libre2-dev libtomlplusplus-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev zlib1g-dev
  # the test mailbox server (tests/server/, never linked into nevrik)
  libboost1.74-dev
  # real peers used by the tests
  openssh-client openssl golang-go golang-github-coreos-bbolt-dev nodejs npm valgrind
  nghttp2-server nghttp2-proxy jq
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# nodejs may come from another repository that bundles npm.
if [[ " ${missing[*]} " == *" npm "* ]] && command -v npm >/dev/null; then
  missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]}"
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

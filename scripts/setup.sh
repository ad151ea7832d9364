#!/usr/bin/env bash
# Installs, where missing, the Debian packages that Korvane needs:
#   bash scripts/setup.sh          what building the library and running the
#                                  demo need (scripts/demo.sh)
#   bash scripts/setup.sh --test   that, and what the tests and the packaging
#                                  need (scripts/test.sh, scripts/package.sh)
# Safe to run again; needs root (or sudo) only when something is missing.
set -euo pipefail

# What each is for:
#   regina-rexx libregina3 libregina3-dev   the interpreter, its library, rexxsaa.h
#   cmake make g++                          building (make: CMake's default generator)
demo=(regina-rexx libregina3 libregina3-dev cmake make g++)
# With --test, besides:
#   libgtest-dev                            the tests
#   build-essential debhelper dpkg-dev      the Debian packages (dpkg-buildpackage and
#                                           the debian/ folder's debhelper)
#   lintian                                 the package test reviews the packages as a
#                                           Debian packager would
#   groff-base                              the tests format the man pages
#   libhiredis-dev libssl-dev               the pool on Redis: hiredis's reply reader, and
#                                           OpenSSL for rediss:// (Debian's hiredis 0.14 has no TLS)
#   redis-server                            the Redis tests' own servers; its redis-server
#                                           --sentinel runs their sentinels too
#   openssl                                 the TLS tests make their certificates with it
#   strace                                  the calls benchmark counts system calls with it
test=(libgtest-dev build-essential debhelper dpkg-dev lintian groff-base libhiredis-dev libssl-dev
      redis-server openssl strace)

packages=("${demo[@]}")
case "${1:-}" in
    "") ;;
    --test) packages+=("${test[@]}") ;;
    *) echo "usage: bash scripts/setup.sh [--test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -q
    $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
else
    echo "setup: every package is installed"
fi

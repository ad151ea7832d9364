#!/usr/bin/env bash
# Installs, where missing, every Debian package that building, testing and
# running Korvane needs. Safe to run again; needs root (or sudo) only when
# something is missing.
set -euo pipefail

# What each is for:
#   regina-rexx libregina3 libregina3-dev   the interpreter, its library, rexxsaa.h
#   cmake make g++                          building (make: CMake's default generator)
#   libgtest-dev                            the tests (not needed with -DKORVANE_TESTS=OFF)
#   dpkg-dev file                           the .deb: CPack finds its Depends with
#                                           dpkg-shlibdeps, which needs file
#   lintian                                 the package test checks the .deb files
#                                           as a Debian packager's review would
#   groff-base                              the tests format the man pages
#   libhiredis-dev libssl-dev               the pool on Redis: hiredis's reply reader, and
#                                           OpenSSL for rediss:// (Debian's hiredis 0.14 has no TLS)
#   redis-server                            the Redis tests' own servers; its redis-server
#                                           --sentinel runs their sentinels too
#   openssl                                 the TLS tests make their certificates with it
packages=(regina-rexx libregina3 libregina3-dev cmake make g++ libgtest-dev dpkg-dev file
          lintian groff-base libhiredis-dev libssl-dev redis-server openssl)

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

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes the test key pairs of the signing builds (build/sig-keys by default):
# two Ed25519 key pairs "a" and "b" made here by openssl, never committed.
# The sig-required build trusts both public keys, sig-accept only "a".
# Keys that exist already are kept.
set -euo pipefail
dir=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/sig-keys}
mkdir -p "$dir"
for k in a b; do
  if [ ! -s "$dir/$k.pem" ] || [ ! -s "$dir/$k.pub.pem" ]; then
    openssl genpkey -algorithm ed25519 -out "$dir/$k.pem" 2>/dev/null
    openssl pkey -in "$dir/$k.pem" -pubout -out "$dir/$k.pub.pem"
  fi
done

#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Makes a signing key and a self-signed certificate for test updates:
#   make-cert.sh DIR NAME  ->  DIR/NAME.key, DIR/NAME.crt
# SWUpdate checks the signer's certificate for the purpose it is started with
# (--cert-purpose codeSigning in the tests): the certificate says code signing.
# The key is made at test time and never leaves the build tree.
set -euo pipefail
dir=$1 name=$2
mkdir -p "$dir"
cat >"$dir/$name.cnf" <<CNF
[req]
distinguished_name = dn
prompt = no
[dn]
CN = imgwrite test updates ($name)
[signer]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
CNF
(umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -config "$dir/$name.cnf" \
  -extensions signer -keyout "$dir/$name.key" -out "$dir/$name.crt" 2>/dev/null)

#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# scripts/check-hardening.sh on a small program of src/ built with all the
# hardening the tree's CMake gives, and with one piece of it left out at a
# time: it passes the first (static too, stripped beside its debug file) and
# fails each other naming what is missing.
#   hardening_test.sh SOURCE_DIR CXX WORK_DIR
set -euo pipefail
src=$1 cxx=$2 work=$3
check=$src/scripts/check-hardening.sh
rm -rf "$work"
mkdir -p "$work/src"
cd "$work"
# A frame with an array (for the canary), one larger than a page (for the
# probes), and calls the C library fortifies.
cat >src/prog.cc <<'EOF'
#include <cstdio>
#include <cstring>
#include <unistd.h>
int main(int argc, char **argv) {
  char line[64], big[16384];
  snprintf(line, sizeof line, "%s\n", argv[0]);
  memset(big, argc, sizeof big);
  return int(write(1, line, strlen(line))) + big[argc];
}
EOF

all='-D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection'
link='-Wl,-z,relro -Wl,-z,now'
# CASE | COMPILE FLAGS | LINK FLAGS | CHECK OPTIONS | EXPECT (pass, or the text the failure shows)
cases=(
  "everything|$all -fPIE|-pie $link||pass"
  "no_stack_protector|-D_FORTIFY_SOURCE=2 -fstack-clash-protection -fPIE|-pie $link||lacks  -fstack-protector-strong in src/prog.cc"
  "no_stack_clash|-D_FORTIFY_SOURCE=2 -fstack-protector-strong -fPIE|-pie $link||lacks  -fstack-clash-protection in src/prog.cc"
  "no_fortify|-fstack-protector-strong -fstack-clash-protection -fPIE|-pie $link||lacks _FORTIFY_SOURCE"
  "lazy_binding|$all -fPIE|-pie -Wl,-z,relro -Wl,-z,lazy||lacks BIND_NOW"
  "no_relro|$all -fPIE|-pie -Wl,-z,norelro -Wl,-z,now||lacks RELRO"
  "no_pie|$all -fno-PIE|-no-pie $link||lacks PIE"
  "static_fixed_unasked|$all|-static $link||lacks PIE"
  "static_fixed_allowed|$all|-static $link|--no-pie|pass"
  "static_pie|$all -fPIE|-static-pie $link||pass"
  "stripped_with_its_debug_file|$all -fPIE|-pie $link|debug|pass"
  "stripped_with_another_debug_file|$all -fPIE|-pie $link|other|build IDs differ"
)

failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name cflags ldflags options expect <<<"$c"
  # shellcheck disable=SC2086 # the flags are words
  "$cxx" -g -O2 $cflags -o "$name" src/prog.cc $ldflags
  args=("$work/$name")
  case $options in
    --no-pie) args=(--no-pie "$work/$name") ;;
    debug | other)
      objcopy --only-keep-debug "$name" "$name.debug"
      strip "$name"
      if [ "$options" = other ]; then
        # shellcheck disable=SC2086
        "$cxx" -g -O1 $cflags -o other src/prog.cc $ldflags
        objcopy --only-keep-debug other "$name.debug"
      fi
      args+=("$work/$name.debug")
      ;;
  esac
  status=0
  out=$(bash "$check" "${args[@]}" 2>&1) || status=$?
  if [ "$expect" = pass ]; then
    [ "$status" = 0 ] && result=ok || result="FAIL: refused"
  elif [ "$status" = 0 ]; then
    result="FAIL: passed"
  elif grep -qF -- "$expect" <<<"$out"; then
    result=ok
  else
    result="FAIL: no \"$expect\""
  fi
  echo "$name: $result"
  [ "$result" = ok ] || { printf '%s\n' "$out" | sed 's/^/  /'; failed=$((failed + 1)); }
done
cd /
rm -rf "$work"
echo "$((${#cases[@]} - failed)) passed, $failed failed"
[ "$failed" = 0 ]

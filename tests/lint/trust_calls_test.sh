#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# scripts/check-trust-calls.sh on a copy of src/ and tools/ with its list of
# exceptions, each case changing the copy first: the check passes on the tree
# as it is and on calls it must not count, and fails, naming the call, on a
# call to a name outside the trust rule that no line allows and on a line
# whose call is gone.
#   trust_calls_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1 work=$2
check=$src/scripts/check-trust-calls.sh
list=src/common/trust-exceptions.txt

# CASE  EXPECT (pass, or the text the failure must show)  CHANGE (a shell snippet run in the copy)
cases=(
  "as_is|pass|:"
  "fopen_in_a_listed_function|fopen() in record_command() is called 2 time(s)|sed -i 's|^  FILE \*f = fopen(command_record_path, \"a\");|&\n  FILE *g = fopen(\"/tmp/x\", \"w\");|' src/common/sys.cc"
  "fopen_in_a_new_function|src/flash/device.cc:[0-9]*: fopen() in peek()|printf 'int peek() {\n  return fopen(\"/tmp/x\", \"r\") != nullptr;\n}\n' >>src/flash/device.cc"
  "open_in_a_member_function|open() in load()|printf 'struct image_ref {\n  int load() { return ::open(\"/tmp/x\", 0); }\n};\n' >>tools/imgpack/cli.h"
  "stat_at_file_scope|stat() in -()|printf 'struct stat st;\nint r = stat(\"/tmp/x\", &st);\n' >>src/common/mac.cc"
  "command_in_a_new_file|popen() in run()|printf 'int run() { return popen(\"ls\", \"r\") != 0; }\n' >tools/imgpack/extra.cc"
  "cpp_stream|ifstream() in slurp()|printf 'void slurp() {\n  std::ifstream in(\"/tmp/x\");\n}\n' >>tools/imgpack/report.cc"
  "names_in_comments_strings_and_members|pass|printf '// fopen(x) in a comment\n/* unlink(\"a\")\n   rename(a, b) */\nconst char *k = \"open(/tmp/x)\";\nchar c = '\\''\"'\\'';\nint f(obj &o) { return o.open(1) + p->stat(2) + fopen_count(); }\n' >>src/common/status.cc"
  "call_gone|has 1 line(s) for system() in run_command() of src/common/sys.cc, the code calls it 0|sed -i 's|int status = system(cmd);|int status = 0;|' src/common/sys.cc"
  "line_without_reason|gives no reason|printf 'src/common/sys.cc  run_command  system\n' >>$list"
  "listed_file_gone|names src/common/trust.cc, which does not exist|rm src/common/trust.cc"
)

failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name expect change <<<"$c"
  copy=$work/$name
  rm -rf "$copy"
  mkdir -p "$copy"
  cp -r "$src/src" "$src/tools" "$copy"/
  (cd "$copy" && eval "$change")
  status=0
  out=$(bash "$check" "$copy" "$copy/$list" 2>&1) || status=$?
  if [ "$expect" = pass ]; then
    [ "$status" = 0 ] && result=ok || result="FAIL: refused"
  elif [ "$status" = 0 ]; then
    result="FAIL: passed"
  elif grep -q -- "$expect" <<<"$out"; then
    result=ok
  else
    result="FAIL: no \"$expect\""
  fi
  echo "$name: $result"
  [ "$result" = ok ] || { printf '%s\n' "$out" | sed 's/^/  /'; failed=$((failed + 1)); }
done
rm -rf "$work"
echo "$((${#cases[@]} - failed)) passed, $failed failed"
[ "$failed" = 0 ]

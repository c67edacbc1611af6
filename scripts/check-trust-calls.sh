#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Every call in src/ and tools/ that hands the kernel or the C library a name
# (a path, a name under a directory descriptor, a command, a library) must be
# on a line of the list of exceptions to the trust rule, with its reason; a
# call on no line, or a line whose call is gone, fails. The trust rule's own
# file is on the list whole.
#
# Each call is known by its file, the function it is in ("-" outside any) and
# the called name, so that lines moving within a function change nothing; two
# such calls in one function need two lines.
#   check-trust-calls.sh [ROOT [LIST]]
# ROOT is the tree to look at (default: this one), LIST the exceptions
# (default: ROOT/src/common/trust-exceptions.txt).
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
list=${2:-$root/src/common/trust-exceptions.txt}
[ -f "$list" ] || { echo "check-trust-calls: $list is missing" >&2; exit 1; }

# The calls that take a name, by kind. A call named here through a member
# (x.open(), p->stat()) is not the C library's and is left alone; fdopendir(),
# fmemopen() and the other descriptor or buffer calls take no name.
files='open open64 openat openat2 creat creat64 fopen fopen64 freopen opendir scandir nftw ftw glob'
files+=' stat stat64 lstat lstat64 fstatat fstatat64 statx statfs statvfs access faccessat euidaccess'
files+=' eaccess pathconf truncate truncate64 realpath canonicalize_file_name readlink readlinkat'
files+=' getxattr lgetxattr setxattr lsetxattr listxattr removexattr inotify_add_watch'
changes='mkdir mkdirat mkdtemp mkstemp mkostemp mkstemps mknod mknodat mkfifo mkfifoat unlink'
changes+=' unlinkat rmdir remove rename renameat renameat2 link linkat symlink symlinkat chmod'
changes+=' fchmodat chown lchown fchownat utime utimes lutimes utimensat futimesat chdir chroot'
changes+=' mount umount umount2 swapon swapoff acct name_to_handle_at tmpfile tmpnam tempnam'
commands='system popen execl execlp execle execv execve execvp execvpe execveat posix_spawn'
commands+=' posix_spawnp dlopen'
# C++'s own ways to a name: any use of these is counted as a call.
streams='ifstream ofstream fstream filebuf filesystem'

mapfile -t sources < <(cd "$root" && find src tools \( -name '*.cc' -o -name '*.h' \) \
  -not -path '*/tests/*' | LC_ALL=C sort)

# FILE<TAB>FUNCTION<TAB>CALL<TAB>LINE for every call, from the code with its
# comments, string and character literals and preprocessor lines blanked out.
found() {
  (cd "$root" && awk -v calls="$files $changes $commands" -v streams="$streams" '
    BEGIN {
      n = split(calls, c, " "); for (i = 1; i <= n; i++) call[c[i]] = 1
      n = split(streams, c, " "); for (i = 1; i <= n; i++) stream[c[i]] = 1
    }
    FNR == 1 { comment = 0; depth = 0; body = -1; fn = "-"; pending = ""; cont = 0 }
    {
      line = $0
      if (cont || (!comment && line ~ /^[ \t]*#/)) { cont = line ~ /\\$/; next }
      code = ""; i = 1; len = length(line)
      while (i <= len) {
        ch = substr(line, i, 1); two = substr(line, i, 2)
        if (comment) { if (two == "*/") { comment = 0; i += 2 } else i++; continue }
        if (two == "//") break
        if (two == "/*") { comment = 1; i += 2; code = code " "; continue }
        if (ch == "\"" || ch == "\x27") {
          q = ch; i++
          while (i <= len && substr(line, i, 1) != q) {
            if (substr(line, i, 1) == "\\") i++
            i++
          }
          i++; code = code q q; continue
        }
        code = code ch; i++
      }
      # The calls on this line, each in the function whose body it is in:
      # the first brace opened outside a function after a parenthesis opens
      # a function body, named by the word before that parenthesis.
      i = 1; len = length(code)
      while (i <= len) {
        ch = substr(code, i, 1)
        if (ch ~ /[A-Za-z_]/) {
          word = substr(code, i); match(word, /^[A-Za-z_][A-Za-z0-9_]*/); word = substr(word, 1, RLENGTH)
          before = substr(code, 1, i - 1); after = substr(code, i + length(word))
          member = before ~ /(\.|->)[ \t]*$/
          if (!member && ((word in call && after ~ /^[ \t]*\(/) || word in stream))
            printf "%s\t%s\t%s\t%d\n", FILENAME, (body >= 0 ? fn : "-"), word, FNR
          if (body < 0) pending = pending word
          i += length(word); continue
        }
        if (ch == "{") {
          if (body < 0 && pending ~ /\(/ && pending !~ /^[ \t]*(namespace|struct|class|union|enum|extern)[^A-Za-z0-9_]/) {
            head = pending; sub(/\(.*/, "", head)
            fn = match(head, /[A-Za-z_~][A-Za-z0-9_:~]*[ \t]*$/) ? substr(head, RSTART) : "-"
            sub(/[ \t]+$/, "", fn)
            if (fn == "") fn = "-"
            body = depth
          }
          depth++; pending = ""
        } else if (ch == "}") {
          depth--; pending = ""
          if (body >= 0 && depth == body) { body = -1; fn = "-" }
        } else if (ch == ";") {
          if (body < 0) pending = ""
        } else if (body < 0) {
          pending = pending ch
        }
        i++
      }
      if (body < 0) pending = pending " "
    }' "${sources[@]}")
}

# FILE<TAB>FUNCTION<TAB>CALL<TAB>REASON for every line of the list.
allowed() {
  awk '!/^[ \t]*(#|$)/ {
         file = $1; fn = $2; call = $3
         reason = $0; sub(/^[ \t]*[^ \t]+[ \t]+[^ \t]+[ \t]+[^ \t]+[ \t]*/, "", reason)
         printf "%s\t%s\t%s\t%s\n", file, fn, call, reason
       }' "$list"
}

status=0
# A line needs all three fields and a reason.
while IFS=$'\t' read -r file fn call reason; do
  if [ -z "$reason" ]; then
    echo "check-trust-calls: $list: the line for $call() in $fn() of $file gives no reason" >&2
    status=1
  fi
done < <(allowed)

declare -A want have where
while IFS=$'\t' read -r file fn call reason; do
  key="$file"$'\t'"$fn"$'\t'"$call"
  want[$key]=$((${want[$key]:-0} + 1))
done < <(allowed)
# Read whole first, so that a failed scan fails the check.
scan=$(found)
calls=0
while IFS=$'\t' read -r file fn call line; do
  [ -n "$file" ] || continue
  key="$file"$'\t'"$fn"$'\t'"$call"
  # The rule's own file, listed whole.
  [ -n "${want[$file$'\t*\t*']:-}" ] && continue
  calls=$((calls + 1))
  have[$key]=$((${have[$key]:-0} + 1))
  where[$key]="${where[$key]:-}${where[$key]:+, }$line"
done <<<"$scan"

for key in "${!have[@]}"; do
  IFS=$'\t' read -r file fn call <<<"$key"
  if [ "${have[$key]}" -gt "${want[$key]:-0}" ]; then
    echo "check-trust-calls: $file:${where[$key]}: $call() in $fn() is called ${have[$key]} time(s)," \
      "the list has ${want[$key]:-0} line(s) for it: resolve the name with the trust rule" \
      "(src/common/trust.h), or add to $list, with why the rule need not see it:" >&2
    printf '  %s  %s  %s  REASON\n' "$file" "$fn" "$call" >&2
    status=1
  fi
done
for key in "${!want[@]}"; do
  IFS=$'\t' read -r file fn call <<<"$key"
  [ "$fn" = '*' ] && { [ -f "$root/$file" ] || { echo "check-trust-calls: $list names $file, which does not exist" >&2; status=1; }; continue; }
  if [ "${want[$key]}" -gt "${have[$key]:-0}" ]; then
    echo "check-trust-calls: $list has ${want[$key]} line(s) for $call() in $fn() of $file," \
      "the code calls it ${have[$key]:-0} time(s) there: remove the line(s) no call needs" >&2
    status=1
  fi
done
[ "$status" = 0 ] || exit 1
echo "check-trust-calls: $calls calls outside the trust rule take a name, each on a line of ${list#"$root"/}"

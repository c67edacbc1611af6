# SPDX-License-Identifier: Apache-2.0
# Chooses the cut points of one kind of burn from the burner's reference
# trace (strace -y of pwrite64, pread64, write, unlink, exit_group), the
# regions the model lists (NAME MTD OFFSET LENGTH) and the kind. Prints one
# point a line: HOW SETTINGS... | LABEL, where SETTINGS are sys SYS N, or
# tool/mid with the tool's arguments and W or BLOCKS.
FNR == 1 { file++ }
file == 1 { rname[++nr] = $1; rdev[nr] = "/dev/mtd" $2; roff[nr] = $3; rlen[nr] = $4; next }
file == 2 {
  if (!match($0, /^[a-z0-9_]+\(/)) next
  name = substr($0, 1, RLENGTH - 1)
  idx = ++count[name]
  path = ""
  if (match($0, /^[a-z0-9_]+\([0-9]+</)) { p = substr($0, RLENGTH + 1); sub(/>.*/, "", p); path = p }
  off = -1
  if (name ~ /^p(write|read)64$/ && match($0, /, [0-9]+\) += /)) { o = substr($0, RSTART + 2); sub(/\).*/, "", o); off = o + 0 }
  line++
  cname[line] = name; cidx[line] = idx; cpath[line] = path; coff[line] = off
  if (name == "unlink" && $0 ~ /"\/tmp\/firmware.bin"/) image_unlink = idx
  next
}
function pick(how, sys, n, lab) { printf "sys %s %d | %s\n", sys, n, lab }
function region_points(r,    i, w, v, nw, nv, first_v, last_w, lo, hi, big) {
  lo = roff[r]; hi = roff[r] + rlen[r]; nw = 0; nv = 0; last_w = 0
  for (i = 1; i <= line; i++)
    if (cpath[i] == rdev[r] && coff[i] >= lo && coff[i] < hi) {
      if (cname[i] == "pwrite64") { w[++nw] = cidx[i]; last_w = i }
    }
  for (i = last_w + 1; i <= line; i++)
    if (cpath[i] == rdev[r] && coff[i] >= lo && coff[i] < hi && cname[i] == "pread64") v[++nv] = cidx[i]
  big = nw >= 16
  if (nw == 0) { printf "missing | %s: no page written in the reference burn\n", rname[r]; return }
  pick("sys", "pwrite64", w[1], rname[r] " write pass: before page 1 of " nw)
  if (big) pick("sys", "pwrite64", w[int(nw / 2) + 1], rname[r] " write pass: before page " (int(nw / 2) + 1) " of " nw)
  pick("sys", "pwrite64", w[nw], rname[r] " write pass: before page " nw " of " nw)
  if (nv == 0) { printf "missing | %s: no page verified in the reference burn\n", rname[r]; return }
  pick("sys", "pread64", v[1], rname[r] " verify pass: before page 1 of " nv)
  if (big) pick("sys", "pread64", v[int(nv / 2) + 1], rname[r] " verify pass: before page " (int(nv / 2) + 1) " of " nv)
  pick("sys", "pread64", v[nv], rname[r] " verify pass: before page " nv " of " nv)
}
function tool_points(args, blocks, what) {
  printf "tool %s 1 | %s: tool started, before its erase request\n", args, what
  printf "tool %s 2 | %s: after its erase request, tool still running\n", args, what
  if (blocks > 1) printf "mid %s %d | %s: inside the erase request, %d of %d blocks erased\n", args, blocks / 2, what, blocks / 2, blocks
}
function write_points(pattern, lab,    i, k, n, c) {
  n = 0
  for (i = 1; i <= line; i++) if (cname[i] == "write" && cpath[i] ~ pattern) c[++n] = cidx[i]
  if (n == 0) { printf "missing | %s: no such write in the reference burn\n", lab; return }
  pick("sys", "write", c[1], lab)
}
END {
  tag = 7337984
  write_points("^/tmp/flash_layout$", "intake: saving the layout table")
  if (kind == "full") {
    write_points("^/tmp/UBOOT.bin$", "intake: saving the boot-loader bundle")
    write_points("^/tmp/flash_info.bin$", "bundle split: first piece")
    write_points("^/tmp/u_env.bin$", "bundle split: fourth piece")
    write_points("^/tmp/u_logo.bin$", "bundle split: last piece")
  }
  tool_points("/dev/mtd2 0x6F8000 1", 1, "erase of the size tag block")
  # The regions as the model lists them: the full burn's rescue first.
  k = kind == "full" ? 1 : 0
  if (kind == "full") { tool_points("/dev/mtd3 0 0", 32, "erase of mtd3"); region_points(1) }
  tool_points("/dev/mtd1 0 0", 32, "erase of mtd1"); region_points(k + 1)
  tool_points("/dev/mtd2 0 0", 56, "erase of mtd2"); region_points(k + 2)
  for (i = 1; i <= line; i++) if (cname[i] == "pwrite64" && cpath[i] == "/dev/mtd2" && coff[i] == tag) tw = cidx[i]
  for (i = 1; i <= line; i++) if (cname[i] == "pread64" && cpath[i] == "/dev/mtd2" && coff[i] == tag) tr = cidx[i]
  if (tw) pick("sys", "pwrite64", tw, "rootfs size tag: just before its write"); else print "missing | no tag write"
  if (tr) pick("sys", "pread64", tr, "rootfs size tag: just after its write, before its read-back"); else print "missing | no tag read-back"
  if (kind == "full") {
    tool_points("/dev/mtd0 0 0", 4, "erase of mtd0")
    for (r = 4; r <= 7; r++) region_points(r)
    tool_points("/dev/mtd4 0 0", 32, "erase of mtd4")
  }
  for (i = 1; i <= line; i++) if (cname[i] == "pwrite64") last_write = i
  for (i = last_write + 1; i <= line; i++) if (cname[i] == "unlink" && !first_unlink) first_unlink = cidx[i]
  if (first_unlink && first_unlink != image_unlink) pick("sys", "unlink", first_unlink, "clean-up: before the first work file is removed")
  if (image_unlink) pick("sys", "unlink", image_unlink, "after the final status lines, before they reach stdout")
  pick("sys", "exit_group", 1, "after the final status lines went out, before exit")
}

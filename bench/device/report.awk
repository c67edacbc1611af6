# Turns the guest's records (bench/device/guest.sh) into the report of
# scripts/bench-device.sh. Plain POSIX awk: the host may have only mawk.
#
# Variables: warmup, rounds, kernel_len, rootfs_len, kernel_pad, rootfs_pad,
# expect_mtd1, expect_mtd2 (MD5 of what each partition must hold).
# Exit status 1 when a burn left the flash wrong or a round is missing.

function kv(field, key) { return substr(field, length(key) + 2) }

# Median of the per-round values V[name, r] over the counted rounds.
function median(name,    n, r, i, j, x, a) {
  n = 0
  for (r = warmup + 1; r <= warmup + rounds; r++) {
    if (!((name, r) in V)) return ""
    a[++n] = V[name, r]
  }
  for (i = 2; i <= n; i++) {
    x = a[i]
    for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]
    a[j + 1] = x
  }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}

function ms(us) { return us == "" ? "-" : sprintf("%.0f", us / 1000) }
function ratio(a, b) { return a == "" || b == "" || b == 0 ? "-" : sprintf("%.2f", a / b) }
function pct(a, b) { return a == "" || b == "" || b == 0 ? "-" : sprintf("%.1f%%", 100 * a / b) }

function set(name, r, x) { V[name, r] = x }
function add(name, r, x) { V[name, r] += x }
function has(name, r) { return (name, r) in V }

{
  r = $1; m = $2; p = $3
  if (p == "md5") {
    burns++
    if (kv($4, "mtd1") != expect_mtd1 || kv($5, "mtd2") != expect_mtd2) {
      bad++
      print "flash WRONG after round " r " " m ": " $4 " " $5 > "/dev/stderr"
    }
    next
  }
  for (i = 4; i <= NF; i++) {
    split($i, f, "=")
    if (f[1] == "wall_us") add(m "/" p, r, f[2])
    else if (f[1] != "status") add(m "/" p "/" f[1], r, f[2])
  }
}

END {
  methods = "imgwrite flashcp nandwrite dd dd-bulk"
  nm = split(methods, M, " ")
  kpages = kernel_pad / 2048; rpages = rootfs_pad / 2048; pages = kpages + rpages + 1

  for (r = warmup + 1; r <= warmup + rounds; r++) {
    for (i = 1; i <= nm; i++) {
      m = M[i]
      if (m == "imgwrite") continue
      if (has(m "/write", r)) set(m "/write+verify", r, V[m "/write", r] + V[m "/read", r] + V[m "/compare", r])
      if (has(m "/read", r)) set(m "/verify", r, V[m "/read", r] + V[m "/compare", r])
      set(m "/total", r, V[m "/erase", r] + V[m "/write+verify", r])
    }
    set("imgwrite/erase", r, V["imgwrite/erase-cmds", r])
    set("imgwrite/write+verify", r, V["imgwrite/total", r] - V["imgwrite/erase-cmds", r] - V["imgwrite/other-cmds", r])
    set("replay", r, V["replay/flash", r])
    set("own", r, V["imgwrite/write+verify", r] - V["replay/flash", r])
    set("intake", r, V["imgwrite/intake-only", r] - V["imgwrite/other-cmds", r] - V["imgwrite/start-up", r])
    set("source", r, V["replay/flash+source", r] - V["replay/flash", r])
    set("rest", r, V["own", r] - V["imgwrite/start-up", r] - V["intake", r] - V["source", r])
    # The same pages through dd in 2 KiB blocks; its six start-ups are not
    # flash time.
    set("dd/flash", r, V["dd/write", r] + V["dd/read", r] - 6 * V["null/dd", r])
    set("cpu/user", r, V["imgwrite/total/utime_us", r])
    set("cpu/sys", r, V["imgwrite/total/stime_us", r])
    set("cpu/oncpu", r, V["imgwrite/total/oncpu_us", r])
    set("cpu/children", r, V["imgwrite/total/cutime_us", r] + V["imgwrite/total/cstime_us", r])
    # The I/O counters of a process fold in those of the commands it waited
    # for, which are measured apart.
    set("sys/read", r, V["imgwrite/total/syscr", r] - V["imgwrite/erase-cmds/syscr", r] - V["imgwrite/other-cmds/syscr", r])
    set("sys/write", r, V["imgwrite/total/syscw", r] - V["imgwrite/erase-cmds/syscw", r] - V["imgwrite/other-cmds/syscw", r])
    set("replay/calls", r, V["replay/flash/syscr", r] + V["replay/flash/syscw", r])
    set("replay/src-calls", r, V["replay/flash+source/syscr", r] + V["replay/flash+source/syscw", r] - V["replay/calls", r])
    calls = V["read/2KiB/syscr", r] - V["read/128KiB/syscr", r]
    if (calls > 0) set("read/call", r, (V["read/2KiB", r] - V["read/128KiB", r]) / calls)
    small = V["dd/write", r] + V["dd/read", r]
    big = V["dd-bulk/write", r] + V["dd-bulk/read", r]
    calls = V["dd/write/syscr", r] + V["dd/write/syscw", r] + V["dd/read/syscr", r] + V["dd/read/syscw", r] - \
            (V["dd-bulk/write/syscr", r] + V["dd-bulk/write/syscw", r] + V["dd-bulk/read/syscr", r] + V["dd-bulk/read/syscw", r])
    if (calls > 0) set("dd/call", r, (small - big) / calls)
  }

  printf "imgwrite on the virtual device: one regular image, %d rounds (+%d warm-up, not counted)\n", rounds, warmup
  printf "  kernel   %d bytes (%d pages) -> /dev/mtd1 (4 MiB)\n", kernel_len, kpages
  printf "  rootfs-r %d bytes (%d pages) -> /dev/mtd2 (7 MiB), size tag page at 0x6ff800\n", rootfs_len, rpages
  print  "Timed inside the guest, under QEMU TCG emulation, on nandsim flash: absolute"
  print  "times say little about a real device. Read the ratios, taken side by side in"
  print  "one boot. Medians over the rounds, in milliseconds; each command timed from"
  print  "fork to exit, its start-up included."
  print  ""
  printf "%-26s %9s %9s %9s %9s %9s\n", "phase", "imgwrite", "flashcp", "nandwrite", "dd 2KiB", "dd 128KiB"
  row("erase (3 commands)", "erase")
  row("write", "write")
  row("read back + compare", "verify")
  row("  of which read back", "read")
  row("  of which compare", "compare")
  row("write + verify", "write+verify")
  row("other commands", "other-cmds")
  row("total", "total")
  print "  imgwrite: erase is its three erase commands run through system() as it"
  print "  runs them, timed apart; write + verify is the rest of its run (intake,"
  print "  checks, writes, read-back). flashcp erases the blocks it writes again"
  print "  itself and verifies itself; its size tag page goes through nandwrite and"
  print "  nanddump. compare is BusyBox cmp; imgwrite compares in memory."
  print ""
  printf "%-26s %9s %9s %9s %9s %9s\n", "imgwrite / this", "", "flashcp", "nandwrite", "dd 2KiB", "dd 128KiB"
  ratio_row("erase", "erase")
  ratio_row("write + verify", "write+verify")
  ratio_row("total", "total")
  print ""

  t = median("imgwrite/total")
  print "imgwrite's own share of a burn (medians of per-round figures; % of its total):"
  line("total", t, t)
  line("- erase commands, through system()", median("imgwrite/erase-cmds"), t)
  line("- other commands (grep, mkdir, cp)", median("imgwrite/other-cmds"), t)
  line("- its flash calls, replayed alone", median("replay"), t)
  line("= imgwrite's own work", median("own"), t)
  print "  of which, timed apart:"
  line("  start-up and exit (exec from /share)", median("imgwrite/start-up"), t)
  line("  intake: mapping, one CRC-16 pass", median("intake"), t)
  line("  source reads, 64 KiB read() per 32 pages x 2", median("source"), t)
  line("  the rest (by difference)", median("rest"), t)
  print "    (replayed alone: the writer's pwrite() and pread() calls, same order"
  print "    and sizes, by bench/device/stamp.c from memory. Source reads: the"
  print "    same replay with the writer's read() of each run of 32 pages,"
  print "    minus the replay alone. Intake: a run refused at the CRC check,"
  print "    minus its commands and start-up. The rest: three more CRC-16 passes"
  print "    over the sections (kept at intake, write pass, verify pass),"
  print "    compares, page padding, the check before erasing, stdio.)"
  line("for comparison: dd 2KiB write + read", median("dd/flash"), t)
  print "    (the same pages by dd in 2 KiB blocks, its six start-ups taken out;"
  print "    dd also reads its input and writes the read-back to /tmp)"
  print ""
  print "accounting of the imgwrite process (medians):"
  line("user CPU", median("cpu/user"), t)
  line("system CPU (flash simulation included)", median("cpu/sys"), t)
  line("on-CPU time", median("cpu/oncpu"), t)
  line("CPU of the commands it ran", median("cpu/children"), t)
  print "    (CPU times come in 10 ms ticks, sampled; under emulation treat them"
  print "    as rough)"
  sr = median("sys/read"); sw = median("sys/write"); rp = median("replay/calls")
  printf "  %-40s %s read(), %s write() class (%.2f per page)\n", "its own calls", sr, sw, (sr + sw) / pages
  printf "  %-40s %s (%.2f per page)\n", "of them flash calls (the replay's)", rp, rp / pages
  rs = median("replay/src-calls")
  printf "  %-40s %s (%.2f per page)\n", "of them source reads (the replay's)", rs, rs / pages
  rc = median("read/call"); dc = median("dd/call")
  printf "  %-40s %7s us\n", "one more 2 KiB read() from /tmp", rc == "" ? "-" : sprintf("%.1f", rc)
  printf "  %-40s %7s us\n", "one more 2 KiB call, dd to/from flash", dc == "" ? "-" : sprintf("%.1f", dc)
  print "    (one more call: what 2 KiB calls cost over 128 KiB ones for the same"
  print "    bytes, per extra call. Under emulation a system call costs far more,"
  print "    and a page program far less, than on a real device.)"
  print ""
  if (burns == 0 || missing) { print "result: INCOMPLETE"; exit 1 }
  if (bad) { printf "flash after each burn: WRONG in %d of %d burns\n", bad, burns; exit 1 }
  printf "flash after each burn: as the image says, in all %d burns (every method and the replay, every round)\n", burns
}

function row(title, phase,    i, s) {
  s = sprintf("%-26s", title)
  for (i = 1; i <= nm; i++) s = s sprintf(" %9s", ms(median(M[i] "/" phase)))
  print s
}

function ratio_row(title, phase,    i, s, b) {
  b = median("imgwrite/" phase)
  s = sprintf("%-26s %9s", title, "")
  for (i = 2; i <= nm; i++) s = s sprintf(" %9s", ratio(b, median(M[i] "/" phase)))
  print s
}

function line(title, x, t) {
  if (x == "") missing = 1
  printf "  %-40s %7s ms %7s\n", title, ms(x), pct(x, t)
}

# SPDX-License-Identifier: Apache-2.0
# Turns the records of scripts/bench-chip.sh into its report, and writes the
# per-phase medians for the chart (bench/device/phases.gp) to plotdata.
# Plain POSIX awk. First file: the jobs (BOOT KIND ...: E, W, X, C lines of
# the .job files); second: the records (BOOT ROUND JOB METHOD PHASE k=v...,
# and BOOT ROUND JOB METHOD md5 DEV=MD5...).
# Variables: warmup, rounds, timing (chip or none), plotdata, second (what
# the second slot, method "baseline" in the records, is: "baseline", the
# other burner, or "imgwrite --progress", this one with the option). Exit
# status 1 when a burn left the flash wrong or a figure is missing.

# The chip's figures (device/run.sh --timing chip), in microseconds: as the
# datasheet has them (2112 bytes per page on the bus, data and OOB) and as
# nandsim charges them (2048 bytes, whole microseconds). Without chip timing
# the chip takes no time.
BEGIN {
  t_erase = 2000; t_prog = 200; t_read = 25; t_byte = 0.025
  sim_prog = 251; sim_read = 76
  if (timing == "none") t_erase = t_prog = t_read = t_byte = sim_prog = sim_read = 0
  if (second == "") second = "baseline"
  progress = second != "baseline"
  # With --progress the question is what the option costs: the second slot
  # over the first; otherwise this burner over the other one.
  if (progress) { num = "baseline"; den = "imgwrite" } else { num = "imgwrite"; den = "baseline" }
}

# A job's C line comes last and names it.
FNR == NR {
  if ($2 == "X") pend[++npend] = $3 " " $4
  if ($2 == "W") pend_bytes += $6
  if ($2 == "C") {
    j = $3; jobs[++njobs] = j; boot[j] = $1
    blocks[j] = $4; wpages[j] = $5; rpages[j] = $6; bytes[j] = pend_bytes
    for (i = 1; i <= npend; i++) { split(pend[i], xf, " "); want[j, xf[1]] = xf[2] }
    npend = 0; pend_bytes = 0
  }
  next
}

{
  r = $2; j = $3; m = $4; p = $5
  if (p == "md5") {
    burns[j]++
    for (i = 6; i <= NF; i++) {
      split($i, f, "=")
      if (f[2] != want[j, f[1]]) { bad++; print "flash WRONG after round " r " " j " " m ": " $i > "/dev/stderr" }
    }
    next
  }
  for (i = 6; i <= NF; i++) {
    split($i, f, "=")
    V[j, m, p, f[1], r] += f[2]
  }
}

function median(j, name,    n, r, i, k, x, a) {
  n = 0
  for (r = warmup + 1; r <= warmup + rounds; r++) {
    if (!((j, name, r) in P)) return ""
    a[++n] = P[j, name, r]
  }
  for (i = 2; i <= n; i++) {
    x = a[i]
    for (k = i - 1; k >= 1 && a[k] > x; k--) a[k + 1] = a[k]
    a[k + 1] = x
  }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
# "LO to HI" of a figure over the counted rounds.
function spread(j, name,    r, lo, hi) {
  for (r = warmup + 1; r <= warmup + rounds; r++) {
    if (!((j, name, r) in P)) return "-"
    if (lo == "" || P[j, name, r] < lo) lo = P[j, name, r]
    if (hi == "" || P[j, name, r] > hi) hi = P[j, name, r]
  }
  return sprintf("%.3f to %.3f", lo, hi)
}
function g(j, m, p, k, r) { return (j, m, p, k, r) in V ? V[j, m, p, k, r] : 0 }
function has(j, m, p, r) { return (j, m, p, "wall_us", r) in V }
function put(j, name, r, x) { P[j, name, r] = x }
function cpu(j, m, p, r) { return g(j, m, p, "utime_us", r) + g(j, m, p, "stime_us", r) + g(j, m, p, "cutime_us", r) + g(j, m, p, "cstime_us", r) }
function ms(us) { return us == "" ? "-" : sprintf("%.0f", us / 1000) }
function ratio(a, b) { return a == "" || b == "" || b == 0 ? "-" : sprintf("%.3f", a / b) }
function verdict(ok) { return ok ? "met" : "NOT met" }
# A method as the report calls it.
function label(m) {
  if (m == "baseline") return second
  if (m == "baseline-traced") return progress ? second ", traced" : "baseline-traced"
  return m
}

END {
  nm = split("imgwrite imgwrite-traced baseline baseline-traced replay flashcp nandwrite dd dd-bulk", M, " ")
  split("imgwrite baseline", B, " ")
  np_ = split("erase write verify other total", PH, " ")
  for (ji = 1; ji <= njobs; ji++) {
    j = jobs[ji]
    for (r = warmup + 1; r <= warmup + rounds; r++) {
      for (k = 1; k <= 2; k++) {
        b = B[k]
        if (!has(j, b, "trace", r)) continue
        tr = g(j, b, "trace", "wall_us", r)
        e = g(j, b, "trace", "wait_us", r) - g(j, "imgwrite", "other-cmds", "wall_us", r)
        w = g(j, b, "trace", "write_us", r)
        v = g(j, b, "trace", "verify_us", r)
        put(j, b "-traced/erase", r, e); put(j, b "-traced/write", r, w)
        put(j, b "-traced/verify", r, v); put(j, b "-traced/other", r, tr - e - w - v)
        put(j, b "-traced/total", r, tr)
        put(j, b "/total", r, g(j, b, "run", "wall_us", r))
        put(j, b "/cpu", r, cpu(j, b, "run", r))
        put(j, b "/user", r, g(j, b, "run", "utime_us", r))
        put(j, b "/sys", r, g(j, b, "run", "stime_us", r))
        put(j, b "/hwm", r, g(j, b, "trace", "hwm_kib", r))
        put(j, b "/maxrss", r, g(j, b, "trace", "maxrss_kib", r))
        put(j, b "/wv", r, w + v)
      }
      # The two slots side by side in one round: a busy spell of the host
      # lands on both.
      if (has(j, num, "run", r) && has(j, den, "run", r) && g(j, den, "run", "wall_us", r) > 0)
        put(j, "pair", r, g(j, num, "run", "wall_us", r) / g(j, den, "run", "wall_us", r))
      if (has(j, "imgwrite", "intake", r)) {
        su = g(j, "imgwrite", "start-up", "wall_us", r); oc = g(j, "imgwrite", "other-cmds", "wall_us", r)
        beyond = g(j, "imgwrite", "run", "wall_us", r) - g(j, "replay", "erase", "wall_us", r) - \
          g(j, "replay", "write", "wall_us", r) - g(j, "replay", "verify", "wall_us", r)
        put(j, "beyond", r, beyond); put(j, "start-up", r, su); put(j, "other-cmds", r, oc)
        put(j, "intake", r, g(j, "imgwrite", "intake", "wall_us", r) - su - oc)
        # An agent's wrapper in the burns: its pipe, fork and exec.
        wr = 0
        if (has(j, "imgwrite", "wrapped-start-up", r)) {
          wr = g(j, "imgwrite", "wrapped-start-up", "wall_us", r) - su
          put(j, "wrapper", r, wr)
        }
        put(j, "rest", r, beyond - g(j, "imgwrite", "intake", "wall_us", r) - wr)
      }
      if (has(j, "replay", "write", r)) {
        e = g(j, "replay", "erase", "wall_us", r); w = g(j, "replay", "write", "wall_us", r)
        v = g(j, "replay", "verify", "wall_us", r)
        put(j, "replay/erase", r, e); put(j, "replay/write", r, w); put(j, "replay/verify", r, v)
        put(j, "replay/other", r, 0); put(j, "replay/total", r, e + w + v)
      }
      if (has(j, "flashcp", "fc", r)) {
        fc_e = g(j, "flashcp", "fc", "other_us", r) + g(j, "flashcp", "fc", "wait_us", r)
        e = g(j, "flashcp", "erase", "wall_us", r) + fc_e
        w = g(j, "flashcp", "write", "wall_us", r) + g(j, "flashcp", "fc", "write_us", r)
        v = g(j, "flashcp", "verify", "wall_us", r) + g(j, "flashcp", "fc", "verify_us", r)
        put(j, "flashcp/erase", r, e); put(j, "flashcp/write", r, w); put(j, "flashcp/verify", r, v)
        put(j, "flashcp/other", r, 0); put(j, "flashcp/total", r, e + w + v)
        put(j, "flashcp/cpu", r, cpu(j, "flashcp", "erase", r) + cpu(j, "flashcp", "write", r) + \
            cpu(j, "flashcp", "verify", r) + cpu(j, "flashcp", "fc", r))
      }
      for (k = 7; k <= 9; k++) {
        m = M[k]
        if (!has(j, m, "write", r)) continue
        e = g(j, m, "erase", "wall_us", r); w = g(j, m, "write", "wall_us", r); v = g(j, m, "verify", "wall_us", r)
        put(j, m "/erase", r, e); put(j, m "/write", r, w); put(j, m "/verify", r, v)
        put(j, m "/other", r, 0); put(j, m "/total", r, e + w + v)
      }
    }
  }

  printf "imgwrite on the virtual device, timing %s: %d rounds (+%d warm-up, not counted)\n", timing, rounds, warmup
  if (timing == "none") print "No chip timing: flash operations take what the simulator takes."
  else {
    print "Chip: program 200 us + 25 ns/byte, read 25 us + 25 ns/byte, erase 2 ms per 128 KiB block,"
    print "busy-waited by nandsim in the calling process."
  }
  print "Medians over the rounds, in milliseconds; each command timed from fork to exit."
  print  ""
  printf "" > plotdata
  x = 0
  lf = progress ? "%-27s" : "%-17s"
  for (ji = 1; ji <= njobs; ji++) {
    j = jobs[ji]
    if (boot[j] != "main") continue
    chip = blocks[j] * t_erase + wpages[j] * (t_prog + 2112 * t_byte) + rpages[j] * (t_read + 2112 * t_byte)
    sim = blocks[j] * t_erase + wpages[j] * sim_prog + rpages[j] * sim_read
    chip_e = blocks[j] * t_erase; chip_w = wpages[j] * (t_prog + 2112 * t_byte); chip_v = rpages[j] * (t_read + 2112 * t_byte)
    rt = median(j, "replay/total"); it = median(j, "imgwrite/total")
    printf "== %s image: %d erase blocks, %d pages programmed, %d pages read back, %.2f MiB of regions\n", \
      j, blocks[j], wpages[j], rpages[j], bytes[j] / 1048576
    printf lf " %8s %8s %8s %8s %8s %9s %9s\n", "method", "erase", "write", "verify", "other", "total", "/replay", "/imgwrite"
    for (k = 1; k <= nm; k++) {
      m = M[k]
      if (median(j, m "/total") == "") continue
      s = sprintf(lf, label(m))
      for (q = 1; q <= np_; q++) s = s sprintf(" %8s", ms(median(j, m "/" PH[q])))
      t = median(j, m "/total")
      print s sprintf(" %9s %9s", ratio(t, rt), ratio(t, it))
      if (m != "imgwrite" && m != "baseline") {
        x++
        printf "%d \"%s\" %.4f %.4f %.4f %.4f %.4f %.4f \"%s\" %s\n", x, label(m), median(j, m "/erase") / 1e6, \
          median(j, m "/write") / 1e6, median(j, m "/verify") / 1e6, median(j, m "/other") / 1e6, \
          chip / 1e6, rt / 1e6, j, m ~ /-traced$/ ? sprintf("%.4f", median(j, substr(m, 1, length(m) - 7) "/total") / 1e6) : "?" >> plotdata
      }
    }
    x++
    if (timing != "none") {
      printf lf " %8s %8s %8s %8s %8s %9s %9s\n", "chip's own time", ms(chip_e), ms(chip_w), ms(chip_v), "", ms(chip), ratio(chip, rt), ratio(chip, it)
      printf "  (the chip's time is %.1f%% of the replay's; as nandsim charges it, 2048 bytes a page: %s ms)\n", 100 * chip / rt, ms(sim)
    }
    print "  imgwrite: untraced run, total only. imgwrite-traced: a second run sampled every 10 ms"
    print "  (stamp trace): write and verify are the intervals in which it wrote, or read pages;"
    print "  erase is the time it waited for commands minus its three other commands timed apart;"
    print "  other: start-up, intake, the check before erasing, the source check pass, the other"
    print "  commands. replay: the burner's erase commands through system() and its pwrite()/pread()"
    print "  calls from memory. flashcp: flashcp -A (erase, write, read back: split the same way)"
    print "  where a region starts a device, nandwrite/nanddump/cmp elsewhere, flash_erase for the"
    print "  rest. nandwrite: flash_erase, nandwrite -p, nanddump + cmp. dd: flash_erase, dd bs=2048,"
    print "  dd + cmp. dd-bulk: the same with bs=131072."
    b_ = median(j, "beyond")
    wr = median(j, "wrapper")
    if (b_ != "")
      printf "  imgwrite beyond the replay: %s ms = start-up %s%s + other commands %s + intake %s + the rest %s\n", \
        ms(b_), ms(median(j, "start-up")), wr == "" ? "" : " + the wrapper " ms(wr), ms(median(j, "other-cmds")), \
        ms(median(j, "intake")), ms(median(j, "rest"))
    if (wr != "")
      print "  (start-up and intake: the burner itself; the wrapper: what starting it through the wrapper adds)"
    bt = median(j, "baseline/total")
    if (bt != "") {
      if (progress) {
        print "  imgwrite, imgwrite --progress: this burner, both run as an update agent runs it"
        print "  (bench/device/progress_wrap.c: a child empties a pipe), without and with --progress FD on it."
      } else
        print "  baseline: the other burner (--baseline), run and traced the same way in every round."
      s = "  " label(num) " / " label(den) ": total " ratio(median(j, num "/total"), median(j, den "/total")) " (untraced); traced:"
      for (q = 1; q <= np_; q++) s = s " " PH[q] " " ratio(median(j, num "-traced/" PH[q]), median(j, den "-traced/" PH[q]))
      print s
      printf "  the same, round by round (untraced): median %s, from %s\n", ratio(median(j, "pair"), 1), spread(j, "pair")
    }
    mib = bytes[j] / 1048576
    ic = median(j, "imgwrite/cpu"); fcpu = median(j, "flashcp/cpu")
    printf "  CPU (user+system, commands included) per MiB: imgwrite %s ms (user %s, system %s), flashcp pipeline %s ms: ratio %s\n", \
      ms(ic / mib), ms(median(j, "imgwrite/user") / mib), ms(median(j, "imgwrite/sys") / mib), ms(fcpu / mib), ratio(ic, fcpu)
    if (timing != "none") printf "  (system time includes the chip's busy-waits: %s ms per MiB here)\n", ms(sim / mib)
    print ""
    # The goals.
    g1 = median(j, "imgwrite-traced/write") / median(j, "replay/write")
    g2 = median(j, "imgwrite-traced/verify") / median(j, "replay/verify")
    g3 = it / rt
    g4 = it / median(j, "flashcp/total")
    g5 = it / median(j, "nandwrite/total"); g6 = it / median(j, "dd/total")
    goal[++ng] = sprintf("%-8s write pass / replay's         %6.3f  (<= 1.05) %s", j, g1, verdict(g1 <= 1.05))
    goal[++ng] = sprintf("%-8s verify pass / replay's        %6.3f  (<= 1.05) %s", j, g2, verdict(g2 <= 1.05))
    goal[++ng] = sprintf("%-8s whole burn / replay + erases  %6.3f  (<= 1.10) %s", j, g3, verdict(g3 <= 1.10))
    goal[++ng] = sprintf("%-8s whole burn / flashcp          %6.3f  (<= 1)    %s", j, g4, verdict(g4 <= 1))
    goal[++ng] = sprintf("%-8s whole burn / nandwrite, dd    %6.3f %6.3f (< 1) %s", j, g5, g6, verdict(g5 < 1 && g6 < 1))
    if (bt != "") {
      q = median(j, num "/total") / median(j, den "/total")
      goal[++ng] = sprintf("%-8s whole burn, %s / %s  %6.3f  (<= 1.05) %s", j, label(num), label(den), q, verdict(q <= 1.05))
    }
    printf "\n" >> plotdata
    printf "\n" >> plotdata
  }

  print "== scale: a rootfs partition of 33 MiB (--parts 4,32,264,32,32), 128 KiB kernel + rootfs-r of N MiB"
  printf "%-6s %8s %8s %8s %8s %10s %10s %10s %10s %9s %9s\n", "job", "MiB", "total", "replay", "erases", \
    "wv/MiB", "replay/MiB", "(t-e)/MiB", "wv/replay", "VmHWM", "maxrss"
  lo = hi = lo2 = hi2 = ""
  for (ji = 1; ji <= njobs; ji++) {
    j = jobs[ji]
    if (boot[j] != "scale") continue
    mib = bytes[j] / 1048576
    wv = median(j, "imgwrite/wv"); rwv = median(j, "replay/write") + median(j, "replay/verify")
    t = median(j, "imgwrite/total"); e = median(j, "replay/erase")
    pm = wv / mib; pm2 = (t - e) / mib
    if (lo == "" || pm < lo) lo = pm
    if (hi == "" || pm > hi) hi = pm
    if (lo2 == "" || pm2 < lo2) lo2 = pm2
    if (hi2 == "" || pm2 > hi2) hi2 = pm2
    printf "%-6s %8.2f %8s %8s %8s %10s %10s %10s %10s %6d KiB %6d KiB\n", j, mib, ms(t), ms(median(j, "replay/total")), \
      ms(e), ms(pm), ms(rwv / mib), ms(pm2), ratio(wv, rwv), median(j, "imgwrite/hwm"), median(j, "imgwrite/maxrss")
  }
  print "  wv: the traced burner's write + verify passes; (t-e): its untraced total minus the erase"
  print "  commands (the replay's), per MiB of regions. VmHWM: the largest seen while it ran;"
  print "  maxrss: the kernel's figure at exit."
  if (lo != "") {
    goal[++ng] = sprintf("scale    write+verify per MiB, max/min  %6.3f  (<= 1.05) %s", hi / lo, verdict(hi / lo <= 1.05))
    goal[++ng] = sprintf("scale    burn - erases per MiB, max/min %6.3f  (<= 1.05) %s", hi2 / lo2, verdict(hi2 / lo2 <= 1.05))
  }
  print ""
  # The goals are set for a burn on a real chip's timing.
  if (timing == "none") print "== goals: set for chip timing, not judged without it"
  else {
    print "== goals"
    for (i = 1; i <= ng; i++) print "  " goal[i]
  }
  print ""
  for (ji = 1; ji <= njobs; ji++) { j = jobs[ji]; total_burns += burns[j] }
  if (total_burns == 0) { print "result: INCOMPLETE"; exit 1 }
  if (bad) { printf "flash after each burn: WRONG in %d checks\n", bad; exit 1 }
  printf "flash after each burn: as the image says, in all %d burns\n", total_burns
}

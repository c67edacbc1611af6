# SPDX-License-Identifier: Apache-2.0
# Stacked per-phase bars of scripts/bench-chip.sh, one bar per method and image,
# with the replay's total and the chip's own time marked across each bar.
# usage: gnuplot -e "datafile='phases.dat'; outfile='phases.png'; timing='chip'" phases.gp
# datafile columns: x "method" erase write verify other chip replay "image" untraced
# (untraced: the traced burner's total when it runs without the sampler, "?" elsewhere)
set terminal pngcairo size 1200,600 font "sans,10"
set output outfile
set title sprintf("Burns on the virtual device, timing %s: medians per phase", timing)
set ylabel "seconds"
set yrange [0:*]
set style fill solid 0.85 border -1
set boxwidth 0.7
set key outside right top
set grid ytics
set xtics rotate by -30 nomirror
set offsets 0.5, 0.5, 0, 0
stack(e, w, v, o) = e + w + v + o
plot datafile using 1:(stack($3,$4,$5,$6)):xtic(sprintf("%s\n%s", stringcolumn(9), stringcolumn(2))) \
       with boxes lc rgb "#b0b0b0" title "other (start-up, intake, checks)", \
     '' using 1:(stack($3,$4,$5,0)) with boxes lc rgb "#4e79a7" title "verify", \
     '' using 1:(stack($3,$4,0,0)) with boxes lc rgb "#f28e2b" title "write", \
     '' using 1:3 with boxes lc rgb "#59a14f" title "erase", \
     '' using ($1-0.4):8:(0.8):(0) with vectors nohead lw 2.5 lc rgb "black" title "replay of the burner's calls", \
     '' using ($1-0.4):7:(0.8):(0) with vectors nohead lw 2.5 dt 2 lc rgb "#e15759" title "the chip's own time", \
     '' using 1:10 with points pt 7 ps 1.6 lc rgb "black" title "the burner's total, not sampled"

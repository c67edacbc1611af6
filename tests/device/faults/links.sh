# ARG PATH[:dangling]. A symbolic link planted at PATH, one of the burner's
# work files, pointing outside /tmp: at /victim/target (a file; for /tmp/proc
# the directory /victim/procdir), or with :dangling at /victim/new, which does
# not exist. Then the full sample is burned. victims.before and victims.after
# list every file under /victim with its MD5.
path=${ARG%:dangling}
rm -rf /victim
mkdir -p /victim/procdir
echo "a file outside /tmp" >/victim/target
echo "not a partition list" >/victim/procdir/mtd
target=/victim/target
[ "$path" = /tmp/proc ] && target=/victim/procdir
[ "$path" != "$ARG" ] && target=/victim/new
[ "$path" = /tmp/proc/mtd ] && mkdir -p /tmp/proc
ln -s "$target" "$path" || exit 1
victims() { find /victim | LC_ALL=C sort | while read -r f; do
	if [ -f "$f" ]; then echo "$(md5sum <"$f" | cut -c1-32) $f"; else echo "- $f"; fi
done; }
victims >"$o/victims.before"
stage full
burn
victims >"$o/victims.after"
rm -rf /victim
finish

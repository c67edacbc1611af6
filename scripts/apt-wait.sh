# SPDX-License-Identifier: Apache-2.0
# Sourced by every script that runs apt-get. On a shared or freshly installed
# machine another apt (unattended upgrades, a colleague's install) often holds
# the package locks for minutes; apt-get then fails at once. apt_get waits for
# them instead, within a bound, and says so.
#
#   apt_get ARG...   apt-get ARG..., started once the locks it takes are free
#
# IMGWRITE_APT_WAIT is the bound in seconds (default 900). The environment is
# apt's own, but for LC_ALL=C (apt's lock message is matched below) and a
# non-interactive debconf.

# The lock files apt-get takes for ARG...: the lists lock for update; dpkg's
# frontend lock, its database lock and the archive cache lock for anything
# that installs or removes; none for download, source, -s. Directories come
# from apt's configuration, with the -o options of ARG... applied.
apt_lock_files() {
  local cmd='' sim=0 conf=() a prev=''
  for a in "$@"; do
    if [ "$prev" = -o ]; then
      conf+=(-o "$a")
    else
      case $a in
        -o) ;;
        -o?*) conf+=(-o "${a#-o}") ;;
        -s|--simulate|--just-print|--dry-run|--recon|--no-act) sim=1 ;;
        -*) ;;
        *) [ -n "$cmd" ] || cmd=$a ;;
      esac
    fi
    prev=$a
  done
  [ "$sim" = 0 ] || return 0
  local lists='' archives='' status=''
  eval "$(apt-config "${conf[@]}" shell lists Dir::State::Lists/d archives Dir::Cache::Archives/d \
          status Dir::State::status/f)"
  case $cmd in
    update) printf '%s\n' "${lists}lock" ;;
    install|reinstall|remove|purge|upgrade|dist-upgrade|full-upgrade|autoremove|autopurge|build-dep|satisfy|markauto|unmarkauto|dselect-upgrade|clean|autoclean|check)
      printf '%s\n' "${status%/*}/lock-frontend" "${status%/*}/lock" "${archives}lock" ;;
  esac
}

# "PID (COMMAND)" of each process holding a record lock (fcntl, as apt and dpkg
# take them) on one of FILE...; nothing when they are all free.
apt_lock_holders() {
  local f ids=() id maj min ino
  for f; do
    [ -e "$f" ] || continue
    read -r maj min ino < <(stat -L -c '%Hd %Ld %i' -- "$f")
    printf -v id '%02x:%02x:%s' "$maj" "$min" "$ino"
    ids+=("$id")
  done
  [ ${#ids[@]} -gt 0 ] || return 0
  local _n type _adv _mode pid dev _rest comm
  while read -r _n type _adv _mode pid dev _rest; do
    case $type in POSIX|OFDLCK) ;; *) continue ;; esac
    for id in "${ids[@]}"; do
      [ "$dev" = "$id" ] || continue
      comm=$(cat "/proc/$pid/comm" 2>/dev/null || echo '?')
      printf '%s (%s)\n' "$pid" "$comm"
    done
  done </proc/locks
}

apt_get() {
  local bound=${IMGWRITE_APT_WAIT:-900}
  [[ $bound =~ ^[0-9]+$ ]] || { echo "apt-wait: IMGWRITE_APT_WAIT must be seconds, got '$bound'" >&2; return 2; }
  local start=$SECONDS locks holders said=-1 waited left rc err what=apt-get a prev=''
  for a in "$@"; do
    case $prev:$a in -o:*|*:-*) ;; *) what="apt-get $a"; break ;; esac
    prev=$a
  done
  mapfile -t locks < <(apt_lock_files "$@")
  while :; do
    waited=0
    # Wait while another process holds one of the locks, with a line at the
    # start and one a minute after.
    while holders=$(apt_lock_holders "${locks[@]}" | sort -u | tr '\n' ' ') && [ -n "$holders" ]; do
      left=$((bound - (SECONDS - start)))
      if [ "$left" -le 0 ]; then
        echo "apt-wait: the package lock is still held by process ${holders}after ${bound} s; giving up (IMGWRITE_APT_WAIT sets the bound)" >&2
        return 1
      fi
      if [ "$said" -lt 0 ] || [ $((SECONDS - said)) -ge 60 ]; then
        echo "apt-wait: $what: the package lock is held by process ${holders}- waiting, ${left} s at most" >&2
        said=$SECONDS
      fi
      waited=1
      sleep 2
    done
    [ "$waited" = 0 ] ||
      echo "apt-wait: the package lock is free after $((SECONDS - start)) s" >&2
    left=$((bound - (SECONDS - start)))
    [ "$left" -gt 0 ] || left=1
    # Another apt may take a lock between the look above and apt-get's own
    # attempt: dpkg's locks apt-get waits for itself; any other makes it fail
    # with its message, and the loop waits again.
    rc=0
    { err=$(LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$left" "$@" 2>&1 >&3 3>&-) || rc=$?; } 3>&1
    if [ "$rc" != 0 ] && [[ $err == *"Could not get lock"* ]] && [ $((SECONDS - start)) -lt "$bound" ]; then
      if [ "$said" -lt 0 ] || [ $((SECONDS - said)) -ge 60 ]; then
        echo "apt-wait: $what: $(printf '%s\n' "$err" | grep -m1 'Could not get lock' | sed 's/^E: //') - waiting, $((bound - (SECONDS - start))) s at most" >&2
        said=$SECONDS
      fi
      sleep 2
      continue
    fi
    [ -z "$err" ] || printf '%s\n' "$err" >&2
    return "$rc"
  done
}

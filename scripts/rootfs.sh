# shellcheck shell=bash
# The Debian 12 root file systems the package's system tests boot, made with debootstrap and
# cached; sourced by scripts/test-system.sh (amd64, under systemd-nspawn) and scripts/test-armvm.sh
# (armhf, under qemu-system-arm).
#
# A cache entry is keyed on the suite, the mirror, the package list, the debootstrap version and
# whatever else its maker passes in; one run makes it while another waits for it. Also: the stop
# of a booted machine that its driver left running.

# The mirror the host installs from: the one the machine can reach.
rootfs_mirror() {
  local uri
  uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2> /dev/null || true)
  [ -n "$uri" ] || uri=$(awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' /etc/apt/sources.list 2> /dev/null || true)
  echo "${uri:-http://deb.debian.org/debian}"
}

# PACKAGES... and the package's own dependencies, comma-separated for --include (versions
# dropped: the mirror's are the ones the package was built against).
rootfs_packages() { # DEB PACKAGES...
  local deb=$1
  shift
  { printf '%s\n' "$@"
    dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -e 's/(.*)//' -e 's/|.*//' -e 's/ //g'
  } | sed '/^$/d' | sort -u | paste -sd, -
}

rootfs_key() { # WHAT... : 16 hex digits naming a cache entry
  printf '%s\n' bookworm "$@" "$(dpkg-query -W -f='${Version}' debootstrap)" | sha256sum | cut -c1-16
}

# Runs MAKER ENTRY under a lock of its own kind unless ENTRY exists, then removes every other
# entry of that kind (PREFIX*): the maker writes ENTRY whole or not at all (a rename at its end).
rootfs_cached() { # CACHE ENTRY PREFIX MAKER...
  local cache=$1 entry=$2 prefix=$3
  shift 3
  mkdir -p "$cache"
  (
    flock -w 1800 9
    if [ -e "$entry" ]; then
      echo "Root file system: cached $entry"
    else
      "$@" "$entry" || exit 1
      find "$cache" -maxdepth 1 -name "$prefix*" ! -path "$entry" -exec rm -rf {} +
    fi
  ) 9> "$cache/${prefix%-}.lock"
}

# A machine its test driver could not stop (a run cut short): TERM to the process recorded in
# PIDFILE, if it is still the program named COMM, and KILL when it outlasts SECONDS.
stop_recorded_machine() { # PIDFILE COMM SECONDS
  local pid
  [ -f "$1" ] || return 0
  pid=$(cat "$1")
  [ "$(cat "/proc/$pid/comm" 2> /dev/null)" = "$2" ] || return 0
  kill -TERM "$pid" 2> /dev/null || true
  timeout "$3" tail --pid="$pid" -f /dev/null || kill -KILL "$pid" 2> /dev/null || true
}

#!/usr/bin/env bash
# Builds the Debian packages, korvane (the agent) and korvanectl (the operator's client), and
# checks each with lintian; an error from lintian, or a run-time library of a program that its
# package does not depend on, fails the script.
#
#   scripts/package.sh [amd64] [armhf]      (default: amd64)
#
# amd64 builds in build-pkg, armhf (cross, cmake/toolchain-armhf.cmake) in build-pkg-armhf; the
# packages, korvane_<version>_<arch>.deb and korvanectl_<version>_<arch>.deb, land in the build
# directory. Tests are not built; the programs are built with Debian's hardening flags and
# stripped. Wall time of each step is printed.
#
# KORVANE_PKG_ARMHF_DIR=build-armhf (or KORVANE_PKG_AMD64_DIR) packages the agent of a build that
# exists already, e.g. the one scripts/test-armhf.sh leaves, instead of building one: its flags
# stay as they are, only the install prefix and the package's architecture are set.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { # NAME COMMAND...: runs a step and prints its wall time
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "--- $name: $((SECONDS - start)) s"
}

configure() { # ARCH DIR REUSE
  local arch=$1 dir=$2 extra=()
  [ "$arch" = amd64 ] || extra=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-$arch.cmake -DCPACK_DEBIAN_PACKAGE_ARCHITECTURE=$arch)
  if [ -n "$3" ]; then
    [ -f "$dir/CMakeCache.txt" ] || { echo "$dir is not a configured build" >&2; return 1; }
    cmake -S . -B "$dir" -DCMAKE_INSTALL_PREFIX=/usr "${extra[@]}" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
    return 0
  fi
  # Debian's flags for packages, with every hardening feature; no debug information, it is
  # stripped anyway.
  export DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
  CFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)" \
    CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    LDFLAGS=$(dpkg-buildflags --get LDFLAGS) \
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
    "${extra[@]}" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
}

make_package() { # ARCH DIR
  rm -f "$2"/korvane_*.deb "$2"/korvanectl_*.deb
  (cd "$2" && DEB_HOST_ARCH=$1 cpack -G DEB > cpack.log 2>&1) || { cat "$2/cpack.log"; return 1; }
}

# Every library the binary needs must come from a package named in Depends (dpkg-shlibdeps
# fills them in; this catches a silent failure of it, e.g. a cross library it could not place).
check_depends() { # ARCH DEB
  local arch=$1 deb=$2 depends tmp libraries owners owner missing=0
  depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -e 's/(.*)//' -e 's/ //g')
  tmp=$(mktemp -d)
  dpkg-deb -x "$deb" "$tmp"
  libraries=$(find "$tmp/usr" -type f -perm -u+x -exec objdump -p {} + | awk '/NEEDED/ {print $2}' | sort -u)
  rm -rf "$tmp"
  # One dpkg -S for all: each call reads the whole package database.
  owners=$(dpkg -S $(sed 's|^|*/|' <<< "$libraries") 2> /dev/null | grep ":$arch: " | grep -v -- '-dev:' || true)
  for library in $libraries; do
    owner=$(grep "/$library\$" <<< "$owners" | head -n 1 | cut -d: -f1)
    if [ -z "$owner" ] || ! grep -qxF "$owner" <<< "$depends"; then
      echo "$deb: $library (package ${owner:-unknown}) is not in Depends: $(dpkg-deb -f "$deb" Depends)" >&2
      missing=1
    fi
  done
  return $missing
}

run_lintian() { # DEB
  local status=0 out
  out=$(lintian --fail-on error --display-level '>=warning' --tag-display-limit 0 "$1" 2>&1) || status=$?
  # Root runs lintian here (CI), and lintian says so on every run.
  grep -v 'running with root privileges' <<< "$out" || true
  return $status
}

archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(amd64)
for arch in "${archs[@]}"; do
  case $arch in
    amd64) reuse=${KORVANE_PKG_AMD64_DIR:-} dir=${KORVANE_PKG_AMD64_DIR:-build-pkg} ;;
    armhf) reuse=${KORVANE_PKG_ARMHF_DIR:-} dir=${KORVANE_PKG_ARMHF_DIR:-build-pkg-armhf} ;;
    *) echo "usage: $0 [amd64] [armhf]" >&2; exit 2 ;;
  esac
  echo "=== $arch package ($dir) ==="
  step "$arch configure" configure "$arch" "$dir" "$reuse"
  step "$arch build" cmake --build "$dir" --target packaged_programs
  step "$arch package" make_package "$arch" "$dir"
  for package in korvane korvanectl; do
    deb=$(ls "$dir"/${package}_*_"$arch".deb)
    step "$package $arch depends check" check_depends "$arch" "$deb"
    step "$package $arch lintian" run_lintian "$deb"
    dpkg-deb -f "$deb" Package Version Architecture Depends
    echo "$deb"
  done
done

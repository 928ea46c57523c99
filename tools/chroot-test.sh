#!/usr/bin/env bash
# Runs the test command of README.md where Debian builds packages: in a minimal Debian bookworm
# chroot with /proc, /sys and /dev (a bind of the host's, without its submounts) and nothing
# else, no daemon running and no network service. Run as root on a Debian machine:
#
#     bash tools/chroot-test.sh [COMMAND...]
#
# The chroot is made once with debootstrap (KELVOR_CHROOT, by default chroot-bookworm beside the
# repository, with the mirror KELVOR_CHROOT_MIRROR) and kept for later runs: delete it for a
# fresh one. Each run copies a clean clone of the checked-out commit (no uncommitted change,
# no build directory) to /build/kelvor_03 in it, with ../shared beside it as here, runs COMMAND
# there (by default bash tools/test.sh: the build's packages installed with apt-get, a Release
# build, the whole suite), unmounts and exits with the command's status. The build and the
# tests use every core the process may run on: `taskset -c 0-5 bash tools/chroot-test.sh` keeps
# them to six.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
chroot_dir=$(realpath -m "${KELVOR_CHROOT:-$root/../chroot-bookworm}")
mirror=${KELVOR_CHROOT_MIRROR:-http://deb.debian.org/debian}
inside=/build/kelvor_03
test_command=("$@")
[ ${#test_command[@]} -gt 0 ] || test_command=(bash tools/test.sh)

fail() { echo "chroot-test: $*" >&2; exit 2; }

check_host() {
  [ "$(id -u)" -eq 0 ] || fail "run as root (debootstrap, mount and chroot need it)"
  case "$chroot_dir/" in
    "$root"/*) fail "the chroot $chroot_dir must lie outside the repository" ;;
  esac
}

make_chroot_if_missing() {
  [ -f "$chroot_dir/etc/debian_version" ] && return
  command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y debootstrap
  mkdir -p "$chroot_dir"
  debootstrap --variant=minbase bookworm "$chroot_dir" "$mirror"
}

# One run at a time: a second would delete the first one's copy and mount over its mounts.
lock_chroot() {
  exec 9>"$chroot_dir/.chroot-test.lock"
  flock --nonblock 9 || fail "another run is using $chroot_dir"
}

mount_point_of() { echo "$chroot_dir/$1"; }

mount_system() {
  mount -t proc proc "$(mount_point_of proc)"
  mount -t sysfs sysfs "$(mount_point_of sys)"
  mount --bind /dev "$(mount_point_of dev)"
}

unmount_system() {
  local m
  for m in dev sys proc; do
    if mountpoint -q "$(mount_point_of $m)"; then
      umount "$(mount_point_of $m)" || umount --lazy "$(mount_point_of $m)"
    fi
  done
}

copy_clean_clone() {
  rm -rf "$chroot_dir$inside" "$chroot_dir/build/shared"
  mkdir -p "$chroot_dir/build"
  git clone --quiet --no-hardlinks "$root" "$chroot_dir$inside"
  git -C "$chroot_dir$inside" checkout --quiet --detach "$(git -C "$root" rev-parse HEAD)"
  [ -d "$root/../shared" ] && cp -a "$root/../shared" "$chroot_dir/build/shared"
  # apt-get in the chroot reaches the mirror by the host's resolver.
  cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
}

run_inside() {
  chroot "$chroot_dir" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c 'cd "$1" && shift && exec "$@"' run "$inside" "${test_command[@]}"
}

check_host
make_chroot_if_missing
lock_chroot
copy_clean_clone
trap unmount_system EXIT
mount_system
echo "chroot-test: $(git -C "$root" rev-parse --short HEAD) in $chroot_dir$inside: ${test_command[*]}"
status=0
run_inside || status=$?
exit $status

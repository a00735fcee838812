#!/usr/bin/env bash
# Runs every case file with its start folder on each of several file systems, because renames,
# locks, name limits and error codes differ between them and a case on the build machine's own
# file system sees only one of each.
# Usage: fs_matrix.sh CSVDB [FILE_SYSTEM...]   (ext4 xfs btrfs tmpfs overlayfs bindfs, all if
# none; or glusterfs, moosefs or cephfs, a test bed's volume)
# Exit status: 0 if every file system that could be mounted passed, 1 if a case failed on one,
# 77 if none could be mounted. A file system that cannot be mounted here is named as skipped,
# and so is a case whose setup cannot be made on it. On CephFS the cases run on client c1 of the
# test bed in the folder CSVDB_CEPHFS_BED (tests/cephfs/bed.sh, left as it is) when that is
# set, else of one built for the run.
set -u
if [ $# -lt 1 ]; then
  echo "Usage: $0 CSVDB [FILE_SYSTEM...]" >&2
  exit 2
fi
binary=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
project=$(realpath "$here/..")

# Images, overlay layers and the bindfs source live on the disk (/var/tmp, which unlike /tmp is
# hardly ever tmpfs), not in the caller's TMPDIR, which may itself be one of the mounts below.
scratch=$(TMPDIR=/var/tmp mktemp -d -t fs_matrix.XXXXXX)
file_systems=(ext4 xfs btrfs tmpfs overlayfs bindfs)
[ $# -gt 1 ] && file_systems=("${@:2}")
runner=""  # process group of the cases running now
bed=""     # the test bed's folder, once made
bed_sh=""  # and its script
ceph_bed=""  # the CephFS test bed's folder, once made for this run
wrap=()    # what the cases run through: on a test bed, its client machine
case_seconds=30  # the bound on each case's commands, which only turns a hang into a failure

# Mounts and loop devices are found again here rather than recorded when made, so that an
# interruption between making one and recording it cannot leave it behind.
# shellcheck disable=SC2317  # run by the trap below
cleanup() {
  if [ -n "$runner" ]; then
    # Ends xargs first, so that it starts no more cases on a mount about to go.
    kill -TERM -- "-$runner" 2>/dev/null
    wait "$runner" 2>/dev/null
  fi
  [ -n "$bed" ] && bash "$bed_sh" down "$bed"
  [ -n "$ceph_bed" ] && bash "$here/cephfs/bed.sh" down "$ceph_bed"
  local i dir proc image device
  for ((i = ${#file_systems[@]} - 1; i >= 0; i--)); do
    dir="$scratch/${file_systems[i]}"
    mountpoint -q "$dir" 2>/dev/null || continue
    umount "$dir" 2>/dev/null && continue
    # Busy after an interruption: timeout puts each case's commands in a process group of their
    # own, out of reach of the kill above; they all work in the mount, for up to 30 seconds.
    for proc in /proc/[0-9]*; do
      case $(readlink "$proc/cwd" 2>/dev/null) in
        "$dir" | "$dir"/*) kill -KILL "${proc#/proc/}" 2>/dev/null ;;
      esac
    done
    for _ in 1 2 3 4 5; do
      umount "$dir" 2>/dev/null && break
      sleep 0.2
    done
    mountpoint -q "$dir" && umount -l "$dir"
  done
  for image in "$scratch"/*.img; do
    [ -e "$image" ] || continue
    losetup -j "$image" | while IFS=: read -r device _; do losetup -d "$device"; done
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

cases=()
for case_file in "$here"/cases/*.case; do
  name=${case_file##*/}
  # As in tests/CMakeLists.txt: the public schema scripts are not part of the project.
  if [[ $name == realworld_* ]] && [ ! -d "$project/../shared/realworld" ]; then
    echo "SKIP case $name: no folder ../shared/realworld beside the project"
    continue
  fi
  cases+=("$case_file")
done

# Each case's output and status go to the scratch folder, off the file system under test, so a
# full or broken mount cannot lose the report.
run_cases() {
  local fs=$1 dir=$2 out="$scratch/out.$1" case_file name ran=("${cases[@]}")
  mkdir "$out"
  printf '%s\0' "${ran[@]}" >"$scratch/cases.$fs"
  # Job control gives the cases a process group of their own, which cleanup can end at once;
  # xargs must lead it, so it reads the list from a file rather than a pipe.
  set -m
  # shellcheck disable=SC2016  # expanded by the inner bash
  TMPDIR=$dir CASE_SECONDS=$case_seconds "${wrap[@]}" \
    xargs -0 -n 1 -P "$(nproc)" -a "$scratch/cases.$fs" bash -c '
    name=${4##*/}
    bash "$1/run_case.sh" "$2" "$4" >"$3/$name.log" 2>&1
    echo "$?" >"$3/$name.status"
  ' fs_matrix "$here" "$binary" "$out" &
  runner=$!
  set +m
  wait "$runner"
  runner=""

  local status reason failing=()
  for case_file in "${ran[@]}"; do
    name=${case_file##*/}
    # A case that left no status did not finish, and counts as failed rather than passed.
    status=$(cat "$out/$name.status" 2>/dev/null)
    if [ "$status" = 77 ]; then
      # The last line of a skipped case says what its setup lacks.
      reason=$(tail -n 1 "$out/$name.log")
      echo "SKIP $fs: $name, whose setup cannot be made here: ${reason#skipped: }"
    elif [ "$status" != 0 ]; then
      failing+=("$name")
    fi
  done
  [ ${#failing[@]} -eq 0 ] && return 0
  echo "$fs: cases failed: ${failing[*]}"
  for name in "${failing[@]}"; do
    echo "---- $fs: $name failed, status $(cat "$out/$name.status" 2>/dev/null || echo "missing")"
    cat "$out/$name.log" 2>/dev/null
  done
  return 1
}

skip() {
  echo "SKIP $1: $2"
}

# Runs a command, and on failure makes its first line of complaint the reason for a skip.
try() {
  local fs=$1 what=$2 error status
  shift 2
  error=$("$@" 2>&1 >/dev/null)
  status=$?
  [ "$status" = 0 ] && return 0
  skip "$fs" "$what failed: $(printf '%s\n' "${error:-status $status}" | head -n 1)"
  return 1
}

# Mounts with the remaining arguments on a new folder named after the file system, and sets dir
# to it.
mount_on() {
  local fs=$1
  shift
  dir="$scratch/$fs"
  mkdir "$dir"
  try "$fs" "$1" "$@" "$dir"
}

# A sparse image: xfs refuses less than 300 MB and btrfs less than 114 MB, and only the blocks
# the cases write take room on disk. All the cases at once use 25 MB at their peak (one, of
# huge words, nearly all of it), so no case depends on what runs beside it. A case that must
# catch csvdb in the middle of a statement stops it there (strace), rather than making the
# statement long with a large table.
mount_image() {
  local fs=$1 image="$scratch/$1.img" device
  if ! command -v "mkfs.$fs" >/dev/null; then
    skip "$fs" "no mkfs.$fs"
    return 1
  fi
  try "$fs" "truncate" truncate -s 512M "$image" || return 1
  try "$fs" "mkfs.$fs" "mkfs.$fs" -q "$image" </dev/null || return 1
  if ! device=$(losetup -f --show "$image" 2>&1); then
    skip "$fs" "no loop device: $device"
    return 1
  fi
  mount_on "$fs" mount -t "$fs" "$device"
}

# The layers sit on the disk, whose xattrs and d_type overlayfs needs for upperdir and workdir
# (an overlayfs root, as in a container, refuses them); the merged folder is where the cases run.
mount_overlay() {
  local layers="$scratch/overlay-layers"
  mkdir -p "$layers/lower" "$layers/upper" "$layers/work"
  mount_on overlayfs mount -t overlay overlay \
    -o "lowerdir=$layers/lower,upperdir=$layers/upper,workdir=$layers/work"
}

# FUSE through bindfs, mirroring a folder on the root file system. Without --no-allow-other
# bindfs asks for allow_other, which others than root may use only with user_allow_other in
# /etc/fuse.conf; the cases run as the same user anyway.
mount_bindfs() {
  if ! command -v bindfs >/dev/null; then
    skip bindfs "no bindfs"
    return 1
  fi
  if [ ! -c /dev/fuse ]; then
    skip bindfs "no /dev/fuse"
    return 1
  fi
  mkdir "$scratch/bindfs-source"
  mount_on bindfs bindfs --no-allow-other "$scratch/bindfs-source"
}

# GlusterFS or MooseFS: the volume of a test bed of several servers and clients
# (glusterfs/bed.sh, moosefs/bed.sh), the cases run on client c1; the bed that
# CSVDB_GLUSTERFS_BED (CSVDB_MOOSEFS_BED) names where set, which the caller brought up and tears
# down.
mount_bed() {
  local fs=$1 said shared
  bed_sh="$here/$fs/bed.sh"
  # Every call there is a round trip to the servers: 1,800 statements take half a minute alone.
  case_seconds=300
  shared="CSVDB_${fs^^}_BED"
  if [ -n "${!shared:-}" ]; then
    dir="${!shared}/mnt"
    wrap=(bash "$bed_sh" on c1 "${!shared}")
    return 0
  fi
  bed="$scratch/$fs-bed"
  mkdir "$bed"
  said=$(bash "$bed_sh" up "$bed" 2>&1)
  case $? in
    0) ;;
    77)
      skip "$fs" "${said#skipped: }"
      if [ "${CSVDB_REQUIRE_BEDS:-}" = 1 ]; then
        echo "$fs: CSVDB_REQUIRE_BEDS=1: the bed must be built" && failed=1
      fi
      return 1
      ;;
    *) echo "$fs: the test bed failed: $said" && failed=1 && return 1 ;;
  esac
  dir="$bed/mnt"
  wrap=(bash "$bed_sh" on c1 "$bed")
}

# CephFS: the file system of a test bed of a monitor, a manager, three OSDs, a metadata server
# and two clients (cephfs/bed.sh), the cases run on one client in a folder of their own, so that
# what other tests make on a bed they share stays apart.
mount_cephfs() {
  local bed_folder=${CSVDB_CEPHFS_BED:-} said
  if [ -z "$bed_folder" ]; then
    ceph_bed="$scratch/cephfs-bed"
    bed_folder=$ceph_bed
    mkdir "$bed_folder"
    said=$(bash "$here/cephfs/bed.sh" up "$bed_folder" 2>&1)
    case $? in
      0) ;;
      77)
        skip cephfs "${said#skipped: }"
        if [ "${CSVDB_REQUIRE_BEDS:-}" = 1 ]; then
          echo "cephfs: CSVDB_REQUIRE_BEDS=1: the bed must be built" && failed=1
        fi
        return 1
        ;;
      *) echo "cephfs: the test bed failed: $said" && failed=1 && return 1 ;;
    esac
  fi
  wrap=(bash "$here/cephfs/bed.sh" on c1 "$bed_folder")
  dir=$("${wrap[@]}" mktemp -d -p "$bed_folder/mnt" cases.XXXXXX) || {
    echo "cephfs: no folder for the cases on the test bed" && failed=1 && return 1
  }
  # As on GlusterFS, every call is a round trip to the servers.
  case_seconds=300
}

mounted=0
failed=0
for fs in "${file_systems[@]}"; do
  # bindfs needs no root when fusermount3 is setuid; the others do.
  if [ "$fs" != bindfs ] && [ "$(id -u)" != 0 ]; then
    skip "$fs" "not root"
    continue
  fi
  case $fs in
    ext4 | xfs | btrfs) mount_image "$fs" ;;
    tmpfs) mount_on tmpfs mount -t tmpfs -o size=512M tmpfs ;;
    overlayfs) mount_overlay ;;
    bindfs) mount_bindfs ;;
    glusterfs | moosefs) mount_bed "$fs" ;;
    cephfs) mount_cephfs ;;
    *) echo "$0: no such file system in the matrix: $fs" >&2 && exit 2 ;;
  esac || continue
  mounted=$((mounted + 1))
  run_cases "$fs" "$dir" || failed=1
  # One bed at a time, so that the next file system's bed is not built beside it.
  if [ -n "$bed" ]; then
    bash "$bed_sh" down "$bed"
    bed=""
    wrap=()
  fi
done

[ "$failed" = 0 ] || exit 1
[ "$mounted" -gt 0 ] || exit 77
exit 0

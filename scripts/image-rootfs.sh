#!/usr/bin/env bash
# Lays out a root file system for an image built FROM scratch: each PROGRAM
# at /app/<name>, the shared libraries it loads and the dynamic loader at
# their own paths (symbolic links kept as links), and an empty /tmp. Run in the
# Dockerfile's build stage; the loader, run under chroot in the new root,
# checks that every library is found there.
#
#   scripts/image-rootfs.sh ROOT PROGRAM...
set -euo pipefail
root=$1
shift
mkdir -p "$root/app" "$root/tmp"
chmod 1777 "$root/tmp"

# /lib and /lib64 are links into /usr on Debian: the loader is found through
# them, so the root has them too.
for dir in /lib /lib64; do
  if [ -L "$dir" ] && [ ! -e "$root$dir" ]; then cp -P "$dir" "$root$dir"; fi
done

# Copies PATH to the same place under the root; a symbolic link is copied as
# a link and then what it points to, until a file.
copy_path() {
  local path=$1 dir name target
  while :; do
    dir=$(cd "$(dirname "$path")" && pwd -P)
    name=$(basename "$path")
    mkdir -p "$root$dir"
    if [ -L "$dir/$name" ]; then
      target=$(readlink "$dir/$name")
      [ -L "$root$dir/$name" ] || ln -s "$target" "$root$dir/$name"
      case $target in
        /*) path=$target ;;
        *) path=$dir/$target ;;
      esac
    else
      [ -e "$root$dir/$name" ] || cp -p "$dir/$name" "$root$dir/$name"
      return
    fi
  done
}

for program in "$@"; do
  install -m 0755 "$program" "$root/app/$(basename "$program")"
  # "name => /path (address)" for libraries, "/path (address)" for the loader.
  ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' |
    while read -r lib; do copy_path "$lib"; done
done

for program in "$@"; do
  interpreter=$(ldd "$program" | awk '$1 ~ /^\// { print $1; exit }')
  listed=$(chroot "$root" "$interpreter" --list "/app/$(basename "$program")")
  if grep -q 'not found' <<<"$listed"; then
    echo "$program: libraries missing from $root:" >&2
    grep 'not found' <<<"$listed" >&2
    exit 1
  fi
done

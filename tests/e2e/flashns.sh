# Sourced first by a script that runs the program on a board of its own (set
# src, the source tree, before): the script goes on in a mount namespace of
# its own, in which its board's flash partition is mounted, so the program
# meets the partition's size as on the box while the script reads and writes
# mnt/mtd, and no mount outlives the script, however it ends.
#
#   flash_mount DIR    mounts the flash partition on DIR/mnt/mtd, with what
#                      the folder holds (before or after simboard init)
#   flash_release DIR  unmounts it; with ORV_KEEP set its contents stay in
#                      the folder, for a look after the test
if [ "${ORV_FLASH_NS:-}" != "$$" ]; then
  flash_ns=(unshare -m --propagation private)
  [ "$(id -u)" -eq 0 ] || flash_ns=(unshare -r -m --propagation private)
  exec env ORV_FLASH_NS="$$" "${flash_ns[@]}" -- bash "$0" "$@"
fi

flash_mount() { "$src/tools/simboard" flash "$1"; }

flash_release() {
  local mtd="$1/mnt/mtd" kept
  mountpoint -q "$mtd" || return 0
  if [ -n "${ORV_KEEP:-}" ]; then
    kept="$(mktemp -d "$1/flash-XXXXXX")"
    cp -a "$mtd/." "$kept/"
    umount -l "$mtd"
    cp -a "$kept/." "$mtd/"
    rm -rf "$kept"
  else
    umount -l "$mtd"
  fi
}

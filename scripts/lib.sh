# Shared helpers for the project's scripts (sourced, not run).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# VELMORA_JOBS caps the parallel jobs on a shared machine; all cores otherwise.
JOBS="${VELMORA_JOBS:-$(nproc 2>/dev/null || echo 2)}"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages that are not installed yet. One dpkg query
# answers for all of them, so a run on a machine that has everything calls
# neither apt-get nor sudo.
apt_install() {
  local installed missing=() p
  installed="$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "$@" 2>/dev/null \
    | awk '$2 == "ii" { print $1 }' || true)"
  for p in "$@"; do
    grep -qxF "$p" <<<"$installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  if [ -z "${VELMORA_APT_UPDATED:-}" ]; then
    as_root apt-get update -q
    export VELMORA_APT_UPDATED=1
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Sets the array named $1 to the CMake argument that builds the public key
# files of $VELMORA_PUBLISHER_KEYS (;-separated, relative to the current
# folder) into the programs, or to nothing when it is unset. An empty value
# clears the keys of an existing build folder.
publisher_keys_args() {
  local -n out="$1"
  out=()
  [ -n "${VELMORA_PUBLISHER_KEYS+set}" ] || return 0
  local file list=() IFS=';'
  for file in $VELMORA_PUBLISHER_KEYS; do
    [ -n "$file" ] || continue
    [ -f "$file" ] || { echo "publisher key file '$file' does not exist" >&2; exit 1; }
    list+=("$(cd "$(dirname "$file")" && pwd)/$(basename "$file")")
  done
  out=("-DVELMORA_PUBLISHER_KEYS=${list[*]}")
}

# The key ids of the public key files (;-separated) that the build folder
# $1 was configured with, as `velmora-patch --version` gives them:
# "publisher keys: none" or "publisher keys: ID, ID". A key id is the first
# 8 bytes of SHA-512 of the 32-byte public key, in hex.
publisher_keys_line() {
  local list file hex ids=""
  list="$(sed -n 's/^VELMORA_PUBLISHER_KEYS:[A-Z]*=//p' "$1/CMakeCache.txt" 2>/dev/null || true)"
  local IFS=';'
  for file in $list; do
    [ -n "$file" ] || continue
    case "$file" in /*) ;; *) file="$ROOT/$file" ;; esac
    hex="$(awk '$1 == "velmora-ed25519-public" { print tolower($2); exit }' "$file")"
    hex="$(printf "$(sed 's/../\\x&/g' <<<"$hex")" | sha512sum | cut -c1-16)"
    ids="${ids:+$ids, }$hex"
  done
  echo "publisher keys: ${ids:-none}"
}

# The 64-digit public keys (lower case) of the build folder $1's key files,
# one a line.
publisher_keys_hex() {
  local list file
  list="$(sed -n 's/^VELMORA_PUBLISHER_KEYS:[A-Z]*=//p' "$1/CMakeCache.txt" 2>/dev/null || true)"
  local IFS=';'
  for file in $list; do
    [ -n "$file" ] || continue
    case "$file" in /*) ;; *) file="$ROOT/$file" ;; esac
    awk '$1 == "velmora-ed25519-public" { print tolower($2); exit }' "$file"
  done
}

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

# Sets the array named $1 to the CMake argument that builds exactly the
# public key files of $VELMORA_PUBLISHER_KEYS (;-separated, relative to the
# current folder) into the programs: none when it is unset or empty, so
# that a build folder configured with keys before loses them.
publisher_keys_args() {
  local -n out="$1"
  local file list=() IFS=';'
  for file in ${VELMORA_PUBLISHER_KEYS-}; do
    [ -n "$file" ] || continue
    [ -f "$file" ] || { echo "publisher key file '$file' does not exist" >&2; exit 1; }
    list+=("$(cd "$(dirname "$file")" && pwd)/$(basename "$file")")
  done
  out=("-DVELMORA_PUBLISHER_KEYS=${list[*]}")
}

# What the build (cmake/VelmoraPublisherKeys.cmake) built into the programs
# of the build folder $1, as it wrote it down; the key files are never read
# here.
publisher_keys_file() {
  local file="$1/keys/velmora_publisher_keys.txt"
  [ -f "$file" ] || { echo "$1 has no record of its publisher keys ($file)" >&2; exit 1; }
  echo "$file"
}

# The key ids of the build folder $1's programs as `velmora-patch --version`
# gives them: "publisher keys: none" or "publisher keys: ID, ID".
publisher_keys_line() {
  local file
  file="$(publisher_keys_file "$1")"
  head -n 1 "$file"
}

# The 64-digit public keys (lower case) built into the build folder $1's
# programs, one a line.
publisher_keys_hex() {
  local file
  file="$(publisher_keys_file "$1")"
  tail -n +2 "$file" | awk '{ print $2 }'
}

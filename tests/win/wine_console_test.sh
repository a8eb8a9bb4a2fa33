#!/usr/bin/env bash
# velmora-patch.exe in a real Wine console, drawn by tmux: the Chinese texts
# on standard error and standard output must reach the screen whole, and a
# pipe must still get the UTF-8 bytes.
#   wine_console_test.sh VELMORA_PATCH_EXE
# Runs in the Wine prefix of the environment (scripts/test-windows).
set -euo pipefail

exe="$1"
command -v tmux >/dev/null || { echo "tmux is missing (scripts/setup-windows installs it)"; exit 1; }
command -v wine >/dev/null || { echo "wine is missing"; exit 1; }

work="$(mktemp -d)"
socket="velmora-console-$$"
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A game at 1.2.5 without packages, and a folder without a version.
mkdir -p "$work/game/var/kiv" "$work/empty"
printf '[Setting]\r\nVersion=1.2.5\r\n' >"$work/game/var/kiv/update.ini"
win_exe="$(winepath -w "$exe" 2>/dev/null)"
win_game="$(winepath -w "$work/game" 2>/dev/null)"
win_empty="$(winepath -w "$work/empty" 2>/dev/null)"

# Both commands in one console, then a line that says they have ended.
script="$work/run.sh"
cat >"$script" <<SCRIPT
wine cmd /v:on /c "$win_exe update $win_game & echo status !errorlevel! & $win_exe version $win_empty & echo status !errorlevel!"
echo console-done
sleep 120
SCRIPT
tmux -L "$socket" -f /dev/null new-session -d -x 200 -y 40 "env LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 bash '$script'"
screen=""
for _ in $(seq 1 600); do
  screen="$(tmux -L "$socket" capture-pane -p -J 2>/dev/null || true)"
  grep -q '^console-done' <<<"$screen" && break
  sleep 0.1
done
grep -q '^console-done' <<<"$screen" || { echo "the console did not finish in 60 s:"; echo "$screen"; exit 1; }

failed=0
expect_line() {
  if ! grep -qxF "$1" <<<"$(sed 's/[[:space:]]*$//' <<<"$screen")"; then
    echo "missing on the console: $1"
    failed=1
  fi
}
expect_line "没有发现patch1.2.6.vlmr"
expect_line "1.2.5"
expect_line "status 3"
expect_line "你所选择的目录没找到版本信息，请确定在该目录的update.ini文件中有正确的版本信息！"
expect_line "status 1"
if grep -q $'\xef\xbf\xbd' <<<"$screen"; then
  echo "the console shows replacement characters"
  failed=1
fi

# A pipe gets the bytes as they are.
piped="$(wine "$exe" update "$win_game" 2>&1 >/dev/null | tr -d '\r' || true)"
if [ "$piped" != "没有发现patch1.2.6.vlmr" ]; then
  echo "standard error through a pipe: '$piped'"
  failed=1
fi

if [ "$failed" -ne 0 ]; then
  echo "the console read:"
  echo "$screen"
  exit 1
fi
echo "the console shows the Chinese texts whole"

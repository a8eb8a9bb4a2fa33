#!/usr/bin/env bash
# velmora-patch.exe in a real Wine console, drawn by tmux: the Chinese texts
# on standard error and standard output must reach the screen whole, and a
# pipe must still get the UTF-8 bytes. Ctrl-C in the middle of an apply
# ends it with status 130 and the notice, and the same command run again
# finishes the package. A format-2 apply killed while it builds or renames
# its files leaves the old or the whole new version, and the next apply
# finishes it.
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
tmux -L "$socket" kill-server 2>/dev/null || true

# A package that patches data.bin byte by byte, a seek before each byte, so
# that the apply is still in that section when Ctrl-C comes: a small file
# first (its arrival says the sections are being written), the settings last.
slow="$work/slow"
mkdir -p "$slow/var/kiv"
printf '[Setting]\r\nVersion=1.2.5\r\n' >"$slow/var/kiv/update.ini"
perl -e 'print "o" x 1200000' >"$slow/data.bin"
perl -e 'my $n = 600000; print "n" . "on" x ($n - 1) . "o"' >"$work/expected.bin"
perl -e '
  my $n = 600000;
  my $chunks = pack("l<V", 0, 1) . "n" . (pack("l<V", 1, 1) . "n") x ($n - 1);
  my $settings = "[Setting]\r\nVersion=1.2.6\r\n";
  sub section {
    my ($tag, $final, $name, $data) = @_;
    pack("VVV", $tag, $final, length($name) + 1) . $name . "\0" . pack("V", length $data) . $data;
  }
  print section(0x41444446, 0, "first.dat", "first")
    . section(0x4D4F4449, 2 * $n, "data.bin", $chunks)
    . section(0x4D4F4449, length $settings, "var/kiv/update.ini",
              pack("l<V", 0, length $settings) . $settings)
    . pack("V", 0);' >"$work/body"
{
  perl -e 'print pack("VVV", 0x564C425A, (1 << 24) | (2 << 16) | 6, -s $ARGV[0])' "$work/body"
  bzip2 -c "$work/body"
} >"$slow/var/kiv/patch1.2.6.vlmr"
win_slow="$(winepath -w "$slow" 2>/dev/null)"
apply=("$win_exe" apply "$win_slow\var\kiv\patch1.2.6.vlmr" "$win_slow" --threads 1)

command_line="$(printf '%q ' wine "${apply[@]}")"
cat >"$script" <<SCRIPT
$command_line
echo "status \$?"
echo console-done
sleep 120
SCRIPT
tmux -L "$socket" -f /dev/null new-session -d -x 200 -y 40 "env LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 bash '$script'"
for _ in $(seq 1 600); do
  [ -e "$slow/first.dat" ] && break
  sleep 0.05
done
[ -e "$slow/first.dat" ] || { echo "the apply did not start writing in 30 s"; exit 1; }
tmux -L "$socket" send-keys C-c
for _ in $(seq 1 600); do
  screen="$(tmux -L "$socket" capture-pane -p -J 2>/dev/null || true)"
  grep -q '^console-done' <<<"$screen" && break
  sleep 0.1
done
# The player's words first, whole in the console, then the tool's line.
expect_line "更新被中断，补丁可能只装了一部分。再运行一次同样的命令就能完成更新。"
expect_line "velmora-patch: interrupted; the package may be applied only in part: running the same command again finishes it"
expect_line "status 130"
if [ "$(tr -d '\r' <"$slow/var/kiv/update.ini")" != "$(printf '[Setting]\nVersion=1.2.5')" ]; then
  echo "the settings file changed in an apply that was cut off"
  failed=1
fi
if cmp -s "$slow/data.bin" "$work/expected.bin"; then
  echo "the apply finished before Ctrl-C came"
  failed=1
fi
wine "${apply[@]}" >/dev/null 2>&1 || { echo "the second apply failed"; failed=1; }
cmp -s "$slow/data.bin" "$work/expected.bin" || { echo "the second apply did not finish data.bin"; failed=1; }
if [ "$failed" -ne 0 ]; then
  echo "the console read:"
  echo "$screen"
  exit 1
fi
echo "Ctrl-C ends the apply with its notice, and the next apply finishes it"

# Format 2: a package of many new files and a changed one, killed (SIGKILL
# of the Wine process, nothing to clean up) once its temporary files appear
# or its renames began, at several moments.
two="$work/two"
mkdir -p "$two/old/var/kiv" "$two/old/data" "$two/new/var/kiv" "$two/new/data/many"
printf '[Setting]\r\nVersion=1.2.5\r\n' >"$two/old/var/kiv/update.ini"
printf '[Setting]\r\nVersion=1.2.6\r\n' >"$two/new/var/kiv/update.ini"
perl -e 'print "old " x 50000' >"$two/old/data/a.bin"
perl -e 'print "new " x 50000' >"$two/new/data/a.bin"
for i in $(seq 1 1500); do printf 'file %d\n' "$i" >"$two/new/data/many/f$i.dat"; done
wine "$exe" diff "$(winepath -w "$two/old")" "$(winepath -w "$two/new")" \
  "$(winepath -w "$two/patch1.2.6.vlmr")" --version 1.2.6 --delta >/dev/null 2>&1 \
  || { echo "diff --delta failed"; exit 1; }
two_apply=("$exe" apply "$(winepath -w "$two/patch1.2.6.vlmr")" "$(winepath -w "$two/game")")
cut_off=0
for wait_for in "data/many/f1.dat.vlmr-new" "data/many/f700.dat.vlmr-new" "data/many/f1.dat" \
  "data/many/f1500.dat"; do
  rm -rf "$two/game"
  cp -r "$two/old" "$two/game"
  wine "${two_apply[@]}" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 2000); do
    [ -e "$two/game/$wait_for" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.005
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  settings="$(tr -d '\r' <"$two/game/var/kiv/update.ini")"
  if [ "$settings" = "$(printf '[Setting]\nVersion=1.2.6')" ]; then
    diff -r "$two/game" "$two/new" >/dev/null || { echo "killed at $wait_for: the new version over old files"; failed=1; }
  elif [ "$settings" = "$(printf '[Setting]\nVersion=1.2.5')" ]; then
    cut_off=$((cut_off + 1))
  else
    echo "killed at $wait_for: the settings file is neither old nor new"
    failed=1
  fi
  wine "${two_apply[@]}" >/dev/null 2>&1 || { echo "killed at $wait_for: the next apply failed"; failed=1; }
  diff -r "$two/game" "$two/new" >/dev/null || { echo "killed at $wait_for: the next apply did not finish"; failed=1; }
done
[ "$cut_off" -gt 0 ] || { echo "every format-2 apply finished before it was killed"; failed=1; }
[ "$failed" -eq 0 ] || exit 1
echo "a format-2 apply killed anywhere is finished by the next ($cut_off of 4 cut off)"

#!/usr/bin/env bash
# The program `varno` with its window on a virtual display (Xvfb), under a
# session bus of its own, in the caller's network namespace:
#   program_window.sh close|tray VARNO UI_DIR X_WINDOW_CONTROL OUT_DIR
# Starts varno with a watch link and waits until the page took the link's
# context and started watching. "close" then takes a screenshot
# (OUT_DIR/program_window.png), opens the page's "Get OBS Studio" link from
# the keyboard (it must reach the recording xdg-open on PATH), hands a second
# watch link over from a second start, and closes the window as a window
# manager does. "tray" chooses the tray's exit item over the session bus as a
# tray host does. Either way the page must take { "exitClient": true } and
# the program must exit with 0. Prints what it saw and "PASSED"; exits
# non-zero on failure.
set -uo pipefail

fail() {
  echo "FAILED: $*"
  echo "--- varno log (last 40 lines)"; tail -n 40 "$work/app/logs/varno.log" 2>/dev/null
  echo "--- varno output"; tail -n 20 "$work/app/stdout" 2>/dev/null
  echo "--- opened"; cat "$work/opened.txt" 2>/dev/null
  echo "--- second start"; cat "$work/second.out" 2>/dev/null
  echo "--- Xvfb"; cat "$work/xvfb.err" 2>/dev/null
  exit 1
}
wait_for() {  # seconds, command...
  local deadline=$(( $(date +%s) + $1 )); shift
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
logged() { grep -qF -- "$1" "$work/app/logs/varno.log" 2>/dev/null; }
ended() { ! kill -0 "$1" 2>/dev/null; }

# The tray's exit item, chosen over the session bus: find the program's menu
# object, read its layout for the item labelled "E_xit", send it "clicked".
choose_tray_exit() {
  local hex path owner="" name layout item
  hex=$(printf '%s' xawtmo0995NP634Q7H | od -An -tx1 | tr -d ' \n')
  path=/org/ayatana/NotificationItem/varno_$hex/Menu
  for name in $(gdbus call --session --dest org.freedesktop.DBus --object-path / \
                  --method org.freedesktop.DBus.ListNames | grep -o "':[0-9.]*'" | tr -d "'"); do
    if gdbus introspect --session --dest "$name" --object-path "$path" 2>/dev/null |
         grep -q com.canonical.dbusmenu; then
      owner=$name
    fi
  done
  [ -n "$owner" ] || fail "no tray menu on the session bus at $path"
  layout=$(gdbus call --session --dest "$owner" --object-path "$path" \
             --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []')
  item=$(printf '%s' "$layout" | grep -o "(\([0-9]*\), {'label': <'E_xit'>" | grep -o '[0-9]*' | head -1)
  [ -n "$item" ] || fail "no exit item in the tray menu: $layout"
  echo "tray menu: $layout"
  # The program may end on the click before its answer to the call is out;
  # whether it ended properly is checked after this.
  local answer
  answer=$(gdbus call --session --dest "$owner" --object-path "$path" \
             --method com.canonical.dbusmenu.Event -- "$item" clicked '<0>' 0 2>&1) ||
    case $answer in
      *NoReply*) echo "the program ended before answering the menu event" ;;
      *) fail "the menu event failed: $answer" ;;
    esac
}

# The display answers a client (no window titled so: exit 1; a display
# error: exit 2).
display_answers() {
  timeout 10 "$xwc" "no such window" exists
  [ $? = 1 ]
}

headless() { logged "the display cannot be opened"; }
window_or_no_display() { timeout 10 "$xwc" Varno exists || headless; }

inside() {  # on the private session bus, with the display and paths exported
  cd "$work/app" || fail "no program folder"
  # The program falls back to running without its window when the display
  # cannot be opened: start it once the display takes clients.
  wait_for 60 display_answers || fail "the display $DISPLAY takes no clients"
  local try
  for try in 1 2 3; do
    ./varno -kdebug -ui "$ui_dir" -w "varno:$key1&tr=127.0.0.1:3004" >"$work/app/stdout" 2>&1 &
    pid=$!
    trap 'kill -9 $pid 2>/dev/null' EXIT
    # A web view under the sanitizers on a busy machine can take a minute to
    # start; a passing run takes a few seconds.
    wait_for 90 window_or_no_display || fail "no window titled Varno"
    headless || break
    # Seen under the sanitizers with the whole suite beside it, though the
    # display took our own client just before: not what this test is about,
    # so the program starts again (its log of the try is kept).
    echo "the program could not open the display $DISPLAY (try $try); starting it again"
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    mv "$work/app/logs/varno.log" "$work/app/logs/varno.try$try.log"
  done
  headless && fail "the program could not open the display $DISPLAY in three tries"
  wait_for 90 logged "the page took {     \"stream_key\": \"$key1\"" ||
    fail "the page did not take the watch link"
  wait_for 60 logged "connecting to tracker 127.0.0.1:3004" || fail "the page did not start watching"
  echo "window shown; the page took the watch link and started watching"

  if [ "$mode" = close ]; then
    sleep 1
    timeout 60 ffmpeg -v error -y -f x11grab -video_size 1600x1000 -i "$DISPLAY" -frames:v 1 \
      "$out/program_window.png" || fail "no screenshot"
    echo "screenshot: $out/program_window.png"
    # Settings (Alt+S), then its "Get OBS Studio" link (Alt+O).
    timeout 30 "$xwc" Varno keys alt+s || fail "cannot type"
    sleep 0.5
    timeout 30 "$xwc" Varno keys alt+o || fail "cannot type"
    wait_for 60 grep -qx "https://obsproject.com/" "$work/opened.txt" ||
      fail "the link did not reach xdg-open"
    echo "the page opened https://obsproject.com/ with xdg-open"
    # A second start hands its watch link to the running one and ends.
    timeout 60 ./varno -kdebug -ui "$ui_dir" -w "varno:$key2&tr=127.0.0.1:3004" \
      >"$work/second.out" 2>&1
    local second=$?
    [ "$second" = 0 ] || fail "the second start ended with $second"
    wait_for 60 logged "the page took {     \"stream_key\": \"$key2\"" ||
      fail "the handed-over link did not reach the page"
    echo "a second start handed its watch link to the page"
    timeout 30 "$xwc" Varno close || fail "cannot close the window"
  else
    choose_tray_exit
  fi
  wait_for 90 ended "$pid" || fail "the program did not end"
  wait "$pid"
  local code=$?
  [ "$code" = 0 ] || fail "the program ended with $code"
  logged 'the page took { "exitClient": true }' || fail "the page did not take the exit message"
  logged "the session has ended" || fail "the session did not end"
  echo 'the page took { "exitClient": true }; the program exited with 0'
}

if [ "${1:-}" = --inside ]; then
  inside
  exit 0
fi

mode=$1 varno=$2 ui_dir=$3 xwc=$4 out=$5
work=$(mktemp -d /tmp/varno-window-XXXXXX)
key1=$(printf 'ab%.0s' $(seq 32))
key2=$(printf 'cd%.0s' $(seq 32))
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The program in a folder of its own (its data folder), a recording xdg-open.
mkdir -p "$work/app" "$work/bin"
cp "$varno" "$work/app/varno"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s/opened.txt"\n' "$work" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"

exec 3< <(exec Xvfb -displayfd 1 -nolisten tcp -screen 0 1600x1000x24 2>"$work/xvfb.err")
xvfb_pid=$!
read -r -t 30 number <&3 || fail "Xvfb did not start: $(cat "$work/xvfb.err")"
export DISPLAY=":$number" PATH="$work/bin:$PATH" NO_AT_BRIDGE=1 GDK_BACKEND=x11
export XDG_RUNTIME_DIR="$work" ASAN_OPTIONS=detect_leaks=0
# In a sanitized build: see ubsan.supp beside this script.
export UBSAN_OPTIONS="print_stacktrace=1:suppressions=$(cd "$(dirname "$0")" && pwd)/ubsan.supp"
export work varno key1 key2 mode xwc out ui_dir

# The program and the tray host share one private session bus. What runs on
# it writes to a file, not to the caller's pipe: a helper the bus started
# (the accessibility bus) may outlive the session for a while, and the
# caller reads its pipe to the end.
code=0
dbus-run-session -- bash "$0" --inside >"$work/inside.out" 2>&1 || code=$?
cat "$work/inside.out"
[ "$code" = 0 ] || exit 1
echo "PASSED"

#!/usr/bin/env bash
# Try the installation without hardware: alarm_server with a simulated board
# and clock device, or bt_bridge between a chat server and a simulated
# device, all on this machine (loopback TCP and the substitute Bluetooth
# layer). Run ./demo.sh --help for the modes.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD

usage() {
  cat <<'EOF'
Usage: ./demo.sh [alarm|bridge] [options]

  alarm   (default) alarm_server, the simulated board and the clock device in
          one terminal view: the alarm rings within a minute; press any key
          in the board pane to press the button. Ctrl-C ends the demo.
  bridge  bt_bridge between a small chat server and the simulated serial
          device: type in the chat server pane or in the device pane.

Options:
  --auto         no view: run the story end to end and exit 0 only when it
                 was seen on the wire (alarm: the ring with the buzzer on, the
                 button word and the acknowledgement; bridge: a line each way)
  --fast         start alarm_server's clock at second 50 of the minute (with
                 libfaketime) so the buzzer comes on about 10 s after start;
                 the default with --auto
  --real-time    never fake the clock (with --auto: wait up to a minute)
  --no-setup     don't install packages or build; use what is built
  --build-dir D  build directory (default: $BUILD_DIR or build)
  --keep         keep the logs of --auto in the printed directory
  --no-http      alarm view: no page (by default alarm_server also serves its
                 page and HTTP API on a free loopback port, whose address is
                 printed: open it in a browser on this machine)
  --mqtt         alarm view: also a local MQTT broker (mosquitto, free loopback
                 port) and a pane with the state topic live; in it, a sets the
                 alarm two minutes ahead and k acknowledges
  -h, --help     this text

First run installs what is missing (tools/install-deps.sh, needs root or
sudo) and builds; later runs only rebuild what changed.
EOF
}

mode=alarm auto=0 fast='' setup=1 keep=0 mqtt=0 http=1
build=${BUILD_DIR:-build}
while [ $# -gt 0 ]; do
  case $1 in
    alarm|bridge) mode=$1 ;;
    --auto) auto=1 ;;
    --fast) fast=1 ;;
    --real-time) fast=0 ;;
    --no-setup) setup=0 ;;
    --build-dir) build=$2; shift ;;
    --keep) keep=1 ;;
    --mqtt) mqtt=1 ;;
    --no-http) http=0 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
[ -n "$fast" ] || fast=$auto
# Before any installing or building: the view can't run without a terminal.
if [ $auto -eq 0 ] && { [ ! -t 0 ] || [ ! -t 1 ]; }; then
  echo "demo.sh: the view needs a terminal; use --auto to run the story without one" >&2
  exit 2
fi

if [ $setup -eq 1 ]; then
  echo "demo.sh: the Debian packages that building needs (installs what is missing)"
  tools/install-deps.sh
  echo "demo.sh: configure and build in $build (the first build takes a minute or two)"
  cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build"
fi

py=/usr/bin/python3
[ -x $py ] || py=python3
sim=$root/tools/sim
server=$build/server/alarm_server
bridge=$build/bridge/bt_bridge
btsub=$build/tools/btsub/libbtsub.so
# libfaketime of this machine's own architecture (others may be installed too)
multiarch=$($py -c 'import sysconfig; print(sysconfig.get_config_var("MULTIARCH") or "")')
faketime=/usr/lib/$multiarch/faketime/libfaketime.so.1
[ -e "$faketime" ] || faketime=
address=$(sed -n 's/^BT_DEVICE_ADDRESS:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
address=${address:-00:11:22:33:44:55}
address=${address^^}
for f in "$server" "$btsub"; do
  [ -e "$f" ] || { echo "demo.sh: $f is not built (run without --no-setup)" >&2; exit 1; }
done
if [ "$mode" = bridge ] && [ ! -e "$bridge" ]; then
  echo "demo.sh: $bridge is not built (run without --no-setup)" >&2
  exit 1
fi
server=$(realpath "$server") bridge=$(realpath -m "$bridge") btsub=$(realpath "$btsub")

# A short private directory: the device socket path must fit a Unix socket
# address (108 bytes).
work=$(mktemp -d /tmp/alarm-demo.XXXXXX)
mkdir "$work/pids" "$work/bt"
export BTSUB_DIR=$work/bt
device_socket=$BTSUB_DIR/$address-1
# The view: a private tmux server; inside a tmux session, a session of that
# server instead, switched to (no tmux inside tmux).
tmux_socket=alarm-demo-$$
session=demo
nested=0
if [ -n "${TMUX:-}" ]; then
  nested=1
  session=alarm-demo-$$
  echo "$session" >"$work/tmux-session"
else
  echo "$tmux_socket" >"$work/tmux-socket"
fi

end_view() {
  if [ $nested -eq 1 ]; then
    tmux has-session -t "=$session" 2>/dev/null || return 0
    tmux switch-client -l 2>/dev/null || true
    tmux kill-session -t "=$session" 2>/dev/null || true
  else
    tmux -L "$tmux_socket" kill-server 2>/dev/null || true
  fi
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  end_view
  local pids=() f
  for f in "$work"/pids/*; do
    [ -e "$f" ] && pids+=("$(cat "$f")")
  done
  if [ ${#pids[@]} -gt 0 ]; then
    kill "${pids[@]}" 2>/dev/null || true
    for _ in $(seq 20); do
      kill -0 "${pids[@]}" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "${pids[@]}" 2>/dev/null || true
  fi
  if [ $keep -eq 1 ]; then
    echo "logs kept in $work"
  else
    rm -rf "$work"
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

port=$($py "$sim/demo_auto.py" port)

# alarm_server and bt_bridge reach the simulated devices through the
# substitute Bluetooth layer; --fast also starts the server's clock at
# second 50 of the present minute.
preload=$btsub
faketime_env=()
if [ "$mode" = alarm ] && [ "$fast" = 1 ]; then
  if [ -n "$faketime" ]; then
    preload=$btsub:$faketime
    fake_start="$(date +'%Y-%m-%d %H:%M'):50"
    faketime_env=(FAKETIME="@$fake_start" FAKETIME_DONT_FAKE_MONOTONIC=1)
  elif [ $auto -eq 0 ]; then
    echo "demo.sh: libfaketime is missing; the alarm rings on the real clock (up to a minute)"
  fi
fi
mqtt_args=()
if [ $mqtt -eq 1 ]; then
  # shellcheck source=tools/sim/mqtt_demo.sh
  . "$sim/mqtt_demo.sh"  # starts the broker, sets mqtt_args, defines mqtt_pane
fi
http_args=()
if [ "$mode" = alarm ] && [ $auto -eq 0 ] && [ $http -eq 1 ]; then
  http_port=$($py "$sim/demo_auto.py" port)
  http_args=(--http="127.0.0.1:$http_port")
fi
server_cmd=(env BTSUB_DIR="$BTSUB_DIR" LD_PRELOAD="$preload" "${faketime_env[@]}" "$server"
            "${mqtt_args[@]}" "${http_args[@]}" "$port")
bridge_cmd=(env BTSUB_DIR="$BTSUB_DIR" LD_PRELOAD="$btsub" BT_BRIDGE_PASSWORD=ABCDEF "$bridge" 127.0.0.1 "$port" demo)

# --- the terminal view: a private tmux server, one pane per program --------

tm() {
  if [ $nested -eq 1 ]; then
    tmux "$@"
  else
    env -u TMUX tmux -L "$tmux_socket" -f /dev/null "$@"
  fi
}

# Shows the view until the demo ends.
show_view() {
  if [ $nested -eq 0 ]; then
    tm attach -t "=$session" >/dev/null || true
    return
  fi
  tm switch-client -t "=$session" 2>/dev/null ||
    echo "demo.sh: the demo runs in tmux session $session (tmux switch-client -t $session)"
  while tm has-session -t "=$session" 2>/dev/null; do sleep 0.5; done
}

pane_cmd() {  # NAME [pane.sh options] -- COMMAND...
  local name=$1
  shift
  printf '%q ' "$sim/pane.sh" "$work" "$name" "$@"
}

# The view's look, on the demo's session and window only. The status bar
# shows the hint of the pane that has the keyboard (its @hint).
view_options() {
  local w=$session:0
  tm set -t "$session" status-style 'bg=blue,fg=white'
  tm set -t "$session" status-left-length 200
  tm set -t "$session" status-left " $1 | #{@hint} | Ctrl-C: end the demo "
  tm set -t "$session" status-right ''
  tm set -w -t "$w" window-status-format ''
  tm set -w -t "$w" window-status-current-format ''
  tm set -w -t "$w" pane-border-status top
  tm set -w -t "$w" pane-border-format ' #{pane_title} '
  tm set -t "$session" mouse on
  tm set -w -t "$w" remain-on-exit off
}

# title and status-bar hint of a pane
pane_text() {
  tm select-pane -t "$1" -T "$2"
  tm set -p -t "$1" @hint "$3"
}

interactive_alarm() {
  local cols lines wide=0
  read -r lines cols < <(stty size)
  # side by side on a wide or a short terminal, stacked otherwise
  { [ "$cols" -ge 130 ] || [ "$lines" -lt 34 ]; } && wide=1
  local sp bp cp
  sp=$(tm new-session -d -P -F '#{pane_id}' -s "$session" -x "$cols" -y "$((lines - 1))" \
       "$(pane_cmd alarm_server --wait-for "$device_socket" -- "${server_cmd[@]}")")
  if [ $wide -eq 1 ]; then
    bp=$(tm split-window -h -P -F '#{pane_id}' -t "$sp" -p 60 \
         "$(pane_cmd board --wait-for "$device_socket" -- $py "$sim/board_sim.py" "$port")")
  else
    bp=$(tm split-window -v -P -F '#{pane_id}' -t "$sp" -l 23 \
         "$(pane_cmd board --wait-for "$device_socket" -- $py "$sim/board_sim.py" "$port")")
  fi
  cp=$(tm split-window -v -P -F '#{pane_id}' -t "$bp" -l 9 \
       "$(pane_cmd clock -- $py "$sim/clock_sim.py" --path "$device_socket")")
  local server_clock="real time"
  [ -n "${fake_start:-}" ] && server_clock="its clock faked: started at $fake_start"
  pane_text "$sp" "alarm_server log (port $port; $server_clock)" \
    "server log: click the board pane to press the button"
  pane_text "$cp" "clock device (Bluetooth, simulated) - what the server sends, by its clock" \
    "clock pane, d: drop its link"
  pane_text "$bp" "board (simulated; real time) - any key here: press the button" \
    "board pane, any key: press the button"
  tm select-pane -t "$bp"  # keys go to the board
  view_options "alarm demo"
  if [ $mqtt -eq 1 ]; then mqtt_pane "$sp" "$bp"; fi
  if [ ${#http_args[@]} -gt 0 ]; then
    echo "demo.sh: the alarm's page: http://127.0.0.1:$http_port/"
    tm set -t "$session" status-right "page: http://127.0.0.1:$http_port/ "
  fi
  show_view
}

interactive_bridge() {
  local cols lines
  read -r lines cols < <(stty size)
  local cp bp dp
  cp=$(tm new-session -d -P -F '#{pane_id}' -s "$session" -x "$cols" -y "$((lines - 1))" \
       "$(pane_cmd chat_server -- $py "$sim/chat_server.py" "$port" --password ABCDEF \
           --ready-file "$work/chat.ready")")
  bp=$(tm split-window -v -P -F '#{pane_id}' -t "$cp" -p 66 \
       "$(pane_cmd bt_bridge --wait-for "$work/chat.ready" --wait-for "$device_socket" \
           --restart -- "${bridge_cmd[@]}")")
  dp=$(tm split-window -v -P -F '#{pane_id}' -t "$bp" -p 50 \
       "$(pane_cmd device -- $py "$sim/device_sim.py" --path "$device_socket")")
  pane_text "$cp" "chat server on port $port - type a line: it goes to the device" \
    "chat server pane: type a line, it goes to the device"
  pane_text "$bp" "bt_bridge (SRV: server to device, ARD: device to server)" \
    "bridge pane: when it has ended, Enter starts it again"
  pane_text "$dp" "serial device (Bluetooth, simulated) - type a line: it goes to the server" \
    "device pane: type a line, it goes to the server; Ctrl-D on an empty line: close the link (the bridge ends)"
  tm select-pane -t "$dp"
  view_options "bridge demo | click a pane (or Ctrl-b and an arrow key)"
  show_view
}

if [ $auto -eq 1 ]; then
  fast_flag=()
  [ "$fast" = 1 ] && fast_flag=(--fast)
  $py "$sim/demo_auto.py" "$mode" --work "$work" --server "$server" --bridge "$bridge" \
      --btsub "$btsub" --faketime "$faketime" "${fast_flag[@]}" --device-socket "$device_socket"
else
  command -v tmux >/dev/null || { echo "demo.sh: tmux is missing (tools/install-deps.sh)" >&2; exit 1; }
  "interactive_$mode"
fi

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
  -h, --help     this text

First run installs what is missing (tools/install-deps.sh, needs root or
sudo) and builds; later runs only rebuild what changed.
EOF
}

mode=alarm auto=0 fast='' setup=1 keep=0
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
    -h|--help) usage; exit 0 ;;
    *) echo "demo.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
[ -n "$fast" ] || fast=$auto

if [ $setup -eq 1 ]; then
  tools/install-deps.sh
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
tmux_socket=alarm-demo-$$
echo "$tmux_socket" >"$work/tmux-socket"

cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  tmux -L "$tmux_socket" kill-server 2>/dev/null || true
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

free_port() {
  $py -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port=$(free_port)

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
    [ $auto -eq 1 ] && echo "alarm_server's clock starts at $fake_start (libfaketime)"
  else
    echo "demo.sh: libfaketime is missing; the alarm rings on the real clock (up to a minute)"
  fi
fi
server_cmd=(env LD_PRELOAD="$preload" "${faketime_env[@]}" "$server" "$port")
bridge_cmd=(env LD_PRELOAD="$btsub" BT_BRIDGE_PASSWORD=ABCDEF "$bridge" 127.0.0.1 "$port" demo)

# Starts a program in the background, its output in $work/NAME.log and
# its input from $work/NAME.in when that exists.
start() {
  local name=$1 input=/dev/null
  shift
  [ -e "$work/$name.in" ] && input=$work/$name.in
  "$@" <"$input" >"$work/$name.log" 2>&1 &
  echo $! >"$work/pids/$name"
}

wait_for_file() {
  for _ in $(seq 100); do
    [ -e "$1" ] && return 0
    sleep 0.05
  done
  echo "demo.sh: $1 did not appear" >&2
  return 1
}

show_logs() {
  local f
  for f in "$work"/*.log; do
    echo "----- $(basename "$f")"
    tail -n 40 "$f"
  done
}

auto_alarm() {
  echo "alarm story: alarm_server on port $port, simulated board and clock device"
  start clock $py "$sim/clock_sim.py" --plain --path "$device_socket"
  wait_for_file "$device_socket"
  start server "${server_cmd[@]}"
  local rc=0
  $py "$sim/board_sim.py" "$port" --plain --verbose --press-on-buzzer --exit-after-ack \
      --timeout 75 --connect-wait 5 >"$work/board.log" 2>&1 || rc=$?
  sleep 1.5  # a few more clock lines after the acknowledgement
  if ! $py "$sim/story.py" alarm "$work" "$rc"; then
    show_logs
    return 1
  fi
}

auto_bridge() {
  echo "bridge story: bt_bridge between the chat server on port $port and the simulated device"
  printf 'LED ON\n' >"$work/chat.in"
  printf 'temp 21\n' >"$work/device.in"
  start chat $py "$sim/chat_server.py" "$port" --password ABCDEF \
      --exit-when-empty --ready-file "$work/chat.ready"
  start device $py "$sim/device_sim.py" --path "$device_socket" \
      --close-on-eof --linger 1.5 --once
  wait_for_file "$work/chat.ready"
  wait_for_file "$device_socket"
  local rc=0
  timeout 20 "${bridge_cmd[@]}" >"$work/bridge.log" 2>&1 || rc=$?
  sleep 0.5
  if ! $py "$sim/story.py" bridge "$work" "$rc"; then
    show_logs
    return 1
  fi
}

# --- the terminal view: a private tmux server, one pane per program --------

tm() { env -u TMUX tmux -L "$tmux_socket" -f /dev/null "$@"; }

pane_cmd() {  # NAME [pane.sh options] -- COMMAND...
  local name=$1
  shift
  printf '%q ' "$sim/pane.sh" "$work" "$name" "$@"
}

view_options() {
  tm set -g status-style 'bg=blue,fg=white'
  tm set -g status-left-length 200
  tm set -g status-left " $1 "
  tm set -g status-right ''
  tm set -g window-status-format ''
  tm set -g window-status-current-format ''
  tm set -g pane-border-status top
  tm set -g pane-border-format ' #{pane_title} '
  tm set -g mouse on
  tm set -g remain-on-exit off
}

interactive_alarm() {
  local cols lines wide=0
  read -r lines cols < <(stty size)
  # side by side on a wide or a short terminal, stacked otherwise
  { [ "$cols" -ge 130 ] || [ "$lines" -lt 34 ]; } && wide=1
  local sp bp cp
  sp=$(tm new-session -d -P -F '#{pane_id}' -s demo -x "$cols" -y "$((lines - 1))" \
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
  tm select-pane -t "$sp" -T "alarm_server log (port $port)"
  tm select-pane -t "$cp" -T "clock device (Bluetooth, simulated)"
  tm select-pane -t "$bp" -T "board (simulated) - any key: press the button"
  tm select-pane -t "$bp"  # keys go to the board
  view_options "alarm demo | board pane, any key: press the button | Ctrl-C: end the demo | clock pane, d: drop its link"
  tm attach -t demo >/dev/null || true
}

interactive_bridge() {
  local cols lines
  read -r lines cols < <(stty size)
  local cp bp dp
  cp=$(tm new-session -d -P -F '#{pane_id}' -s demo -x "$cols" -y "$((lines - 1))" \
       "$(pane_cmd chat_server -- $py "$sim/chat_server.py" "$port" --password ABCDEF \
           --ready-file "$work/chat.ready")")
  bp=$(tm split-window -v -P -F '#{pane_id}' -t "$cp" -p 66 \
       "$(pane_cmd bt_bridge --wait-for "$work/chat.ready" --wait-for "$device_socket" \
           --restart -- "${bridge_cmd[@]}")")
  dp=$(tm split-window -v -P -F '#{pane_id}' -t "$bp" -p 50 \
       "$(pane_cmd device -- $py "$sim/device_sim.py" --path "$device_socket")")
  tm select-pane -t "$cp" -T "chat server on port $port - type a line: it goes to the device"
  tm select-pane -t "$bp" -T "bt_bridge (SRV: server to device, ARD: device to server)"
  tm select-pane -t "$dp" -T "serial device (Bluetooth, simulated) - type a line: it goes to the server"
  tm select-pane -t "$dp"
  view_options "bridge demo | click a pane (or Ctrl-b and an arrow key) and type a line | Ctrl-C: end the demo"
  tm attach -t demo >/dev/null || true
}

if [ $auto -eq 1 ]; then
  "auto_$mode"
else
  if [ ! -t 0 ] || [ ! -t 1 ]; then
    echo "demo.sh: the view needs a terminal; use --auto to run the story without one" >&2
    exit 2
  fi
  command -v tmux >/dev/null || { echo "demo.sh: tmux is missing (tools/install-deps.sh)" >&2; exit 1; }
  "interactive_$mode"
fi

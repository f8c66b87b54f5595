# shellcheck shell=bash disable=SC2154,SC2034  # work, py, sim come from demo.sh; mqtt_args goes to it
# Sourced by demo.sh for --mqtt: starts a local MQTT broker (Debian's
# mosquitto) on a free loopback port with a config of its own in $work, sets
# mqtt_args for alarm_server and defines mqtt_pane for the terminal view.
command -v mosquitto >/dev/null || [ -x /usr/sbin/mosquitto ] ||
  { echo "demo.sh: mosquitto is missing (tools/install-deps.sh)" >&2; exit 1; }
mqtt_port=$($py "$sim/demo_auto.py" port)
mkdir -p "$work/state"
cat >"$work/mosquitto.conf" <<CONF
listener $mqtt_port 127.0.0.1
allow_anonymous true
persistence false
CONF
PATH=$PATH:/usr/sbin mosquitto -c "$work/mosquitto.conf" </dev/null >"$work/broker.log" 2>&1 &
echo $! >"$work/pids/broker"
for _ in $(seq 100); do
  $py -c "import socket,sys; socket.create_connection(('127.0.0.1', $mqtt_port), 1)" 2>/dev/null && break
  sleep 0.1
done
# A real day's alarm far ahead, so that nothing rings before the key sets it.
mqtt_alarm=$(date -d '+12 hours' +%H:%M)
mqtt_args=("--mqtt=127.0.0.1:$mqtt_port" "--state-dir=$work/state" "--alarm=$mqtt_alarm")

mqtt_pane() {  # SERVER_PANE BOARD_PANE: the pane beside the server log; keys go to it
  local mp
  mp=$(tm split-window -v -P -F '#{pane_id}' -t "$1" -l 22 \
       "$(pane_cmd mqtt -- $py "$sim/mqtt_pane.py" --port "$mqtt_port")")
  pane_text "$mp" "MQTT state (broker 127.0.0.1:$mqtt_port) - keys here: a alarm in 2 min, k acknowledge, o off" \
    "MQTT pane, a: alarm two minutes ahead, k: acknowledge, o: off; click the board pane to press the button"
  # The keyboard is here, not in the board pane: each pane says whose keys are whose.
  pane_text "$2" "board (simulated; real time) - click this pane, then any key: press the button" \
    "board pane, any key: press the button; click the MQTT pane for a, k, o"
  tm set -p -t "$1" @hint "server log: click the MQTT pane for a, k, o, the board pane to press the button"
  tm select-pane -t "$mp"
  view_options "alarm demo with MQTT"
}

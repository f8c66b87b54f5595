#!/usr/bin/env bash
# Runs one program of the demo in a tmux pane and ends the whole demo when
# it ends: at once after Ctrl-C or the program's own quit key, after Enter
# when it failed by itself (so its last words stay readable).
# Usage: pane.sh WORKDIR NAME [--wait-for PATH]... [--restart] -- COMMAND...
#   --wait-for PATH  start only once PATH exists (a socket or a ready file)
#   --restart        offer to start the program again when it ends
set -u
work=$1 name=$2
shift 2
waits=() restart=0
while [ $# -gt 0 ]; do
  case $1 in
    --wait-for) waits+=("$2"); shift 2 ;;
    --restart) restart=1; shift ;;
    --) shift; break ;;
    *) echo "pane.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

end_demo() {
  if [ -e "$work/tmux-session" ]; then  # the demo's session of the user's tmux
    tmux switch-client -l 2>/dev/null
    tmux kill-session -t "=$(cat "$work/tmux-session")" 2>/dev/null
  else
    tmux -L "$(cat "$work/tmux-socket")" kill-server 2>/dev/null
  fi
  exit 0
}

# Ctrl-C reaches the program and this shell alike; the shell only notes it
# and goes on to end the demo once the program has gone.
interrupted=0
trap 'interrupted=1' INT
trap end_demo HUP TERM

for w in "${waits[@]}"; do
  until [ -e "$w" ]; do
    [ $interrupted -eq 1 ] && end_demo
    sleep 0.1
  done
done

while :; do
  # In the foreground, so that the program owns the terminal and gets Ctrl-C;
  # the inner shell records its process id and becomes the program.
  bash -c 'echo $$ >"$0"; exec "$@"' "$work/pids/$name" "$@"
  status=$?
  if [ $interrupted -eq 1 ] || [ $status -eq 130 ] || { [ $status -eq 0 ] && [ $restart -eq 0 ]; }; then
    end_demo
  fi
  printf '\n\033[1m%s ended (status %d).\033[0m ' "$name" "$status"
  if [ $restart -eq 1 ]; then
    printf 'Enter: start it again   Ctrl-C: end the demo\n'
  else
    printf 'Enter: end the demo\n'
  fi
  trap end_demo INT  # nothing runs now: Ctrl-C ends the demo at once
  read -r _ || end_demo
  trap 'interrupted=1' INT
  [ $restart -eq 1 ] || end_demo
done

#!/usr/bin/env bash
# A private PipeWire server (pipewire, WirePlumber, pipewire-pulse) for tests and demos,
# headless and with nothing shared with the machine's own audio session: runtime, state,
# configuration and home all live in one temporary directory, and clients find the
# PulseAudio-protocol server through PULSE_SERVER. The same verbs as pulse-server.sh.
#
# Source it and call the functions:
#   source tests/e2e/pipewire-server.sh
#   pipewire_server_start          # exports PULSE_SERVER and friends, sets PULSE_SERVER_DIR
#   ...
#   pipewire_server_kill / pipewire_server_relaunch   # a crash, and the server back
#   pipewire_server_command DIR kill-source-output N  # the few commands tests need
#   pipewire_server_stop           # stops the three daemons by PID, removes the dir
#
# Or run it: `pipewire-server.sh start` prints the export lines (eval them) and leaves the
# server running; `pipewire-server.sh stop DIR` stops the one in DIR.
#
# The server has one null sink, the default, named by PULSE_TEST_SINK (48000 Hz, stereo).
# PIPEWIRE_TEST_SINKS=none starts it with no sink at all; PIPEWIRE_TEST_SINKS=dummy with only
# the dummy sink pipewire-pulse adds when there is no other (module-always-sink).

PULSE_TEST_SINK=${PULSE_TEST_SINK:-talvorin_test_sink}

# Stops one process by PID: TERM, then KILL if it is still there after about a second. A
# zombie answers kill -0, so the state letter decides.
_pipewire_server_kill() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  local i
  for i in $(seq 1 50); do
    _pipewire_server_gone "$pid" && return 0
    sleep 0.02
  done
  kill -KILL "$pid" 2>/dev/null || true
}

_pipewire_server_gone() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 0
  [ -z "$state" ] || [ "$state" = Z ] || [ "$state" = X ]
}

# Private copies of the stock configurations: no realtime module (the daemons would renice
# themselves on a shared machine), no portal (there is no session bus), the pulse server on
# DIR's socket, and module-always-sink only when the dummy sink is wanted.
_pipewire_server_configure() {
  local dir=$1 sinks=$2
  local config="$dir/config"
  mkdir -p "$config/pipewire" "$config/wireplumber/main.lua.d" \
    "$config/wireplumber/bluetooth.lua.d"
  # A module marked ifexists that is not found is skipped: renaming disables it.
  sed -e 's/libpipewire-module-rt$/libpipewire-module-rt-off/' \
    -e 's/libpipewire-module-portal$/libpipewire-module-portal-off/' \
    /usr/share/pipewire/pipewire.conf >"$config/pipewire/pipewire.conf"
  local always='module-always-sink'
  [ "$sinks" = dummy ] && always='module-always-sink-kept'
  # The test sink is loaded with the server, as PulseAudio's --load does: a relaunched server
  # then never answers without it.
  local sink=''
  [ "$sinks" = one ] && sink="{ cmd = \"load-module\" args = \"module-null-sink sink_name=$PULSE_TEST_SINK rate=48000 channels=2\" }"
  sed -e 's/libpipewire-module-rt$/libpipewire-module-rt-off/' \
    -e "s|\"unix:native\"|\"unix:$dir/native\"|" \
    -e "/args = \"$always\"/d" -e 's/module-always-sink-kept/module-always-sink/' \
    -e "s|^pulse.cmd = \\[|pulse.cmd = [\\n    $sink|" \
    /usr/share/pipewire/pipewire-pulse.conf >"$config/pipewire/pipewire-pulse.conf"
  sed -e 's/libpipewire-module-rt$/libpipewire-module-rt-off/' \
    /usr/share/wireplumber/wireplumber.conf >"$config/wireplumber/wireplumber.conf"
  # Without a session bus WirePlumber exits unless device reservation, the portal and logind
  # are all off. The file must sort after 50-* and before 90-enable-all.lua.
  cat >"$config/wireplumber/main.lua.d/60-headless.lua" <<'EOF'
alsa_monitor.properties["alsa.reserve"] = false
default_access.properties["enable-flatpak-portal"] = false
EOF
  echo 'bluez_monitor.properties["with-logind"] = false' \
    >"$config/wireplumber/bluetooth.lua.d/60-headless.lua"
}

# Runs the three daemons of DIR and waits until the pulse server answers with the sinks it
# should have. Used for the first start and to bring a killed server back.
_pipewire_server_launch() {
  local dir=$1
  local sinks
  sinks=$(cat "$dir/sinks")
  local name
  local -a environment=(
    env -u PIPEWIRE_REMOTE -u DISPLAY -u WAYLAND_DISPLAY
    XDG_RUNTIME_DIR="$dir/runtime" PIPEWIRE_RUNTIME_DIR="$dir/runtime"
    XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" HOME="$dir/home"
    PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state"
    PULSE_SERVER="unix:$dir/native" DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-bus"
  )
  for name in pipewire wireplumber pipewire-pulse; do
    "${environment[@]}" "$name" </dev/null >>"$dir/log" 2>&1 &
    echo $! >"$dir/$name.pid"
    if [ "$name" = pipewire ]; then
      local i
      for i in $(seq 1 250); do
        [ -S "$dir/runtime/pipewire-0" ] && break
        sleep 0.02
      done
    fi
  done

  local i
  for i in $(seq 1 500); do
    if PULSE_SERVER="unix:$dir/native" pactl info >/dev/null 2>&1; then break; fi
    sleep 0.02
  done
  if [ "$sinks" = one ]; then
    # WirePlumber may pick a default of its own first: set ours and wait until it holds.
    for i in $(seq 1 250); do
      PULSE_SERVER="unix:$dir/native" pactl set-default-sink "$PULSE_TEST_SINK" >/dev/null 2>&1 || true
      if [ "$(PULSE_SERVER="unix:$dir/native" pactl get-default-sink 2>/dev/null)" = \
        "$PULSE_TEST_SINK" ]; then return 0; fi
      sleep 0.02
    done
  else
    # Up once the session manager has linked the pulse server in (it answers with its
    # default sink then, real or not).
    for i in $(seq 1 250); do
      if [ -n "$(PULSE_SERVER="unix:$dir/native" pactl get-default-sink 2>/dev/null)" ]; then
        return 0
      fi
      sleep 0.02
    done
  fi
  echo "pipewire-server: the server did not start; its log:" >&2
  cat "$dir/log" >&2 2>/dev/null || true
  return 1
}

_pipewire_server_daemons() {
  local dir=$1 name
  # The reverse of the start order: the pulse server first, the graph last.
  for name in pipewire-pulse wireplumber pipewire; do
    [ -f "$dir/$name.pid" ] && echo "$(cat "$dir/$name.pid")"
  done
}

# Kills the daemons of DIR outright (SIGKILL, as a crash), leaving its directory.
pipewire_server_kill() {
  local dir=${1:-${PULSE_SERVER_DIR:-}}
  local pid
  for pid in $(_pipewire_server_daemons "$dir"); do
    kill -KILL "$pid" 2>/dev/null || true
    while ! _pipewire_server_gone "$pid"; do sleep 0.01; done
  done
  rm -f "$dir/native" "$dir/runtime/pipewire-0" "$dir/runtime/pipewire-0.lock"
}

# Starts the server of DIR again, with its sink, after pipewire_server_kill.
pipewire_server_relaunch() {
  local dir=${1:-${PULSE_SERVER_DIR:-}}
  _pipewire_server_launch "$dir"
}

# The commands the tests send to the server of DIR. pipewire-pulse has no command socket:
# kill-source-output N destroys the record stream's node, the one whose object.serial is N
# (pipewire-pulse's index; the node's ID differs).
pipewire_server_command() {
  local dir=$1
  shift
  local -a environment=(env PIPEWIRE_RUNTIME_DIR="$dir/runtime" XDG_RUNTIME_DIR="$dir/runtime")
  case "${1:-}" in
    kill-source-output)
      local node
      node=$("${environment[@]}" timeout 5 pw-dump Node | python3 -c '
import json, sys
serial = sys.argv[1]
for node in json.load(sys.stdin):
    if str(node.get("info", {}).get("props", {}).get("object.serial")) == serial:
        print(node["id"])
        break' "${2:?}")
      [ -n "$node" ] || { echo "pipewire-server: no record stream ${2}" >&2; return 1; }
      "${environment[@]}" timeout 5 pw-cli destroy "$node" >/dev/null
      ;;
    *)
      echo "pipewire-server: no such command on PipeWire: $*" >&2
      return 1
      ;;
  esac
}

pipewire_server_start() {
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/talvorin-pipewire.XXXXXX") || return 1
  mkdir -p "$dir/runtime" "$dir/state" "$dir/config" "$dir/home"
  chmod 700 "$dir/runtime"
  local sinks=${PIPEWIRE_TEST_SINKS:-one}
  echo "$sinks" >"$dir/sinks"
  _pipewire_server_configure "$dir" "$sinks"
  export PULSE_RUNTIME_PATH="$dir/runtime"
  export PULSE_STATE_PATH="$dir/state"
  export XDG_CONFIG_HOME="$dir/config"
  export HOME="$dir/home"
  export PULSE_SERVER="unix:$dir/native"
  export PULSE_TEST_SINK
  export PULSE_SERVER_DIR="$dir"
  # Native PipeWire clients (pw-play) find the graph here.
  export PIPEWIRE_RUNTIME_DIR="$dir/runtime"
  export TALVORIN_TEST_SERVER=pipewire

  if ! _pipewire_server_launch "$dir"; then
    pipewire_server_stop
    return 1
  fi
}

pipewire_server_stop() {
  local dir=${1:-${PULSE_SERVER_DIR:-}}
  [ -n "$dir" ] && [ -d "$dir" ] || return 0
  local pid
  for pid in $(_pipewire_server_daemons "$dir"); do _pipewire_server_kill "$pid"; done
  rm -rf "$dir"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
    start)
      pipewire_server_start >&2
      for name in PULSE_RUNTIME_PATH PULSE_STATE_PATH XDG_CONFIG_HOME HOME PULSE_SERVER \
        PULSE_TEST_SINK PULSE_SERVER_DIR PIPEWIRE_RUNTIME_DIR TALVORIN_TEST_SERVER; do
        printf 'export %s=%q\n' "$name" "${!name}"
      done
      ;;
    stop)
      pipewire_server_stop "${2:?usage: pipewire-server.sh stop DIR}"
      ;;
    kill)
      pipewire_server_kill "${2:?usage: pipewire-server.sh kill DIR}"
      ;;
    relaunch)
      pipewire_server_relaunch "${2:?usage: pipewire-server.sh relaunch DIR}"
      ;;
    command)
      dir=${2:?usage: pipewire-server.sh command DIR COMMAND...}
      shift 2
      pipewire_server_command "$dir" "$@"
      ;;
    *)
      echo "usage: pipewire-server.sh start | stop DIR | kill DIR | relaunch DIR | command DIR CMD..." >&2
      exit 2
      ;;
  esac
fi

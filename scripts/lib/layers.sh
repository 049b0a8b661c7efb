# The test layers of scripts/test: each runs as a program of its own, side by side with the
# others where the cores allow, with a log of its own (printed whole when it ends, so that
# the outputs never interleave) and a folder of its own for its results, where summarize.py
# counts them. Sourced, not run. The caller defines layer_command NAME FOLDER, which sets the
# array `layer` to the command of the layer NAME writing its results into FOLDER.
#
# A layer that does not run to its end fails the run and is named in its last lines, whatever
# stopped it: never started, a script that is missing or dies before writing any results, a
# signal. Each layer's folder is made before any starts, so the summary sees even a layer that
# never started.

# ombrel_jobs: the cores the layers share.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

# "4m05s" for a number of seconds.
duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# Starts afresh: the results of the layers go to folders under $1, their logs under $2; then
# the names of every layer the run should have.
layers_begin() {
  results=$1 logs=$2
  shift 2
  rm -rf "$results" "$logs"
  mkdir -p "$results" "$logs"
  local name
  for name in "$@"; do mkdir -p "$results/$name"; done
  failed_steps=()
  declare -gA layer_name=() layer_start=()
}

log_of() { echo "$logs/${1// /-}.log"; }

# A layer that will not start: it fails the run, and the summary names it.
layer_not_started() {
  echo "!! $1: not started, $2"
  failed_steps+=("$1")
}

# Each layer runs in a session (and process group) of its own, which an interrupted run ends.
start_layer() {
  local name=$1 layer
  mkdir -p "$results/$name"
  layer_command "$name" "$results/$name"
  setsid "${layer[@]}" >"$(log_of "$name")" 2>&1 </dev/null &
  layer_name[$!]=$name
  layer_start[$!]=$SECONDS
  echo "== $name: started"
}

# Prints the output of a layer that has ended, with how it ended.
layer_ended() {
  local pid=$1 status=$2 name=${layer_name[$1]} signal
  echo "== $name: ended after $(duration $((SECONDS - layer_start[$pid]))), its output:"
  cat "$(log_of "$name")"
  if [ "$status" -gt 128 ] && signal=$(kill -l $((status - 128)) 2>/dev/null); then
    echo "!! $name failed: exit status $status (SIG$signal)"
    failed_steps+=("$name")
  elif [ "$status" -ne 0 ]; then
    echo "!! $name failed: exit status $status"
    failed_steps+=("$name")
  fi
  unset "layer_name[$pid]" "layer_start[$pid]"
}

# Waits until at least one running layer has ended and reports every one that has. `wait -n`
# serves only to wake up: a job that ended while another was being reported, or in the same
# instant as the one it returns, it may never return (it depends on how bash was started), and
# with nothing left to wait for it unsets the variable of -p. The ended layers are those no
# longer among the running jobs, and `wait PID` keeps each one's status.
finish_layers() {
  local pid status running ended=0
  wait -n 2>/dev/null
  jobs -rp >"$logs/.running"
  running=" $(tr '\n' ' ' <"$logs/.running")"
  for pid in "${!layer_name[@]}"; do
    [[ $running == *" $pid "* ]] && continue
    wait "$pid"
    status=$?
    layer_ended "$pid" "$status"
    ended=1
  done
  # A job that ends between `wait -n` and `jobs` shows as running until the next round.
  [ $ended = 1 ] || sleep 1
}

# An interrupted run ends the process group of each layer it started and names the layers it
# cut short. What left that group keeps running: `timeout` makes a group of its own for the
# program it limits, and the clients the tests start make sessions of their own.
layers_interrupted() {
  local pid
  for pid in "${!layer_name[@]}"; do
    kill -- "-$pid" 2>/dev/null
    echo "!! ${layer_name[$pid]}: cut short, the run was interrupted"
  done
  exit 130
}

# Runs the given layers, as many at once as the machine has room for, in the order given (the
# longest first). Each layer keeps about two cores busy (a test program with the client,
# core, browser or Wine server it drives); layers squeezed onto fewer cores than that stretch
# every wait in one another, so a 2-core machine runs them one after the other.
# OMBREL_LAYERS overrides.
run_layers() {
  local slots=${OMBREL_LAYERS:-$(($(ombrel_jobs) / 2))} name at_once
  [ "$slots" -ge 1 ] 2>/dev/null || slots=1
  # Each layer's share of the cores: a layer that runs several of its tests at once runs no
  # more than its share holds, or it takes the others' cores and every wait stretches.
  at_once=$((slots < $# ? slots : $#))
  [ "$at_once" -ge 1 ] || at_once=1
  OMBREL_LAYER_CORES=$(($(ombrel_jobs) / at_once))
  [ "$OMBREL_LAYER_CORES" -ge 1 ] || OMBREL_LAYER_CORES=1
  export OMBREL_LAYER_CORES
  trap layers_interrupted INT TERM
  echo "== test layers: $slots at a time"
  for name in "$@"; do
    while [ ${#layer_name[@]} -ge "$slots" ]; do finish_layers; done
    start_layer "$name"
  done
  while [ ${#layer_name[@]} -gt 0 ]; do finish_layers; done
}

# The closing lines: every layer's tests counted, the layers and steps that failed named, and
# "N passed, N failed"; non-zero on any failure.
summarize_layers() {
  python3 "$(dirname "${BASH_SOURCE[0]}")/summarize.py" "$results" "${failed_steps[@]}"
}

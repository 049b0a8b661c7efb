# Shared settings of the scripts: where caches live and how Wine runs. Sourced, not run.
OMBREL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
OMBREL_CACHE=${OMBREL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ombrel}
export OMBREL_ROOT OMBREL_CACHE

# Wine runs headless, without the Mono and Gecko prompts, in a prefix of our own.
export WINEPREFIX=${OMBREL_WINEPREFIX:-$OMBREL_ROOT/build/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

# How many build and test jobs run at once: OMBREL_JOBS when set (several checkouts building
# on one machine share its cores and memory), else one per core.
ombrel_jobs() {
  local n
  n=${OMBREL_JOBS:-$(nproc 2>/dev/null || echo 2)}
  echo "$n"
}

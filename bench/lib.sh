# Shared by the load runs' scripts (sourced from the tree's top): the builds
# to measure and the cores of their peers.

# bench_services NAME [label=]path...: exports SERVICES, "label=path;" for
# each build given (a path without a label is named after the tree it was
# built in), or this tree's build/calvox when none is.
bench_services() {
  local name=$1 list="" s label bin
  shift
  for s in "$@"; do
    label=${s%%=*}
    bin=${s#*=}
    [ "$label" != "$s" ] || label=$(basename "$(dirname "$(dirname "$(realpath -m "$bin")")")")
    [ -x "$bin" ] || { echo "$name: $bin is not an executable" >&2; exit 1; }
    list+="$label=$(realpath "$bin");"
  done
  export SERVICES=${list:-service=$(realpath "${B:-build}")/calvox}
}

# bench_peer_cpus DEFAULT: with CPU (a taskset list, DEFAULT when unset) the
# cores the service is pinned to, sets peers to the taskset command that
# keeps the runner and its peers on the other cores and exports PEER_CPUS;
# CPU=none or one core pins nothing.
bench_peer_cpus() {
  peers=()
  [ "${CPU:-}" != none ] && [ "$(nproc)" -gt 1 ] || return 0
  export CPU=${CPU:-$1}
  local -A mine=()
  local parts p c rest=""
  IFS=, read -ra parts <<<"$CPU"
  for p in "${parts[@]}"; do
    case "$p" in
      *-*) for ((c = ${p%-*}; c <= ${p#*-}; c++)); do mine[$c]=1; done ;;
      *) mine[$p]=1 ;;
    esac
  done
  for ((c = 0; c < $(nproc); c++)); do [ -n "${mine[$c]:-}" ] || rest+="${rest:+,}$c"; done
  [ -z "$rest" ] || { peers=(taskset -c "$rest"); export PEER_CPUS=$rest; }
}

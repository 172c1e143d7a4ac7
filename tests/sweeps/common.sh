# Shared set-up of the sweeps and soaks (sourced, not run).
#
#   sweep_work NAME      makes a scratch folder $work (removed on exit) with
#                        $work/bin first on PATH
#   standin COMMAND [BODY]
#                        puts a stand-in for COMMAND (sudo, or the first word
#                        of the launcher's prefix) into $work/bin: a shell
#                        script running BODY (default: "exit 0"), so that no
#                        sweep reaches the machine's real command
sweep_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/bin"
  export PATH="$work/bin:$PATH"
}

standin() {
  local command=$1 body=${2:-exit 0}
  printf '#!/bin/sh\n# Stand-in for %s (tests/sweeps/common.sh).\n%s\n' "$command" "$body" >"$work/bin/$command"
  chmod +x "$work/bin/$command"
}

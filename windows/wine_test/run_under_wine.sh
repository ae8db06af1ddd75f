#!/usr/bin/env bash
# Runs the wine lane's steps in the test run's own wine prefix.
#   run_under_wine.sh <loader> <wineserver> <win32|win64> <prefix> <packages> setup
#   run_under_wine.sh ... run <program.exe> [arguments...]
#   run_under_wine.sh ... list <program.exe> [arguments...] -- <name>...
#                                              (the program's --list names exactly these)
#   run_under_wine.sh ... cleanup
# Exits 77, which the tests take as skipped, when there is no wine loader.
set -u
loader=$1 server=$2 arch=$3 prefix=$4 packages=$5 step=$6
shift 6

if [ -z "$loader" ] || [ ! -x "$loader" ]; then
  echo "SKIP: no wine loader for $arch programs${loader:+ at $loader}; install $packages to run this test"
  exit 77
fi

export WINEPREFIX="$prefix" WINEARCH="$arch" WINEDEBUG=-all
# No Mono or Gecko installer at prefix creation, and no windows on any display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# One server for the whole run, started apart from the test's output: ctest waits for every process
# that holds a test's output, and a server started by a test's own wine process would hold it until
# it exits. It stays for two minutes after its last client and is stopped at cleanup; starting it
# when it already runs fails at once and harmlessly.
start_server() {
  if [ -n "$server" ]; then "$server" -p120 </dev/null >/dev/null 2>&1; fi
  return 0
}

stop_server() {
  if [ -n "$server" ] && [ -d "$prefix" ]; then "$server" -k 2>/dev/null; fi
  return 0
}

case $step in
setup)
  stop_server
  rm -rf "$prefix"
  mkdir -p "$prefix"
  start_server
  # wineboot leaves wine's services running for the server's life; they keep the output they were
  # given, so it is a log of the prefix's own rather than the test's.
  log="$prefix/wineboot.log"
  if ! "$loader" wineboot --init >"$log" 2>&1; then
    cat "$log" >&2
    echo "wineboot --init failed for the $arch prefix $prefix" >&2
    exit 1
  fi
  echo "made the $arch prefix $prefix"
  ;;
run)
  start_server
  exec "$loader" "$@"
  ;;
list)
  start_server
  command=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    command+=("$1")
    shift
  done
  shift
  listed=$("$loader" "${command[@]}" --list | tr -d '\r' | sort) || exit 1
  expected=$(printf '%s\n' "$@" | sort)
  if [ "$listed" != "$expected" ]; then
    echo "FAIL the program's scenarios: expected the tests' list" >&2
    echo "  only in the program: $(printf '%s\n' "$listed" | grep -vxF "$expected" | tr '\n' ' ')" >&2
    echo "  only in the tests:   $(printf '%s\n' "$expected" | grep -vxF "$listed" | tr '\n' ' ')" >&2
    exit 1
  fi
  echo "the program's scenarios and the tests match: $(echo $listed)"
  ;;
cleanup)
  stop_server
  rm -rf "$prefix"
  ;;
*)
  echo "unknown step $step" >&2
  exit 2
  ;;
esac

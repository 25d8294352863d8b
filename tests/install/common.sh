# What the install checks share: counting checks, a work folder of the run,
# and a development server on loopback with an account of the run's own.
# Sourced by tests/install/linux and tests/install/windows.

passed=0
failed=0
work=$(mktemp -d)
chmod 755 "$work"
server_pid=
server_address=

# check NAME COMMAND...: runs COMMAND, counts it and says how it went; its
# output goes to the log and is shown when it fails.
check() {
  local name=$1
  shift
  if "$@" >"$work/$name.log" 2>&1; then
    passed=$((passed + 1))
    echo "ok: $name"
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
    sed 's/^/    /' "$work/$name.log"
  fi
}

# The closing line scripts/test counts.
summary() {
  echo "checks: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# start_server BINARY: the server on 127.0.0.1 at a free port with the
# account "consumer"; sets server_address. The password is the run's own and
# comes from the environment.
ZURIREZIZ_PASSWORD=$(head -c 18 /dev/urandom | base64)
export ZURIREZIZ_PASSWORD
start_server() {
  "$1" --listen 127.0.0.1:0 --account consumer >"$work/server.out" 2>"$work/server.err" </dev/null &
  server_pid=$!
  server_address=
  for _ in $(seq 100); do
    server_address=$(sed -n 's/^listening //p' "$work/server.out")
    [ -n "$server_address" ] && return 0
    sleep 0.05
  done
  echo "the server did not start:"
  cat "$work/server.err"
  return 1
}

stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    server_pid=
  fi
  return 0
}

# expect_output PATTERN COMMAND...: COMMAND succeeds and prints a line
# matching the extended PATTERN.
expect_output() {
  local pattern=$1
  shift
  local output
  output=$("$@" 2>&1) || { echo "$output"; echo "failed: $*"; return 1; }
  echo "$output"
  grep -Eq -- "$pattern" <<<"${output//$'\r'/}" || { echo "no line matches /$pattern/"; return 1; }
}

# The project's version, from its one place.
version=$(sed -n 's/^project(zurireziz VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

# The consumer's run: its library's version alone, then connected and
# logged in.
run_consumer() {
  expect_output "^library ${version//./\\.}\$" "$@" &&
    expect_output '^server time [0-9]+$' "$@" "$server_address" consumer
}

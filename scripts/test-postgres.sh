#!/usr/bin/env bash
# A throw-away PostgreSQL server for the tests, from Debian's packages.
#   test-postgres.sh start DIR   makes a new cluster in DIR and starts it
#   test-postgres.sh stop DIR    stops it and removes DIR
#   test-postgres.sh uri DIR     prints the URI the tests connect with
#   test-postgres.sh halt DIR    stops the server and keeps its data (a test of
#                                a database that goes away)
#   test-postgres.sh resume DIR  starts a halted server again
# The server listens on a Unix socket in DIR only (no TCP port), trusts local
# connections, and runs as an unprivileged user when started by root (the
# server refuses to run as root): DIR is then owned by that user.
# DIR must be short (a socket path holds at most 107 bytes) and every folder
# above it must be open to that user: /tmp/... is the usual choice.
set -euo pipefail
action=${1:-}
dir=${2:-}
if [ -z "$action" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop|uri|halt|resume DIR" >&2
  exit 2
fi

# Matches the socket folder and the role of the server started below.
port=5432
if [ "$action" = uri ]; then
  echo "postgresql:///postgres?host=$dir&port=$port&user=postgres"
  exit 0
fi

# The newest installed server version, unless PG_BIN names one.
bin=${PG_BIN:-}
if [ -z "$bin" ]; then
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
fi
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
  echo "no PostgreSQL server found under /usr/lib/postgresql (install the postgresql package)" >&2
  exit 1
fi

# Runs a command as the server's user.
as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups -- "$@"
  else
    "$@"
  fi
}

# Durability settings off: the tests check the index's statements, not the
# server's flushes, and every test makes a database of its own. A benchmark
# sets TEST_POSTGRES_DURABLE=1 at start and resume to keep the defaults
# (every commit flushed), as a real server runs.
run_server() {
  local options="-c listen_addresses='' -c unix_socket_directories='$dir' -c port=$port"
  if [ "${TEST_POSTGRES_DURABLE:-0}" != 1 ]; then
    options+=" -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  fi
  if ! as_server_user "$bin/pg_ctl" start -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "$options" >/dev/null; then
    cat "$dir/server.log" >&2
    exit 1
  fi
}

stop_server() {
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_server_user "$bin/pg_ctl" stop -D "$dir/data" -m immediate -w >/dev/null 2>&1 || true
  fi
}

case "$action" in
  start)
    stop_server
    rm -rf "$dir"
    mkdir -m 700 "$dir"
    if [ "$(id -u)" -eq 0 ]; then chown nobody "$dir"; fi
    # No locale: texts sort as bytes; UTF-8 as the index expects.
    as_server_user "$bin/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --no-locale >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; exit 1; }
    run_server
    echo "PostgreSQL $("$bin/postgres" --version | awk '{print $3}') at $("$0" uri "$dir")"
    ;;
  stop)
    if [ -f "$dir/data/postmaster.pid" ]; then
      as_server_user "$bin/pg_ctl" stop -D "$dir/data" -m fast -w >/dev/null
    fi
    rm -rf "$dir"
    ;;
  halt)
    as_server_user "$bin/pg_ctl" stop -D "$dir/data" -m fast -w >/dev/null
    ;;
  resume)
    run_server
    ;;
  *)
    echo "usage: $0 start|stop|uri|halt|resume DIR" >&2
    exit 2
    ;;
esac

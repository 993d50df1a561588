#!/bin/sh
# A PostgreSQL server for the tests: "start" installs it (Debian's
# postgresql and r-cran-rpostgresql, as root) when it is missing, starts the
# cluster and makes a role and a database "quorvantis"; "stop" stops the
# cluster if "start" started it. Prints the connection settings as
# KEY=VALUE lines on success; exits non-zero when there is no server to be
# had (not root, no apt-get), and the tests that need one skip.
set -e
state=/tmp/quorvantis-postgres-started
case "$1" in
start)
  if ! ls /usr/lib/postgresql/*/bin/postgres >/dev/null 2>&1 || ! Rscript -e 'quit(status = !requireNamespace("RPostgreSQL", quietly = TRUE))' >/dev/null 2>&1; then
    [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 || exit 1
    (apt-get install -y postgresql r-cran-rpostgresql >/dev/null 2>&1 ||
     (apt-get update >/dev/null 2>&1 && apt-get install -y postgresql r-cran-rpostgresql >/dev/null 2>&1)) || exit 1
  fi
  version=$(ls /usr/lib/postgresql | sort -n | tail -1)
  if ! pg_lsclusters -h 2>/dev/null | grep -q "^$version main"; then
    pg_createcluster "$version" main >/dev/null
  fi
  if ! pg_lsclusters -h | grep "^$version main" | grep -q online; then
    pg_ctlcluster "$version" main start
    echo "$version" > "$state"
  fi
  port=$(pg_lsclusters -h | awk -v v="$version" '$1 == v && $2 == "main" {print $3}')
  su postgres -c "psql -q -p $port -c \"DO \\\$\\\$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'quorvantis') THEN CREATE ROLE quorvantis LOGIN PASSWORD 'quorvantis'; END IF; END \\\$\\\$;\"" >/dev/null
  su postgres -c "psql -q -p $port -tc \"SELECT 1 FROM pg_database WHERE datname = 'quorvantis'\"" | grep -q 1 ||
    su postgres -c "createdb -p $port -O quorvantis quorvantis"
  echo "QUORVANTIS_PG_PORT=$port"
  ;;
stop)
  if [ -f "$state" ]; then
    pg_ctlcluster "$(cat "$state")" main stop
    rm -f "$state"
  fi
  ;;
esac

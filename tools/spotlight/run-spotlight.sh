#!/usr/bin/env bash
# Runs Sentry's local receiver for trying out report delivery by hand:
#   tools/spotlight/run-spotlight.sh [port]      (default 8969)
# then, in another shell, SENTRY_DSN=http://key@127.0.0.1:PORT/1 for pelcor, and
#   tools/spotlight/node_modules/.bin/spotlight tail errors -p PORT -f json
set -euo pipefail
dir=$(dirname "$0")
[ -x "$dir/node_modules/.bin/spotlight" ] || (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
exec "$dir/node_modules/.bin/spotlight" server -p "${1:-8969}"

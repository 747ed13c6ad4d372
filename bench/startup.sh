#!/usr/bin/env bash
# Whole-process start-up of local commands, side by side with /bin/true and jq.
# Usage: bench/startup.sh [path/to/quoll]   (default: build/release/quoll)
set -euo pipefail
cd "$(dirname "$0")/.."
Q="${1:-$PWD/build/release/quoll}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work" XDG_CONFIG_HOME="$work/.config"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
"$Q" config profile set dev --base-url http://127.0.0.1:1 >/dev/null
"$Q" config profile set qa --timeout 10s >/dev/null
hyperfine -N -i --warmup 20 --runs "${RUNS:-300}" --export-markdown "$work/startup.md" \
  '/bin/true' \
  "$Q --version" \
  "$Q --help" \
  "$Q config get base_url" \
  "$Q config profile list" \
  "$Q auth whoami --dry-run --api-key x" \
  'jq --version' >/dev/null
cat "$work/startup.md"

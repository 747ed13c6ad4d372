# Sourced by the benchmarks that start servers: a scratch HOME with no keyring
# bus, and the started servers (their pids go in `pids`) stopped on exit.
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
export HOME="$work" XDG_CONFIG_HOME="$work/.config"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"

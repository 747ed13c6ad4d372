#!/usr/bin/env bash
# One local MCP tool call (`config_get`, no network) of `quoll mcp` against the one
# tool of a server on the official SDK (bench/mcp_echo.mjs), calls one after
# another over stdio, in one run, interleaved. With a second binary (an earlier
# build) it is measured too.
# Usage: bench/mcp_call.sh [path/to/quoll] [path/to/earlier/quoll]   (CALLS=500 ROUNDS=5 PIPELINED=0|1)
# Environment: FLAGS, EARLIER_FLAGS: the flags of `mcp` that offer config_get
# (default --tools config_get; a build older than --tools offers it unasked).
set -euo pipefail
cd "$(dirname "$0")/.."
Q="${1:-$PWD/build/release/quoll}"
B="${2:-}"
CALLS="${CALLS:-500}" ROUNDS="${ROUNDS:-5}"
[ -d tests/mcp/node_modules/@modelcontextprotocol/sdk ] || { echo "run bash scripts/mcp-test-deps first" >&2; exit 1; }
source bench/sandbox.sh
"$Q" config set base_url https://platform.example >/dev/null
read -ra qf <<<"${FLAGS---tools config_get}"
read -ra bf <<<"${EARLIER_FLAGS---tools config_get}"
args=("$CALLS" "$ROUNDS" quoll config_get '{"key":"base_url"}' -- "$Q" mcp "${qf[@]}")
[ -n "$B" ] && args+=(--- earlier config_get '{"key":"base_url"}' -- "$B" mcp "${bf[@]}")
args+=(--- sdk-echo echo '{"text":"https://platform.example"}' -- node bench/mcp_echo.mjs)
/usr/bin/python3 bench/mcp_call.py "${args[@]}"

#!/bin/sh
# Runs an SDK client test (<script>, bridge-end-to-end.mjs when not given):
# installs the official MCP SDK into the build folder once, then drives the
# programs in <programs folder>. Exits 77 (skipped) when
# node, npm or the package are not available (at once when the npm registry
# does not answer), so offline builds still pass.
set -u
here=$(cd "$(dirname "$0")" && pwd)
programs=$1
work=$2
script=${3:-bridge-end-to-end.mjs}

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "skipped: node and npm are needed for the MCP SDK client test"
  exit 77
fi
mkdir -p "$work"
cp "$here/package.json" "$work/package.json"
if [ ! -f "$work/node_modules/@modelcontextprotocol/sdk/package.json" ]; then
  # Said at once when the registry does not answer: npm would try it for more than a minute.
  if ! "$here/../../../scripts/npm-reachable"; then
    echo "skipped: the npm registry cannot be reached to install @modelcontextprotocol/sdk"
    exit 77
  fi
  if ! (cd "$work" && npm install --no-audit --no-fund --prefer-offline --loglevel=error >/dev/null 2>&1); then
    echo "skipped: @modelcontextprotocol/sdk could not be installed (offline?)"
    exit 77
  fi
fi
# Beside its node_modules, so that its imports resolve there.
cp "$here/$script" "$work/$script"
exec node "$work/$script" "$programs"

#!/usr/bin/env bash
# Two mailboxes on a test server on this machine: alice sends bob a
# message, and bob receives it.
#
#   bash scripts/demo.sh                               # setup, a Release build, the demo
#   bash scripts/demo.sh --built NEVRIK TESTSERVER     # the demo with programs already built
#
# Each mailbox has a HOME and XDG directories of its own in a temporary
# directory, and NEVRIK_SERVER_URL names the server: `nevrik init` writes
# each default profile, and the defaults do the rest.  The server and every
# file are removed on every way out.  It fails unless bob's recv prints
# alice's message.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [[ "${1:-}" == "--built" ]]; then
  nevrik=$2
  testserver=$3
else
  bash "$root/scripts/setup.sh"
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build "$root/build/release" --target nevrik nevrik-testserver
  nevrik=$root/build/release/src/cmd/nevrik/nevrik
  testserver=$root/build/release/tests/server/nevrik-testserver
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/nevrik-demo-XXXXXX")
server=
cleanup() {
  if [[ -n "$server" ]]; then
    kill "$server" 2> /dev/null || true
    wait "$server" 2> /dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir "$tmp/server"
"$testserver" --dir "$tmp/server" > "$tmp/server.json" 2> "$tmp/server.err" &
server=$!
for _ in $(seq 100); do
  [[ -s "$tmp/server.json" ]] && break
  if ! kill -0 "$server" 2> /dev/null; then
    cat "$tmp/server.err" >&2
    exit 1
  fi
  sleep 0.1
done
url=$(sed -n 's/.*"http":"\([^"]*\)".*/\1/p' "$tmp/server.json")
if [[ -z "$url" ]]; then
  echo "demo: the test server did not say where it listens" >&2
  exit 1
fi

# nevrik as one mailbox's owner, in an environment of its own.
as() {
  local who=$1
  shift
  local home=$tmp/$who
  mkdir -p "$home"
  env -i PATH="$PATH" TZ=UTC HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_STATE_HOME="$home/.local/state" XDG_CACHE_HOME="$home/.cache" NEVRIK_SERVER_URL="$url" \
    "$nevrik" "$@"
}
link_of() { sed -n 's/.*"link":"\([^"]*\)".*/\1/p'; }
address_of() { sed -n 's/.*"address":"\([^"]*\)".*/\1/p'; }

echo "# alice and bob each make a mailbox"
alice=$(as alice init)
echo "$alice"
as bob init
bob=$(as bob addr)
echo "# bob allows alice, so her message lands in his inbox"
as bob peer allow "$(address_of <<< "$alice")"
echo "# alice sends to bob's link"
echo "Hello, bob." | as alice send "$(link_of <<< "$bob")"
echo "# bob receives"
received=$(as bob recv)
echo "$received"
if ! grep -q '"type":"message".*"body":"Hello, bob.\\n"' <<< "$received"; then
  echo "demo: bob's recv printed no message from alice" >&2
  exit 1
fi

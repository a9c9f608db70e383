#!/usr/bin/env bash
# Runs the daemon under its launcher against the local sandbox exchange in demo/: three
# pairs, a fresh web password, the diagnostic log on the terminal. The launcher starts
# the daemon again after the dashboard's Restart and installs what "Update & Restart"
# staged, as on a box. A demo run before leaves its trades (ledger/, ledger-paper/) and
# its recording (recordings/) in place; the rest starts afresh. Ctrl-C stops it all.
#   scripts/demo.sh [BUILD_DIR] [--tls]
# With --tls the sandbox serves HTTPS and WSS with a throw-away CA, and the daemon
# talks to it as it does to the exchange: https://, wss://, certificate and host name
# verified against that CA ("tls_ca_file").
# QUOLVA_DEMO_DIR names another folder than demo/, QUOLVA_DEMO_PORT the dashboard's port
# (default: the first free one from 8080 up).
set -euo pipefail
build=${1:-build}
tls=${2:-}
top=$(cd "$(dirname "$0")/.." && pwd)
case $build in
/*) bin_dir=$build ;;
*) bin_dir=$top/$build ;;
esac
sandbox_bin="$bin_dir/tools/sandbox/quolva-sandbox"
launcher_bin="$bin_dir/quolva-launcher"
demo=${QUOLVA_DEMO_DIR:-$top/demo}

# What a demo before traded and recorded stays; everything else is made afresh.
kept=()
if [ -d "$demo" ]; then
  keep=$(mktemp -d "$demo.keep.XXXXXX")
  for part in ledger ledger-paper recordings; do
    if [ -d "$demo/$part" ]; then
      mv "$demo/$part" "$keep/"
      files=$(find "$keep/$part" -type f | wc -l)
      kept+=("$part/ ($files file$([ "$files" -eq 1 ] || echo s))")
    fi
  done
  rm -rf "$demo"
  mkdir -p "$demo"
  mv "$keep"/* "$demo/" 2>/dev/null || true
  rmdir "$keep"
fi
mkdir -p "$demo/config" "$demo/logs"
cd "$demo"
# The launcher runs ./quolva and its update helper from the working directory, as on a
# box; the build's own are copied there afresh and also named as the packaged ones, so
# that no installed package is taken for a newer version.
install -m 0755 "$bin_dir/quolva" "$bin_dir/quolva-update" .
export QUOLVA_PACKAGED_PROGRAM="$bin_dir/quolva"

pids=()
cleanup() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo
  echo "Demo stopped. Its files stay in $demo (config/, logs/, ledger/, recordings/)."
}
trap cleanup INT TERM EXIT

# A livelier market than the default, so the demo trades within a few minutes.
cat > sandbox-scenario.json <<'JSON'
{"tick_ms": 1000, "walk_step_pct": 0.12}
JSON
sandbox_args=(--rest-port 0 --stream-port 0 --scenario sandbox-scenario.json)
[ "$tls" = --tls ] && sandbox_args+=(--tls)
coproc SANDBOX { exec "$sandbox_bin" "${sandbox_args[@]}" 2>sandbox.log; }
pids+=("$SANDBOX_PID")
read -r ports <&"${SANDBOX[0]}"
rest=${ports#rest=}; rest=${rest%% *}
stream=${ports##*stream=}; stream=${stream%% *}
if [ "$tls" = --tls ]; then
  # The CA lives as long as the sandbox; a copy beside the configuration shows
  # what the daemon trusts.
  cp "${ports##*ca=}" sandbox-ca.pem
  api_url="https://localhost:$rest" stream_url="wss://localhost:$stream" ca_file=sandbox-ca.pem
else
  api_url="http://127.0.0.1:$rest" stream_url="ws://127.0.0.1:$stream" ca_file=
fi

# The first free port from 8080 up for the dashboard.
port=${QUOLVA_DEMO_PORT:-8080}
if [ -z "${QUOLVA_DEMO_PORT:-}" ]; then
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
fi

password=$(head -c 12 /dev/urandom | base64 | tr '+/' 'xy')
cat > config/config.cfg <<JSON
{
  "api_key": "sandbox-key",
  "api_secret": "sandbox-secret",
  "web_password": "$password",
  "is_https": false,
  "http_port": $port,
  "api_url": "$api_url",
  "stream_url": "$stream_url",
  "tls_ca_file": "$ca_file"
}
JSON
chmod 600 config/config.cfg
cat > config/exchange.cfg <<'JSON'
[
	{"disabled":false,"cur0":"BTC","cur1":"USDT","progress":"buy","buyvalue":0,"sellvalue":0,"profit":0.3,"noise":0.1,"amountbuy":30,"amountsell":100},
	{"disabled":false,"cur0":"ETH","cur1":"USDT","progress":"sell","buyvalue":0,"sellvalue":0,"profit":0.3,"noise":0.1,"amountbuy":30,"amountsell":50},
	{"disabled":false,"cur0":"BNB","cur1":"USDT","progress":"buy","buyvalue":0,"sellvalue":0,"profit":0.3,"noise":0.1,"amountbuy":20,"amountsell":100}
]
JSON

if [ ${#kept[@]} -gt 0 ]; then
  echo "Kept from the last demo in $demo: ${kept[*]}"
fi
echo "Sandbox exchange: REST $api_url, stream $stream_url (log: $demo/sandbox.log)"
[ -n "$ca_file" ] && echo "Verified TLS: the daemon trusts the sandbox's CA, $demo/$ca_file"
echo "Dashboard: http://localhost:$port   password: $password"
echo "Orders: $demo/logs/orders.txt   Recording: $demo/recordings/   Ctrl-C stops the demo."
echo "Restart and Update & Restart on the dashboard come back through the launcher."
echo
# The daemon records what it sees and does into recordings/, for trying other
# settings on it afterwards with quolva replay (see the README).
"$launcher_bin" -v &
pids+=("$!")
wait "$!"

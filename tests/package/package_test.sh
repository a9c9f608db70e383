#!/bin/sh
# Installs the amd64 package on this machine as an operator would, and checks what
# it made: the user quolva, /var/lib/quolva with its owner and modes, a config.cfg
# only that user can read, nothing started, and (traced where strace is there) that
# its postinst changes no path below /var/lib/quolva as root. Then writes a
# configuration for the packaged sandbox exchange and runs the installed launcher as quolva until the
# daemon has market data, checks that removing the package keeps the state, and that
# installing it again stops at a link planted in the state directory.
# Purges the package, its user and its directory at the end.
#   sh tests/package/package_test.sh dist/quolva_<version>_amd64.deb   (as root)
# It changes the machine (a user, /usr, /var/lib/quolva): for CI and throw-away boxes.
set -eu

deb=$1
[ "$(id -u)" -eq 0 ] || { echo "package test: run as root" >&2; exit 2; }
if dpkg-query -W -f='${Status}' quolva 2>/dev/null | grep -q 'install ok installed'; then
	echo "package test: quolva is installed already; remove it first" >&2
	exit 2
fi

state=/var/lib/quolva
sandbox_pid=
launcher_pid=
out=$(mktemp -d "${TMPDIR:-/tmp}/quolva-package-test.XXXXXX")
cleanup() {
	[ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null
	[ -n "$sandbox_pid" ] && kill "$sandbox_pid" 2>/dev/null
	wait 2>/dev/null
	dpkg --purge quolva >/dev/null 2>&1 || true
	rm -rf "$state" "$out"
	getent passwd quolva >/dev/null && deluser --system quolva >/dev/null 2>&1
	getent group quolva >/dev/null && delgroup --system quolva >/dev/null 2>&1
	true
}
trap cleanup EXIT INT TERM

fail() {
	echo "package test: FAIL: $*" >&2
	for f in "$out"/*; do [ -f "$f" ] && { echo "--- $f" >&2; tail -20 "$f" >&2; }; done
	exit 1
}

expect_stat() {  # path, "owner:group mode"
	got=$(stat -c '%U:%G %a' "$1" 2>/dev/null) || fail "$1 is missing"
	[ "$got" = "$2" ] || fail "$1 is $got, expected $2"
}

dpkg -i "$deb" > "$out/dpkg.txt" 2>&1 || fail "dpkg -i $deb"
getent passwd quolva >/dev/null || fail "no user quolva"
expect_stat "$state" "quolva:quolva 750"
expect_stat "$state/config" "quolva:quolva 750"
expect_stat "$state/logs" "quolva:quolva 750"
expect_stat "$state/config/config.cfg" "quolva:quolva 600"
expect_stat "$state/config/exchange.cfg" "quolva:quolva 600"
[ -x /usr/lib/quolva/quolva ] && [ -x /usr/lib/quolva/quolva-update ] && [ -x /usr/bin/quolva-launcher ] &&
	[ -x /usr/bin/quolva-sandbox ] ||
	fail "the programs are not installed"
[ -f /lib/systemd/system/quolva.service ] || fail "no systemd unit"
if command -v systemd-analyze >/dev/null; then
	systemd-analyze verify /lib/systemd/system/quolva.service > "$out/unit.txt" 2>&1 ||
		fail "systemd-analyze finds faults in the unit"
fi
grep -q 'write your API keys' "$out/dpkg.txt" || fail "dpkg -i did not say what to do next"
pgrep -u quolva >/dev/null && fail "something runs as quolva before the keys are written"

# Below $state quolva may swap any name for a link while postinst runs, so root changes
# nothing there by its path. Configured again with the example settings and logs/
# missing, so that postinst makes them: every chmod or chown of a path there must come
# from a process that runs as quolva (a child of one included).
if command -v strace >/dev/null; then
	rm "$state/config/config.cfg" "$state/config/exchange.cfg"
	rmdir "$state/logs"
	strace -f -qq -o "$out/postinst-trace.txt" \
		-e trace=process,setresuid,setreuid,setuid,chmod,fchmodat,chown,lchown,fchownat \
		/var/lib/dpkg/info/quolva.postinst configure > "$out/postinst.txt" 2>&1 ||
		fail "postinst configure failed"
	awk -v uid="$(id -u quolva)" -v below="\"$state/" '
		/(setresuid|setreuid|setuid)\(/ && (index($0, "(" uid ",") || index($0, "(" uid ")")) && / = 0$/ { quolva[$1] = 1 }
		/(clone3?|v?fork)\(/ || /<\.\.\. (clone3?|v?fork) resumed>/ {
			if (quolva[$1] && match($0, /= [0-9]+$/)) quolva[substr($0, RSTART + 2)] = 1
		}
		/(chmod|fchmodat|chown|lchown|fchownat)\(/ && index($0, below) && !quolva[$1] { print; found = 1 }
		END { exit found }
	' "$out/postinst-trace.txt" > "$out/root-changes.txt" ||
		fail "postinst changed paths below $state as root: $(cat "$out/root-changes.txt")"
	expect_stat "$state/logs" "quolva:quolva 750"
	expect_stat "$state/config/config.cfg" "quolva:quolva 600"
	expect_stat "$state/config/exchange.cfg" "quolva:quolva 600"
else
	echo "package test: no strace on this machine; postinst's changes below $state are not traced"
fi

# The operator's part: keys, a password, the pairs (here for the sandbox).
/usr/bin/quolva-sandbox --rest-port 0 --stream-port 0 > "$out/sandbox-ports.txt" 2> "$out/sandbox.txt" &
sandbox_pid=$!
for _ in $(seq 50); do [ -s "$out/sandbox-ports.txt" ] && break; sleep 0.1; done
read -r ports < "$out/sandbox-ports.txt" || fail "the sandbox did not start"
rest=${ports#rest=}; rest=${rest%% *}
stream=${ports##*stream=}
cat > "$state/config/config.cfg" <<JSON
{"api_key": "sandbox-key", "api_secret": "sandbox-secret", "web_password": "package-test",
 "is_https": false, "http_port": 18931,
 "api_url": "http://127.0.0.1:$rest", "stream_url": "ws://127.0.0.1:$stream"}
JSON
cat > "$state/config/exchange.cfg" <<'JSON'
[{"disabled":true,"cur0":"BTC","cur1":"USDT","progress":"buy","buyvalue":0,"sellvalue":0,"profit":1,"noise":0.5,"amountbuy":10,"amountsell":10}]
JSON

# As the unit runs it: the user quolva in its working directory.
runuser -u quolva -- sh -c "cd $state && exec /usr/bin/quolva-launcher" > "$out/launcher.txt" 2>&1 &
launcher_pid=$!
for _ in $(seq 150); do [ -f "$state/.prgrunok" ] && break; sleep 0.2; done
[ -f "$state/.prgrunok" ] || fail "the daemon did not reach market data"
[ -x "$state/quolva" ] && [ "$(stat -c %U "$state/quolva")" = quolva ] ||
	fail "the launcher did not copy the program into $state for the user quolva"
[ -x "$state/quolva-update" ] && [ "$(stat -c %U "$state/quolva-update")" = quolva ] ||
	fail "the launcher did not copy the update helper into $state for the user quolva"
# runuser passes SIGTERM on and ends at once; the launcher then stops the daemon.
kill -TERM "$launcher_pid"
wait "$launcher_pid" 2>/dev/null || true
launcher_pid=
for _ in $(seq 100); do pgrep -u quolva >/dev/null || break; sleep 0.2; done
pgrep -u quolva >/dev/null && fail "the daemon still runs 20 s after its launcher was stopped"
# Removing the package keeps the trading state and the user.
dpkg -r quolva > "$out/remove.txt" 2>&1 || fail "dpkg -r quolva"
[ -f "$state/config/config.cfg" ] && [ -f "$state/config/exchange.cfg" ] ||
	fail "removing the package lost the configuration"
getent passwd quolva >/dev/null || fail "removing the package removed the user"

# A link planted in the state directory (its user may write there) must not hand its
# target to quolva when the package is configured again.
victim="$out/victim"
for dir in config logs; do
	install -d -o root -g root -m 0755 "$victim"
	mv "$state/$dir" "$state/$dir.real"
	ln -s "$victim" "$state/$dir"
	chown --no-dereference quolva:quolva "$state/$dir"
	if dpkg -i "$deb" > "$out/planted-$dir.txt" 2>&1; then
		fail "dpkg -i went on with $state/$dir a link to $victim"
	fi
	grep -q "$state/$dir is a symbolic link" "$out/planted-$dir.txt" || fail "dpkg -i did not say why it stopped"
	expect_stat "$victim" "root:root 755"
	rm "$state/$dir"
	mv "$state/$dir.real" "$state/$dir"
	dpkg --configure quolva > "$out/configure-$dir.txt" 2>&1 || fail "dpkg --configure after the link was removed"
	expect_stat "$state/$dir" "quolva:quolva 750"
	rmdir "$victim"
done
echo "package test: $deb installs, makes the user and $state, runs against the sandbox, and follows no planted link"

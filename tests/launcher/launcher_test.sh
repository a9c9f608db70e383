#!/bin/sh
# Drives the real launcher with a stand-in daemon: a small shell script named quolva
# that records each start (its version, its options, the time, the .updateinfo it
# consumed) and then does what the test asks. Each test runs in a temp directory of
# its own, with the launcher's timings shortened, and is bounded in time.
#
# Usage: tests/launcher/launcher_test.sh [LAUNCHER]    (default build/quolva-launcher;
#        needs sh, GNU env and Linux /proc)
# A launcher built for another machine runs under the emulator QUOLVA_TEST_EMULATOR
# names ("qemu-arm -L SYSROOT").

# shellcheck disable=SC2016  # stand-in code and polled conditions are written unexpanded
set -u

here=$(cd "$(dirname "$0")" && pwd)
launcher=$(realpath "${1:-$here/../../build/quolva-launcher}")
if [ ! -x "$launcher" ]; then
	echo "no launcher at ${1:-build/quolva-launcher}; build it first" >&2
	exit 2
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/quolva-launcher-test.XXXXXX")
trap 'rm -rf "$root"' EXIT

# Long enough that an unwanted pause or wait makes a test run out of time.
export QUOLVA_UPDATE_WAIT_S=30
export QUOLVA_BACKOFF_START_S=30
export QUOLVA_BACKOFF_MAX_S=30
export QUOLVA_GOOD_RUN_S=600
export QUOLVA_PACKAGED_PROGRAM=/nonexistent/quolva

# What a stand-in can be asked to do.
runs_until_signal='trap "sleep 1; echo TERM >>signals.log; exit 0" TERM
trap "sleep 1; echo INT >>signals.log; exit 0" INT
touch ready
while :; do sleep 0.1; done'
reaches_market_then_stops='touch .prgrunok; sleep 1; exit 0'

# stand_in FILE VERSION CODE: writes a stand-in daemon. CODE runs after the start is
# recorded and may use $n, the number of starts so far in this directory. With -ver it
# only prints its version, as the daemon does.
stand_in() {
	mkdir -p "$(dirname "$1")"
	cat >"$1" <<EOF
#!/bin/sh
if [ "\${1:-}" = -ver ]; then echo "Version: $2"; exit 0; fi
echo \$\$ >daemon.pid
echo "$2 \$*" | sed 's/ \$//' >>starts.log
cut -d' ' -f1 /proc/uptime >>start-times.log
if [ -e .updateinfo ]; then cat .updateinfo >>seen-updateinfo.log; rm -f .updateinfo; fi
n=\$(wc -l <starts.log)
$3
EOF
	chmod 0755 "$1"
}

start_launcher() {
	# shellcheck disable=SC2086  # the emulator's command line, split into its words
	env --default-signal=INT,QUIT ${QUOLVA_TEST_EMULATOR:-} "$launcher" "$@" >launcher.out 2>launcher.err &
	launcher_pid=$!
}

# Polls the shell condition $1 every 0.1 s for at most $2 seconds.
wait_for() {
	tries=$(($2 * 10))
	until eval "$1"; do
		[ "$tries" -gt 0 ] || return 1
		sleep 0.1
		tries=$((tries - 1))
	done
}

# Waits at most $1 seconds for the launcher to end and sets launcher_status.
wait_launcher() {
	if ! wait_for '! kill -0 "$launcher_pid" 2>/dev/null' "$1"; then
		fail "the launcher was still running after $1 s"
		stop_leftovers
		return 1
	fi
	wait "$launcher_pid"
	launcher_status=$?
}

stop_leftovers() {
	kill -s KILL "$launcher_pid" 2>/dev/null
	[ -f daemon.pid ] && kill -s KILL "$(cat daemon.pid)" 2>/dev/null
	wait "$launcher_pid" 2>/dev/null
}

fail() {
	echo "    $*"
	result=failed
}

expect_eq() {
	[ "$2" = "$3" ] || fail "$1: expected '$3', got '$2'"
}

expect_contains() {
	case $2 in
	*"$3"*) ;;
	*) fail "$1: expected to contain '$3', got '$2'" ;;
	esac
}

version_of() {
	sed -n 's/^echo "\([^ ]*\) .*starts.log$/\1/p' "$1" 2>/dev/null
}

# An .updateinfo line the daemon can split: a flag, one comma, a message.
expect_report() {
	case $2 in
	"$1",*,*) fail "report has more than one comma: '$2'" ;;
	"$1",?*) ;;
	*) fail "expected a report with flag $1, got '$2'" ;;
	esac
}

# --- restarts and stops ------------------------------------------------------------

test_restart_at_once_on_9_and_stop_on_0() {
	stand_in quolva v1 '[ "$n" -lt 3 ] && exit 9; exit 0'
	start_launcher -v -testnet
	wait_launcher 5 || return
	expect_eq "launcher status" "$launcher_status" 0
	expect_eq "starts" "$(cat starts.log)" "v1 -v -testnet
v1 -v -testnet
v1 -v -testnet"
}

# The daemon learns that a launcher will start it again: the launcher names itself,
# and it is the daemon's parent.
test_the_daemon_is_told_it_runs_under_the_launcher() {
	stand_in quolva v1 'echo "$QUOLVA_LAUNCHER_PID $PPID" >launcher-pid.log; exit 0'
	start_launcher
	wait_launcher 5 || return
	expect_eq "the launcher named and the parent" "$(cat launcher-pid.log)" "$launcher_pid $launcher_pid"
}

# Under systemd's watchdog nothing pings while the launcher pauses: its pauses stay
# under a quarter of the watchdog's timeout (here 4 s: 1 s, not the 30 s asked for).
test_pauses_stay_under_the_watchdog_timeout() {
	export WATCHDOG_USEC=4000000
	stand_in quolva v1 '[ "$n" -eq 1 ] && exit 1; exit 0'
	start_launcher
	wait_launcher 10 || return
	expect_eq "launcher status" "$launcher_status" 0
	expect_contains "restart log" "$(cat launcher.err)" "starting it again in 1 s"
}

# SIGABRT is what systemd's watchdog sends: the daemon is stopped as by SIGTERM.
test_watchdog_abort_stops_the_daemon_as_a_stop_does() {
	stand_in quolva v1 "$runs_until_signal"
	start_launcher
	wait_for '[ -e ready ]' 5 || fail "the daemon did not start"
	kill -s ABRT "$launcher_pid"
	wait_launcher 5 || return
	expect_eq "daemon received" "$(cat signals.log 2>/dev/null)" TERM
	expect_contains "launcher log" "$(cat launcher.err)" "watchdog"
}

test_failures_restart_after_a_doubling_pause_up_to_the_cap() {
	export QUOLVA_BACKOFF_START_S=1 QUOLVA_BACKOFF_MAX_S=2
	stand_in quolva v1 'case $n in 1) exit 1 ;; 2) kill -s KILL $$ ;; 3) exit 3 ;; esac; exit 0'
	start_launcher
	wait_launcher 15 || return
	expect_eq "launcher status" "$launcher_status" 0
	expect_eq "starts" "$(wc -l <starts.log)" 4
	expect_eq "restart log" "$(grep -o 'quolva [a-z ]*[0-9]*; starting it again in [0-9]* s' launcher.err)" \
		"quolva exited with status 1; starting it again in 1 s
quolva was killed by signal 9; starting it again in 2 s
quolva exited with status 3; starting it again in 2 s"
	# The pauses really happen: each start comes at least its pause after the one before.
	gaps=$(awk 'NR > 1 { printf "%d ", ($1 - prev) * 100 } { prev = $1 }' start-times.log)
	# shellcheck disable=SC2086  # split into one gap per argument
	set -- $gaps
	if [ "$1" -lt 100 ] || [ "$2" -lt 200 ] || [ "$3" -lt 200 ]; then
		fail "starts came too soon after each other (gaps in 1/100 s: $gaps)"
	fi
}

test_long_run_brings_the_pause_back_to_its_start() {
	export QUOLVA_BACKOFF_START_S=1 QUOLVA_BACKOFF_MAX_S=8 QUOLVA_GOOD_RUN_S=2
	stand_in quolva v1 'case $n in 1 | 2) exit 1 ;; 3) sleep 3; exit 1 ;; esac; exit 0'
	start_launcher
	wait_launcher 15 || return
	expect_eq "pauses" "$(grep -o 'again in [0-9]* s' launcher.err)" "again in 1 s
again in 2 s
again in 1 s"
}

# --- updates ---------------------------------------------------------------------

test_update_is_installed_and_reported() {
	export QUOLVA_UPDATE_WAIT_S=5
	stand_in quolva v1 '[ "$n" -eq 1 ] && exit 99; exit 0'
	stand_in tmp/quolva v2 "$reaches_market_then_stops"
	chmod 0777 tmp/quolva
	start_launcher -v
	wait_launcher 10 || return
	expect_eq "launcher status" "$launcher_status" 0
	expect_eq "starts" "$(cat starts.log)" "v1 -v
v2 -v"
	expect_eq "installed version" "$(version_of quolva)" v2
	expect_eq "kept version" "$(version_of quolva.prev)" v1
	expect_eq "installed mode" "$(stat -c %a quolva)" 755
	[ -e tmp/quolva ] && fail "tmp/quolva is still staged"
	[ -e .update-trial ] && fail ".update-trial left behind"
	report=$(cat seen-updateinfo.log)
	expect_report 1 "$report"
	expect_eq "report lines" "$(wc -l <seen-updateinfo.log)" 1
}

test_new_version_that_never_reaches_market_is_rolled_back() {
	export QUOLVA_UPDATE_WAIT_S=2
	# A marker from the old version's run must not count for the new one.
	touch .prgrunok
	stand_in quolva v1 '[ "$n" -eq 1 ] && exit 99; exit 0'
	stand_in tmp/quolva v2 "$runs_until_signal"
	start_launcher
	wait_launcher 15 || return
	expect_eq "launcher status" "$launcher_status" 0
	expect_eq "starts" "$(cat starts.log)" "v1
v2
v1"
	expect_eq "new version stopped by" "$(cat signals.log 2>/dev/null)" TERM
	expect_eq "version after rollback" "$(version_of quolva)" v1
	[ -e .update-trial ] && fail ".update-trial left behind"
	report=$(sed -n 2p seen-updateinfo.log)
	expect_report 0 "$report"
	expect_contains "report" "$report" "did not reach market data within 2 s"
}

test_new_version_that_ends_at_once_is_rolled_back() {
	# The long wait shows the rollback does not wait for the time limit.
	export QUOLVA_UPDATE_WAIT_S=30
	for case in 'exit 1|exited with status 1' 'exit 0|exited with status 0' \
		'kill -s KILL $$|was killed by signal 9'; do
		rm -rf ./* ./.[!.]*
		stand_in quolva v1 '[ "$n" -eq 1 ] && exit 99; exit 0'
		stand_in tmp/quolva v2 "${case%%|*}"
		start_launcher
		wait_launcher 8 || return
		expect_eq "starts ($case)" "$(cat starts.log)" "v1
v2
v1"
		expect_eq "version after rollback ($case)" "$(version_of quolva)" v1
		report=$(sed -n 2p seen-updateinfo.log)
		expect_report 0 "$report"
		expect_contains "report" "$report" "${case#*|} before reaching market data"
	done
}

test_unusable_staged_program_is_not_installed() {
	for case in nothing directory not-executable symlink; do
		rm -rf ./* ./.[!.]*
		stand_in quolva v1 '[ "$n" -eq 1 ] && exit 99; exit 0'
		stand_in elsewhere/quolva v2 "$reaches_market_then_stops"
		mkdir tmp
		case $case in
		directory) mkdir tmp/quolva ;;
		not-executable) cp elsewhere/quolva tmp/quolva && chmod 0644 tmp/quolva ;;
		symlink) ln -s "$PWD/elsewhere/quolva" tmp/quolva ;;
		esac
		start_launcher
		wait_launcher 5 || return
		expect_eq "starts ($case)" "$(cat starts.log)" "v1
v1"
		expect_eq "program ($case)" "$(version_of quolva)" v1
		[ -e quolva.prev ] && fail "quolva.prev made ($case)"
		[ -e .update-trial ] && fail ".update-trial left behind ($case)"
		report=$(cat seen-updateinfo.log)
		expect_report 0 "$report"
		case $case in
		nothing) expect_contains "report" "$report" "No new version is staged" ;;
		*) expect_contains "report" "$report" "not an executable regular file" ;;
		esac
	done
}

test_interrupted_trial_resumes_when_the_launcher_starts_again() {
	stand_in quolva v1 '[ "$n" -eq 1 ] && exit 99; exit 0'
	stand_in tmp/quolva v2 "$runs_until_signal"
	start_launcher
	wait_for '[ -e ready ]' 5 || fail "the new version did not start"
	kill -s TERM "$launcher_pid"
	wait_launcher 5 || return
	expect_eq "new version received" "$(cat signals.log 2>/dev/null)" TERM
	[ -e .update-trial ] || fail "no .update-trial after the launcher was stopped mid-trial"
	expect_eq "version while the trial is open" "$(version_of quolva)" v2

	export QUOLVA_UPDATE_WAIT_S=2
	start_launcher
	wait_launcher 15 || return
	expect_eq "starts" "$(cat starts.log)" "v1
v2
v2
v1"
	expect_eq "version after rollback" "$(version_of quolva)" v1
	expect_report 0 "$(tail -n 1 seen-updateinfo.log)"
}

# A trial is resumed once; cut short again (as by systemd's watchdog ending a version
# that hangs, over and over) it rolls back rather than start the same version for ever.
test_trial_cut_short_twice_rolls_back() {
	stand_in quolva v1 '[ "$n" -eq 1 ] && exit 99; exit 0'
	stand_in tmp/quolva v2 "$runs_until_signal"
	start_launcher
	wait_for '[ -e ready ]' 5 || fail "the new version did not start"
	kill -s TERM "$launcher_pid"
	wait_launcher 5 || return
	rm -f ready
	start_launcher
	wait_for '[ -e ready ]' 5 || fail "the resumed trial did not start"
	kill -s TERM "$launcher_pid"
	wait_launcher 5 || return
	[ -e .update-trial ] || fail "no .update-trial after the resumed trial was stopped"

	start_launcher
	wait_launcher 10 || return
	expect_eq "launcher status" "$launcher_status" 0
	expect_eq "starts" "$(cat starts.log)" "v1
v2
v2
v1"
	expect_eq "version after rollback" "$(version_of quolva)" v1
	[ -e .update-trial ] && fail ".update-trial left behind"
	report=$(tail -n 1 seen-updateinfo.log)
	expect_report 0 "$report"
	expect_contains "report" "$report" "stopped twice before reaching market data"
}

test_trial_window_is_counted_by_the_clock() {
	export QUOLVA_UPDATE_WAIT_S=3
	stand_in quolva v1 '[ "$n" -eq 1 ] && exit 99; exit 0'
	stand_in tmp/quolva v2 'trap "cut -d\" \" -f1 /proc/uptime >term-time; exit 0" TERM
touch ready
while :; do sleep 0.1; done'
	start_launcher
	wait_for '[ -e ready ]' 5 || fail "the new version did not start"
	# A launcher held up for 4 s (a loaded box) must not count that time as nothing:
	# it ends the trial as soon as it runs again, past the 3 s.
	kill -s STOP "$launcher_pid"
	sleep 4
	kill -s CONT "$launcher_pid"
	wait_launcher 15 || return
	expect_eq "starts" "$(cat starts.log)" "v1
v2
v1"
	window=$(awk 'NR == FNR { term = $1; next } FNR == 2 { printf "%d", ($1 < 0 ? 0 : (term - $1) * 100) }' \
		term-time start-times.log)
	if [ -z "$window" ] || [ "$window" -lt 300 ] || [ "$window" -gt 520 ]; then
		fail "the new version was stopped ${window:-?}/100 s after its start, not once the launcher ran again"
	fi
}

# A new version that hangs is stopped when its window ends: SIGTERM, and SIGKILL once
# the 10 s grace has passed. One that dies on SIGTERM is gone, and the previous version
# back, within its window plus a second.
test_hung_new_version_is_stopped_when_its_window_ends() {
	export QUOLVA_UPDATE_WAIT_S=2
	for case in 'dies on SIGTERM||2|3' 'ignores SIGTERM|trap "" TERM|12|14'; do
		IFS='|' read -r what code earliest latest <<-EOF
			$case
		EOF
		rm -rf ./* ./.[!.]*
		stand_in quolva v1 '[ "$n" -eq 1 ] && exit 99; exit 0'
		stand_in tmp/quolva v2 "$code
echo \$\$ >hung.pid
while :; do sleep 0.1; done"
		start_launcher
		wait_launcher 20 || return
		expect_eq "starts ($what)" "$(cat starts.log)" "v1
v2
v1"
		# From the new version's start to the previous one's, in 1/100 s. Each stand-in
		# notes its start once its shell runs, which on a loaded machine is a little after
		# the launcher started it, and the launcher counts from then: the gap may come out
		# that little short of the window.
		gap=$(awk 'NR == 2 { start = $1 } NR == 3 { printf "%d", ($1 - start) * 100 }' start-times.log)
		if [ -z "$gap" ] || [ "$gap" -lt $((earliest * 100 - 30)) ] || [ "$gap" -gt $((latest * 100)) ]; then
			fail "the previous version started ${gap:-?}/100 s after the hung one ($what), not within ${earliest}-${latest} s"
		fi
		kill -0 "$(cat hung.pid)" 2>/dev/null && fail "the hung version still runs ($what)"
		expect_contains "report ($what)" "$(sed -n 2p seen-updateinfo.log)" "did not reach market data within 2 s"
	done
}

test_failed_restore_stops_instead_of_running_the_rejected_version() {
	stand_in quolva v1 '[ "$n" -eq 1 ] && exit 99; exit 0'
	# The new version leaves something in the way of the previous one.
	stand_in tmp/quolva v2 'rm -f quolva.prev; mkdir quolva.prev; exit 1'
	start_launcher
	wait_launcher 10 || return
	expect_eq "launcher status" "$launcher_status" 2
	expect_eq "starts" "$(cat starts.log)" "v1
v2"
	expect_contains "log" "$(cat launcher.err)" "stopping rather than run the rejected version"
	report=$(cat .updateinfo)
	expect_report 0 "$report"
	expect_contains "report" "$report" "could not be put back"

	# Started again, it still refuses until someone has put a program back.
	start_launcher
	wait_launcher 5 || return
	expect_eq "launcher status when started again" "$launcher_status" 2
	expect_eq "starts after the second launcher" "$(wc -l <starts.log)" 2
}

test_newer_packaged_program_is_installed_with_a_trial() {
	export QUOLVA_UPDATE_WAIT_S=5
	for case in 'newer, reaches market|1.2|reaches|1.2|1.2' 'newer, ends at once|1.2|exit 1|1.2 1.1|1.1' \
		'older|1.0|reaches|1.1|1.1' 'the same version|1.1|reaches|1.1|1.1'; do
		IFS='|' read -r what packaged behaviour expected_starts expected_program <<-EOF
			$case
		EOF
		rm -rf ./* ./.[!.]*
		[ "$behaviour" = reaches ] && behaviour=$reaches_market_then_stops
		# Whichever runs last stops the launcher.
		stand_in quolva 1.1 'exit 0'
		stand_in package/quolva "$packaged" "$behaviour"
		export QUOLVA_PACKAGED_PROGRAM="$PWD/package/quolva"
		start_launcher
		wait_launcher 15 || return
		expect_eq "starts ($what)" "$(tr '\n' ' ' <starts.log | sed 's/ $//')" "$expected_starts"
		expect_eq "program after ($what)" "$(version_of quolva)" "$expected_program"
		case $what in
		newer,*)
			expect_report 1 "$(head -n 1 seen-updateinfo.log)"
			expect_contains "report ($what)" "$(head -n 1 seen-updateinfo.log)" "1.2 installed from the package"
			;;
		*) [ -e quolva.prev ] && fail "quolva.prev made ($what)" ;;
		esac
		if [ "$behaviour" = "exit 1" ]; then
			expect_report 0 "$(sed -n 2p seen-updateinfo.log)"
			# A packaged program that failed its trial is not tried again.
			start_launcher
			wait_launcher 10 || return
			expect_eq "starts after a second launcher ($what)" "$(tr '\n' ' ' <starts.log | sed 's/ $//')" \
				"$expected_starts 1.1"
		fi
	done
}

# helper FILE NAME: a stand-in update helper whose content names it.
helper() {
	mkdir -p "$(dirname "$1")"
	printf '#!/bin/sh\n# %s\n' "$2" >"$1"
	chmod 0755 "$1"
}

helper_name() {
	sed -n 's/^# //p' "$1" 2>/dev/null
}

test_update_installs_the_helper_with_the_program_and_rolls_both_back() {
	export QUOLVA_UPDATE_WAIT_S=5
	for case in 'staged, reaches market|h2|reaches|h2|h1' 'staged, ends at once|h2|exit 1|h1|' \
		'none staged, reaches market||reaches|h1|'; do
		IFS='|' read -r what staged behaviour expected_helper expected_kept <<-EOF
			$case
		EOF
		rm -rf ./* ./.[!.]*
		[ "$behaviour" = reaches ] && behaviour=$reaches_market_then_stops
		stand_in quolva v1 '[ "$n" -eq 1 ] && exit 99; exit 0'
		helper quolva-update h1
		stand_in tmp/quolva v2 "$behaviour"
		[ -n "$staged" ] && helper tmp/quolva-update "$staged" && chmod 0777 tmp/quolva-update
		start_launcher
		wait_launcher 15 || return
		expect_eq "helper ($what)" "$(helper_name quolva-update)" "$expected_helper"
		expect_eq "kept helper ($what)" "$(helper_name quolva-update.prev)" "$expected_kept"
		expect_eq "helper mode ($what)" "$(stat -c %a quolva-update)" 755
		[ -e tmp/quolva-update ] && fail "tmp/quolva-update is still staged ($what)"
	done
}

test_unusable_staged_helper_installs_nothing() {
	for case in directory not-executable symlink; do
		rm -rf ./* ./.[!.]*
		stand_in quolva v1 '[ "$n" -eq 1 ] && exit 99; exit 0'
		helper quolva-update h1
		stand_in tmp/quolva v2 "$reaches_market_then_stops"
		helper elsewhere/quolva-update h2
		case $case in
		directory) mkdir tmp/quolva-update ;;
		not-executable) cp elsewhere/quolva-update tmp/quolva-update && chmod 0644 tmp/quolva-update ;;
		symlink) ln -s "$PWD/elsewhere/quolva-update" tmp/quolva-update ;;
		esac
		start_launcher
		wait_launcher 5 || return
		expect_eq "starts ($case)" "$(cat starts.log)" "v1
v1"
		expect_eq "program ($case)" "$(version_of quolva)" v1
		expect_eq "helper ($case)" "$(helper_name quolva-update)" h1
		report=$(cat seen-updateinfo.log)
		expect_report 0 "$report"
		expect_contains "report ($case)" "$report" "tmp/quolva-update is not an executable regular file"
	done
}

test_newer_packaged_program_brings_its_helper() {
	export QUOLVA_UPDATE_WAIT_S=5
	stand_in quolva 1.1 'exit 0'
	helper quolva-update h1
	stand_in package/quolva 1.2 "$reaches_market_then_stops"
	helper package/quolva-update h2
	export QUOLVA_PACKAGED_PROGRAM="$PWD/package/quolva"
	start_launcher
	wait_launcher 15 || return
	expect_eq "program" "$(version_of quolva)" 1.2
	expect_eq "helper" "$(helper_name quolva-update)" h2
	expect_eq "packaged helper" "$(helper_name package/quolva-update)" h2
}

# Whoever can write the working directory may plant links at the names the launcher
# writes; the launcher replaces such a link and never writes through it. The stand-ins
# plant them (with ./plant) just before the launcher writes each name.
test_links_planted_at_the_markers_are_replaced_not_written_through() {
	export QUOLVA_UPDATE_WAIT_S=5
	markers='.updateinfo .update-trial .rollback-failed .package-rejected'
	temp_names='.updateinfo.new .update-trial.new quolva.prev.new quolva.package quolva-update.package'
	for case in 'update, reaches market|0' 'package, ends at once|0' 'update, previous cannot be put back|2'; do
		IFS='|' read -r what expected_status <<-EOF
			$case
		EOF
		rm -rf ./* ./.[!.]*
		# plant NAME...: a link at each NAME to a file of its own under victims/.
		cat >plant <<-'EOF'
			mkdir -p victims
			for name in "$@"; do
				[ -e "victims/$name" ] || echo untouched >"victims/$name"
				rm -rf "$name"
				ln -s "$PWD/victims/$name" "$name"
			done
		EOF
		helper quolva-update h1
		case $what in
		update,*)
			stand_in quolva v1 "[ \"\$n\" -eq 1 ] && { sh plant $markers $temp_names; exit 99; }; exit 0"
			helper tmp/quolva-update h2
			;;
		package,*)
			stand_in quolva 1.1 'exit 0'
			sh plant $temp_names
			export QUOLVA_PACKAGED_PROGRAM="$PWD/package/quolva"
			helper package/quolva-update h2
			;;
		esac
		case $what in
		*reaches*) stand_in tmp/quolva v2 "sh plant $markers; $reaches_market_then_stops" ;;
		package,*) stand_in package/quolva 1.2 "sh plant $markers; exit 1" ;;
		*) stand_in tmp/quolva v2 "sh plant $markers; rm -f quolva.prev; mkdir quolva.prev; exit 1" ;;
		esac
		start_launcher
		wait_launcher 15 || return
		expect_eq "launcher status ($what)" "$launcher_status" "$expected_status"
		for victim in victims/* victims/.[!.]*; do
			[ -e "$victim" ] || continue
			expect_eq "file behind the link ${victim#victims/} ($what)" "$(cat "$victim")" untouched
		done
		case $what in
		*reaches*)
			expect_report 1 "$(cat seen-updateinfo.log)"
			expect_eq "program ($what)" "$(version_of quolva)" v2
			;;
		package,*)
			expect_report 0 "$(sed -n 2p seen-updateinfo.log)"
			[ -L .package-rejected ] && fail ".package-rejected is still a link"
			expect_eq ".package-rejected" "$(cat .package-rejected 2>/dev/null)" "$(cksum <package/quolva)"
			;;
		*)
			[ -f .rollback-failed ] && [ ! -L .rollback-failed ] || fail ".rollback-failed is not a file of its own"
			expect_report 0 "$(cat .updateinfo)"
			;;
		esac
	done
}

# --- signals ----------------------------------------------------------------------

test_term_and_int_reach_the_daemon_and_end_the_launcher() {
	for case in TERM:143 INT:130; do
		signal=${case%:*}
		rm -rf ./* ./.[!.]*
		stand_in quolva v1 "$runs_until_signal"
		start_launcher
		wait_for '[ -e ready ]' 5 || fail "the daemon did not start"
		kill -s "$signal" "$launcher_pid"
		wait_launcher 5 || return
		expect_eq "launcher status after SIG$signal" "$launcher_status" "${case#*:}"
		# The daemon takes a second to end: the launcher must have waited for it.
		expect_eq "daemon received" "$(cat signals.log 2>/dev/null)" "$signal"
		kill -0 "$(cat daemon.pid)" 2>/dev/null && fail "the daemon outlived the launcher"
		expect_eq "starts" "$(wc -l <starts.log)" 1
	done
}

test_signal_during_a_pause_ends_the_launcher_at_once() {
	stand_in quolva v1 'exit 1'
	start_launcher
	wait_for 'grep -q "again in 30 s" launcher.err' 5 || fail "no pause before the restart"
	kill -s TERM "$launcher_pid"
	wait_launcher 3 || return
	expect_eq "launcher status" "$launcher_status" 143
	expect_eq "starts" "$(wc -l <starts.log)" 1
}

# --- setting up -------------------------------------------------------------------

test_first_start_copies_the_packaged_program() {
	stand_in package/quolva v0 'exit 0'
	export QUOLVA_PACKAGED_PROGRAM="$PWD/package/quolva"
	start_launcher
	wait_launcher 5 || return
	expect_eq "launcher status" "$launcher_status" 0
	expect_eq "starts" "$(cat starts.log)" v0
	if [ ! -x quolva ] || [ -L quolva ]; then
		fail "./quolva is not an executable copy"
	fi

	rm -f quolva
	export QUOLVA_PACKAGED_PROGRAM="$PWD/package/missing"
	start_launcher
	wait_launcher 5 || return
	expect_eq "launcher status without any program" "$launcher_status" 2
	expect_contains "message" "$(cat launcher.err)" "no packaged program"
}

test_start_copies_the_packaged_helper_only_when_there_is_none() {
	stand_in quolva v1 'exit 0'
	stand_in package/quolva v1 'exit 0'
	helper package/quolva-update packaged
	export QUOLVA_PACKAGED_PROGRAM="$PWD/package/quolva"
	start_launcher
	wait_launcher 5 || return
	expect_eq "helper copied" "$(helper_name quolva-update)" packaged
	if [ ! -x quolva-update ] || [ -L quolva-update ]; then
		fail "./quolva-update is not an executable copy"
	fi
	# One installed by an update stays.
	helper quolva-update updated
	start_launcher
	wait_launcher 5 || return
	expect_eq "helper kept" "$(helper_name quolva-update)" updated
}

test_bad_timing_settings_stop_before_any_start() {
	stand_in quolva v1 'exit 0'
	for value in abc 0 08 -5 '1 2'; do
		export QUOLVA_BACKOFF_START_S="$value"
		start_launcher
		wait_launcher 5 || return
		expect_eq "launcher status for '$value'" "$launcher_status" 2
	done
	export QUOLVA_BACKOFF_START_S=10 QUOLVA_BACKOFF_MAX_S=5
	start_launcher
	wait_launcher 5 || return
	expect_eq "launcher status for a cap below the start" "$launcher_status" 2
	[ -e starts.log ] && fail "the daemon was started"
}

# --- runner -----------------------------------------------------------------------

passed=0
failed=0
# shellcheck disable=SC2013  # test names are single words
for test in $(sed -n 's/^\(test_[a-z0-9_]*\)() {$/\1/p' "$0"); do
	mkdir "$root/$test"
	# Each test in a subshell of its own: its directory, its settings, its failures.
	if (
		cd "$root/$test" || exit 1
		result=passed
		launcher_pid=
		"$test"
		stop_leftovers
		if [ "$result" = passed ]; then
			exit 0
		fi
		echo "    launcher's standard error:"
		sed 's/^/      /' launcher.err 2>/dev/null
		exit 1
	) >"$root/$test.out" 2>&1; then
		passed=$((passed + 1))
		echo "ok   $test"
	else
		failed=$((failed + 1))
		echo "FAIL $test"
		cat "$root/$test.out"
	fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

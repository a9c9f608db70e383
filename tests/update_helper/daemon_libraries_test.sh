#!/bin/sh
# The daemon, which holds the API key and the passwords, must not load libarchive:
# only the update helper parses a downloaded release. ldd lists every library a
# program loads, those its libraries need included.
#   sh tests/update_helper/daemon_libraries_test.sh build/quolva build/quolva-update
set -u
daemon=$1
helper=$2
daemon_libraries=$(ldd "$daemon") || { echo "FAIL: ldd $daemon"; exit 1; }
helper_libraries=$(ldd "$helper") || { echo "FAIL: ldd $helper"; exit 1; }
# The check must be able to see the library at all: the helper loads it.
if ! printf '%s\n' "$helper_libraries" | grep -q 'libarchive\.so'; then
	echo "FAIL: ldd does not show libarchive for the helper $helper either; the check proves nothing"
	exit 1
fi
if printf '%s\n' "$daemon_libraries" | grep 'libarchive'; then
	echo "FAIL: the daemon $daemon loads libarchive"
	exit 1
fi
echo "ok: the daemon loads no libarchive; the update helper does"

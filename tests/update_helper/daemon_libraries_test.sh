#!/bin/sh
# The daemon, which holds the API key and the passwords, must load neither libarchive
# nor libcurl: only the update helper parses a downloaded release and fetches through
# proxies and redirects. ldd lists every library a program loads, those its libraries
# need included.
#   sh tests/update_helper/daemon_libraries_test.sh build/quolva build/quolva-update
set -u
daemon=$1
helper=$2
daemon_libraries=$(ldd "$daemon") || { echo "FAIL: ldd $daemon"; exit 1; }
helper_libraries=$(ldd "$helper") || { echo "FAIL: ldd $helper"; exit 1; }
for library in libarchive libcurl; do
	# The check must be able to see the library at all: the helper loads it.
	if ! printf '%s\n' "$helper_libraries" | grep -q "$library\\.so"; then
		echo "FAIL: ldd does not show $library for the helper $helper either; the check proves nothing"
		exit 1
	fi
	if printf '%s\n' "$daemon_libraries" | grep "$library"; then
		echo "FAIL: the daemon $daemon loads $library"
		exit 1
	fi
done
echo "ok: the daemon loads no libarchive and no libcurl; the update helper does"

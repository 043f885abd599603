#!/bin/sh
# fetch_systemd_coredump.sh <directory>
# Unpacks Debian's systemd-coredump package into <directory> (the program ends
# up in <directory>/lib/systemd/systemd-coredump) without installing it:
# installing it would point the machine's core pattern at it for every process.
# The version is the installed systemd's, whose private library it links.
# Prints why not and exits 1 when that is not possible here.
set -eu
dest=$1
program=$dest/lib/systemd/systemd-coredump
[ -x "$program" ] && exit 0
for tool in apt-get dpkg dpkg-query; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool is missing (not a Debian system?)"; exit 1; }
done
version=$(dpkg-query -W -f='${Version}' systemd 2>/dev/null) || { echo "the systemd package is not installed"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
apt-get download "systemd-coredump=$version" >download.log 2>&1 \
    || { echo "apt-get download systemd-coredump=$version failed: $(tail -n 1 download.log)"; exit 1; }
mkdir -p "$dest"
dpkg -x systemd-coredump_*.deb "$dest"
[ -x "$program" ] || { echo "the package holds no $program"; exit 1; }

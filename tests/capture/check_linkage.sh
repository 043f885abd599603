#!/bin/sh
# check_linkage.sh <pelcor> <pelcor-analyse> <pelcor-followup>
# pelcor, which holds the crashed process, loads neither Qt nor libdw: none of
# them is among what the dynamic loader maps for it (its whole dependency
# tree). pelcor-analyse loads Qt Core and libdw but nothing of the GUI or the
# network; the follow-up program does load those, which shows that the
# pattern finds them where they are.
set -eu

pelcor=$1 analyse=$2 followup=$3
gui='libQt[56](Gui|Widgets|Network|XcbQpa|DBus)|libX11|libxcb|libGL|libEGL|libfreetype|libfontconfig|libxkbcommon|libharfbuzz|libpng'

fail() { echo "FAIL: $*" >&2; exit 1; }

loaded() { ldd "$1" | awk '{ print $1 }'; }

capturing=$(loaded "$pelcor") || fail "ldd $pelcor"
unwanted=$(printf '%s\n' "$capturing" | grep -E "libQt|libdw|libelf|$gui" || true)
[ -z "$unwanted" ] || fail "pelcor loads $(echo $unwanted)"

analysing=$(loaded "$analyse") || fail "ldd $analyse"
unwanted=$(printf '%s\n' "$analysing" | grep -E "$gui" || true)
[ -z "$unwanted" ] || fail "pelcor-analyse loads $(echo $unwanted)"
for wanted in libdw 'libQt[56]Core'; do
    printf '%s\n' "$analysing" | grep -q "$wanted" || fail "pelcor-analyse does not load $wanted"
done

following=$(loaded "$followup") || fail "ldd $followup"
for wanted in 'libQt[56]Widgets' 'libQt[56]Network' libX11; do
    printf '%s\n' "$following" | grep -q "$wanted" || fail "pelcor-followup does not load $wanted"
done
echo "pelcor loads $(printf '%s\n' "$capturing" | wc -l) libraries, pelcor-analyse $(printf '%s\n' "$analysing" | wc -l), pelcor-followup $(printf '%s\n' "$following" | wc -l)"

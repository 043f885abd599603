#!/bin/sh
# check_linkage.sh <pelcor> <pelcor-followup>
# The collecting pelcor, which the crashed process waits for, loads neither the
# GUI nor the network: none of those libraries is among what the dynamic loader
# maps for it (its whole dependency tree). The follow-up program does load them,
# which shows that the pattern finds them where they are.
set -eu

pelcor=$1 followup=$2
gui='libQt[56](Gui|Widgets|Network|XcbQpa|DBus)|libX11|libxcb|libGL|libEGL|libfreetype|libfontconfig|libxkbcommon|libharfbuzz|libpng'

fail() { echo "FAIL: $*" >&2; exit 1; }

loaded() { ldd "$1" | awk '{ print $1 }'; }

collecting=$(loaded "$pelcor") || fail "ldd $pelcor"
unwanted=$(printf '%s\n' "$collecting" | grep -E "$gui" || true)
[ -z "$unwanted" ] || fail "pelcor loads $(echo $unwanted)"
printf '%s\n' "$collecting" | grep -q 'libdw' || fail "pelcor does not load libdw: $(echo $collecting)"

following=$(loaded "$followup") || fail "ldd $followup"
for wanted in 'libQt[56]Widgets' 'libQt[56]Network' libX11; do
    printf '%s\n' "$following" | grep -q "$wanted" || fail "pelcor-followup does not load $wanted"
done
echo "pelcor loads $(printf '%s\n' "$collecting" | wc -l) libraries, pelcor-followup $(printf '%s\n' "$following" | wc -l)"

#!/bin/sh
# check_lean_configure.sh <cmake> <source dir> <Qt major version> <c++ compiler> [<prefix path>]
# Configures the source tree with the options of docs/flatpak.md's manifest, as
# written there, while pkg-config refuses the decompression libraries, and checks
# what that build would make: the libraries and pelcor's programs, and no test,
# benchmark, fuzz target or core-dump processor. Configuring alone takes seconds,
# where building that variant again in every suite would take minutes.
set -eu

[ $# -ge 4 ] || { echo "usage: $0 <cmake> <source dir> <Qt major> <c++> [<prefix path>]" >&2; exit 2; }
cmake=$1 source=$2 major=$3 cxx=$4 prefix_path=${5:-}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# The manifest's config-opts lines ("      - -DNAME=value"); a commented one is not taken.
options=$(sed -n 's/^ *- \(-D[A-Za-z_0-9]*=[^ ]*\) *$/\1/p' "$source/docs/flatpak.md")
for wanted in -DBUILD_TESTING=OFF -DOSTREL_BUILD_COREDUMP_PROCESSOR=OFF; do
    echo "$options" | grep -qx -- "$wanted" || fail "docs/flatpak.md's manifest does not pass $wanted: $options"
done

# A pkg-config that answers as a system without libzstd, liblz4 and liblzma
# would, and notes every question asked.
real_pkg_config=$(command -v pkg-config) || fail "pkg-config is not installed"
asked=$scratch/pkg-config.log
cat >"$scratch/pkg-config" <<EOF
#!/bin/sh
echo "\$*" >>'$asked'
for arg; do
    case \$arg in
    libzstd* | liblz4* | liblzma*) exit 1 ;;
    esac
done
exec '$real_pkg_config' "\$@"
EOF
chmod +x "$scratch/pkg-config"

log=$scratch/configure.log
# shellcheck disable=SC2086 # one option a line, none with spaces
"$cmake" -G "Unix Makefiles" -S "$source" -B "$scratch/build" $options \
    -DOSTREL_QT_MAJOR_VERSION="$major" -DCMAKE_CXX_COMPILER="$cxx" \
    ${prefix_path:+-DCMAKE_PREFIX_PATH="$prefix_path"} \
    -DPKG_CONFIG_EXECUTABLE="$scratch/pkg-config" >"$log" 2>&1 \
    || { cat "$log" >&2; fail "configure with: $options (its output above)"; }
if grep -q 'CMake .*Warning' "$log"; then
    cat "$log" >&2
    fail "configure warns (its output above)"
fi

if grep -E 'libzstd|liblz4|liblzma' "$asked" >&2; then
    fail "the configure asked pkg-config for a decompression library (above)"
fi
for module in libdw libelf libdebuginfod; do
    grep -qw "$module" "$asked" || fail "the configure never asked pkg-config for $module: $(cat "$asked")"
done

"$cmake" --build "$scratch/build" --target help >"$scratch/help" 2>&1 \
    || { cat "$scratch/help" >&2; fail "cmake --build --target help"; }
targets=$(sed -n 's/^\.\.\. \([^ ]*\).*/\1/p' "$scratch/help")
[ -n "$targets" ] || fail "no targets in: $(cat "$scratch/help")"
for target in Ostrel OstrelGui NolvaAboutData pelcor pelcor-analyse pelcor-followup install; do
    echo "$targets" | grep -qx -- "$target" || fail "no target $target among: $(echo $targets)"
done
unwanted=$(echo "$targets" | grep -E -x 'test|tst_.*|fuzz_.*|fuzzers|ostrel_bench|crashapp|standin_reporter|pelcor-coredump-processor|pelcor_coredump' || true)
[ -z "$unwanted" ] || fail "the lean build would also make: $(echo $unwanted)"

echo "the lean build configures: $(echo "$targets" | wc -l) targets, none of the suite"

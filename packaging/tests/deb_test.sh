#!/usr/bin/env bash
# Makes the .deb from the build with cpack into a temporary folder and checks what dpkg and
# Debian's tools read from it: the maintainer, the database drivers it depends on, the
# description, the version of the changelog, the maintainer scripts, the copyright file and
# changelog where Debian looks for them, the systemd units where systemd looks for a package's
# units, and the manual pages of the programs named in CARDLINK_MAN_PROGRAMS (set by ctest).
#   deb_test.sh BUILD_DIR [CPACK]
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

build=$1
cpack=${2:-cpack}
man_programs=${CARDLINK_MAN_PROGRAMS?the programs that have a manual page, space-separated}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cpack" --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    fail "cpack: $(cat "$work/cpack.log")"
debs=("$work"/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}

field() {
    dpkg-deb -f "$deb" "$1"
}
[ "$(field Package)" = card-reader-suite ] || fail "Package: $(field Package)"
[ "$(field Maintainer)" = "Card reader suite maintainers <maintainers@card-reader-suite.invalid>" ] ||
    fail "Maintainer: $(field Maintainer)"
# The database drivers are plugins, which the shared library scan cannot find.
depends=$(field Depends)
for driver in libqt6sql6-sqlite libqt6sql6-psql; do
    grep -Eq "(^|, )$driver(,|\$| )" <<<"$depends" || fail "Depends lacks $driver: $depends"
done
description=$(field Description)
[ "$(grep -c . <<<"$description")" -ge 4 ] || fail "no long description: $description"

doc=./usr/share/doc/card-reader-suite
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" "$doc/copyright" "$doc/changelog.gz" ||
    fail "no copyright and changelog.gz in /usr/share/doc/card-reader-suite"
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$work/$doc/copyright" || fail "the copyright file is not in Debian's machine-readable format"
grep -qx 'License: Expat' "$work/$doc/copyright" || fail "the copyright file names no license"
gzip -dc "$work/$doc/changelog.gz" >"$work/changelog"
version=$(dpkg-parsechangelog -l "$work/changelog" -S Version) || fail "the changelog does not parse"
[ "$version" = "$(field Version)" ] ||
    fail "the changelog's newest entry is $version, the package's version $(field Version)"

dpkg-deb --ctrl-tarfile "$deb" | tar -tv >"$work/control.list"
for script in postinst prerm postrm; do
    grep -Eq "^-rwxr-xr-x .* \\./$script\$" "$work/control.list" ||
        fail "no executable $script: $(cat "$work/control.list")"
done

dpkg-deb -c "$deb" >"$work/files.list"
for program in $man_programs; do
    grep -q " \\./opt/card-reader-suite/share/man/man1/$program\\.1\\.gz\$" "$work/files.list" ||
        fail "no manual page for $program in the package"
done

# --- the systemd units: in /lib/systemd/system as the examples have them, naming the package's
# programs, folder and user; enabled by nothing in the package, and enabled by systemctl as the
# documents say (systemctl enable --now logharvest.timer cardloader.path readerwatch.service
# siteconsole.service).
root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
units=$root/lib/systemd/system
examples=$root/opt/card-reader-suite/share/doc/card-reader-suite/examples
enableable="logharvest.timer cardloader.path readerwatch.service siteconsole.service sitefeed.service"
for unit in $enableable logharvest.service cardloader.service card-reader-alert@.service; do
    [ -f "$units/$unit" ] || fail "$unit is not in /lib/systemd/system: $(ls "$units" 2>&1)"
    cmp -s "$units/$unit" "$examples/$unit" ||
        fail "/lib/systemd/system/$unit differs from its example"
    mode=$(awk -v file="./lib/systemd/system/$unit" '$NF == file { print $1, $2 }' \
        "$work/files.list")
    [ "$mode" = "-rw-r--r-- root/root" ] || fail "/lib/systemd/system/$unit is $mode"
done
[ ! -e "$root/etc/systemd" ] ||
    fail "the package enables units itself: $(cd "$root" && find etc/systemd)"
mapfile -t programs < <(sed -n 's/^ExecStart=\(\/[^ ]*\).*/\1/p' "$units"/*.service | sort -u)
for program in "${programs[@]}"; do
    case $program in
        /bin/sh) ;;
        *) [ -x "$root$program" ] || fail "a unit runs $program, which the package does not hold" ;;
    esac
done
[ "${#programs[@]}" -ge 4 ] || fail "the units run [${programs[*]}]"
while read -r path; do
    [ -d "$root$path" ] || fail "a unit names the folder $path, which the package does not make"
done < <(sed -n 's/^ReadWritePaths=//p' "$units"/* | tr ' ' '\n' | sort -u)
user=$(sed -n 's/^User=//p' "$units"/* | sort -u)
[ "$user" = cardreaders ] || fail "the units run as [$user], not as the site's user"
grep -q "adduser --system .* $user\$" "$work/control/postinst" || fail "postinst does not add $user"
# The maintainer scripts note (postinst) and remove (postrm, purge) the links of every unit
# that can be enabled.
with_install=$(grep -l '^\[Install\]' "$units"/* | xargs -n1 basename | sort | xargs)
for script in postinst postrm; do
    listed=$(sed -n 's/^enableable_units="\(.*\)"$/\1/p' "$work/control/$script" |
        tr ' ' '\n' | sort | xargs)
    [ "$listed" = "$with_install" ] ||
        fail "$script handles the units [$listed], the package's are [$with_install]"
done
if command -v systemctl >/dev/null; then
    # shellcheck disable=SC2086
    systemctl --root="$root" enable $enableable >"$work/enable.log" 2>&1 ||
        fail "systemctl enable: $(cat "$work/enable.log")"
    for unit in $enableable; do
        [ -n "$(find "$root/etc/systemd/system" -path "*.wants/$unit")" ] ||
            fail "systemctl enable $unit made no link: $(cat "$work/enable.log")"
    done
else
    echo "note: no systemctl here, so enabling the units was not tried"
fi

echo "$(basename "$deb"): maintainer, description, changelog $version, scripts, documents," \
    "systemd units, manual pages"

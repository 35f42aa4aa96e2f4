#!/usr/bin/env bash
# Makes the .deb from the build with cpack into a temporary folder and checks what dpkg and
# Debian's tools read from it: the maintainer, the database drivers it depends on, the
# description, the version of the changelog, the maintainer scripts, the copyright file and
# changelog where Debian looks for them, and the manual pages of the programs named in
# CARDLINK_MAN_PROGRAMS (set by ctest).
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
for script in postinst postrm; do
    grep -Eq "^-rwxr-xr-x .* \\./$script\$" "$work/control.list" ||
        fail "no executable $script: $(cat "$work/control.list")"
done

dpkg-deb -c "$deb" >"$work/files.list"
for program in $man_programs; do
    grep -q " \\./opt/card-reader-suite/share/man/man1/$program\\.1\\.gz\$" "$work/files.list" ||
        fail "no manual page for $program in the package"
done

echo "$(basename "$deb"): maintainer, description, changelog $version, scripts, documents, manual pages"

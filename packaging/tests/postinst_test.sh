#!/usr/bin/env bash
# Runs the package's postinst with dash, as dpkg does, with the site folder moved into a
# temporary folder that already holds a logs.mdb and with stand-ins for the account and file
# tools and systemd's (maintscript_stubs.sh): an installation and an upgrade note the units'
# links for a later purge and enable or start nothing; a running systemd reads the units, and
# after an upgrade a running watch is restarted; a systemd that does not run, or dpkg working
# on another root, is left alone.
#   postinst_test.sh SOURCE_DIR
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=SCRIPTDIR/maintscript_stubs.sh
. "$(dirname "$0")/maintscript_stubs.sh"

site=$work/site
mkdir "$site"
touch "$site/logs.mdb"
postinst=$work/postinst
copy_script "$1/packaging/deb/postinst" "$postinst" "s|/opt/card-reader-suite/bin|$site|g"
grep -q "$site" "$postinst" || fail "the postinst no longer names the site folder it makes"

# The site's user exists already; the folder's owner and mode are not this test's matter.
printf '#!/bin/sh\nexit 0\n' >"$stubs/getent"
for tool in adduser chown chmod setpriv; do
    # shellcheck disable=SC2016
    printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n' "$tool" >"$stubs/$tool"
done
chmod 755 "$stubs"/*

note="deb-systemd-helper update-state logharvest.timer cardloader.path readerwatch.service siteconsole.service sitefeed.service"
reload="systemctl --system daemon-reload"
restart="deb-systemd-invoke try-restart readerwatch.service siteconsole.service sitefeed.service"
#   ARGUMENTS           SYSTEMD-RUNS  DPKG_ROOT  SYSTEMD CALLS (| between lines)
cases=(
    "configure|yes|-|$note|$reload"
    "configure 0.9.0|yes|-|$note|$reload|$restart"
    "configure|no|-|$note"
    "configure 0.9.0|no|-|$note"
    "configure 0.9.0|yes|/target|$note"
    "abort-upgrade 1.0.0|yes|-|"
)
for case in "${cases[@]}"; do
    IFS='|' read -r arguments runs root expected <<<"$case"
    what="postinst $arguments (systemd running: $runs, DPKG_ROOT=${root#-})"
    : >"$CALLS"
    systemd_running "$runs"
    [ "$root" = - ] && root=""
    # shellcheck disable=SC2086
    expect "$what: status" "$(DPKG_ROOT=$root run_script "$postinst" $arguments)" 0
    expect "$what: systemd calls" \
        "$(grep -E '^(systemctl|deb-systemd-)' "$CALLS" | tr '\n' '|' | sed 's/|$//')" "$expected"
done
expect_no_enabling postinst

echo "postinst: units noted and reloaded, a running watch restarted after an upgrade, none enabled"

#!/usr/bin/env bash
# Runs the package's prerm and postrm with dash, as dpkg does, against stand-ins for getent,
# deluser, delgroup and systemd's tools that keep the accounts in files and record every call
# (maintscript_stubs.sh): a removal stops the units and has a running systemd forget them, an
# upgrade stops nothing; purge removes the links of enabled units, the system user and its
# group, every other action leaves them, a second purge does nothing, and a missing or failing
# deluser never fails the purge.
#   postrm_test.sh SOURCE_DIR
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=SCRIPTDIR/maintscript_stubs.sh
. "$(dirname "$0")/maintscript_stubs.sh"

prerm=$work/prerm
postrm=$work/postrm
copy_script "$1/packaging/deb/prerm" "$prerm"
copy_script "$1/packaging/deb/postrm" "$postrm"

cat >"$stubs/getent" <<'STUB'
#!/bin/sh
grep -qx "$2" "$ACCOUNTS/$1"
STUB
# deluser|delgroup [OPTIONS] NAME: records the call, then removes NAME or fails as told.
cat >"$stubs/deluser" <<'STUB'
#!/bin/sh
tool=${0##*/}
echo "$tool $*" >>"$CALLS"
[ ! -e "$ACCOUNTS/$tool-fails" ] || exit 1
for name; do :; done
file=$ACCOUNTS/passwd
[ "$tool" = deluser ] || file=$ACCOUNTS/group
grep -vx "$name" "$file" >"$file.new" || true
mv "$file.new" "$file"
STUB
cp "$stubs/deluser" "$stubs/delgroup"
chmod 755 "$stubs"/*

export ACCOUNTS=$work/accounts

with_account() {
    rm -rf "$ACCOUNTS"
    mkdir "$ACCOUNTS"
    echo cardreaders >"$ACCOUNTS/passwd"
    echo cardreaders >"$ACCOUNTS/group"
    : >"$CALLS"
}

units_with_install="logharvest.timer cardloader.path readerwatch.service siteconsole.service sitefeed.service"
stop="deb-systemd-invoke stop $units_with_install logharvest.service cardloader.service"
reload="systemctl --system daemon-reload"

# --- prerm: only a removal on a running systemd stops the units
#   ACTION  SYSTEMD-RUNS  DPKG_ROOT  CALLS
prerm_cases=(
    "remove yes - $stop"
    "remove no - "
    "remove yes /target "
    "upgrade yes - "
    "deconfigure yes - "
    "failed-upgrade yes - "
)
for case in "${prerm_cases[@]}"; do
    read -r action runs root expected <<<"$case"
    with_account
    systemd_running "$runs"
    [ "$root" = - ] && root=""
    expect "prerm $action (systemd running: $runs, DPKG_ROOT=$root): status" \
        "$(DPKG_ROOT=$root run_script "$prerm" "$action")" 0
    expect "prerm $action (systemd running: $runs, DPKG_ROOT=$root): calls" "$(cat "$CALLS")" \
        "$expected"
done

# --- postrm: nothing but purge touches the accounts; a removal reloads a running systemd
for action in remove upgrade failed-upgrade abort-install abort-upgrade disappear; do
    for runs in yes no; do
        with_account
        systemd_running "$runs"
        expected=""
        [ "$action" = remove ] && [ "$runs" = yes ] && expected=$reload
        expect "postrm $action (systemd running: $runs): status" \
            "$(run_script "$postrm" "$action")" 0
        expect "postrm $action (systemd running: $runs): calls" "$(cat "$CALLS")" "$expected"
        expect "postrm $action: accounts" "$(cat "$ACCOUNTS/passwd" "$ACCOUNTS/group")" \
            "cardreaders"$'\n'"cardreaders"
    done
done
with_account
systemd_running yes
expect "postrm remove into another root: status" \
    "$(DPKG_ROOT=/target run_script "$postrm" remove)" 0
expect "postrm remove into another root: calls" "$(cat "$CALLS")" ""

systemd_running no
with_account
expect "purge: status" "$(run_script "$postrm" purge)" 0
expect "purge: calls" "$(cat "$CALLS")" "$(printf '%s\n' \
    "deb-systemd-helper purge $units_with_install" \
    "deluser --system --quiet --conf /etc/adduser.conf cardreaders" \
    "delgroup --system --only-if-empty --quiet --conf /etc/adduser.conf cardreaders")"
expect "purge: accounts left" "$(cat "$ACCOUNTS/passwd" "$ACCOUNTS/group")" ""
: >"$CALLS"
expect "second purge: status" "$(run_script "$postrm" purge)" 0
expect "second purge: calls" "$(cat "$CALLS")" "deb-systemd-helper purge $units_with_install"

with_account
touch "$ACCOUNTS/deluser-fails"
expect "purge with a failing deluser: status" "$(run_script "$postrm" purge)" 0
grep -q "cardreaders" "$work/err" || fail "a failing deluser was not reported: $(cat "$work/err")"

with_account
rm "$stubs/deluser" "$stubs/delgroup" "$stubs/deb-systemd-helper"
expect "purge without deluser and deb-systemd-helper: status" "$(run_script "$postrm" purge)" 0
grep -q "deluser is missing" "$work/err" ||
    fail "a missing deluser was not reported: $(cat "$work/err")"
expect "purge without deluser: accounts" "$(cat "$ACCOUNTS/passwd")" "cardreaders"
expect_no_enabling "prerm or postrm"

echo "prerm and postrm: a removal stops the units; purge removes their links, and the system" \
    "user once"

#!/usr/bin/env bash
# Runs the package's postrm with dash, as dpkg does, against stand-ins for getent, deluser and
# delgroup that keep their accounts in files and record every call: purge removes the system
# user and its group, every other action leaves them, a second purge does nothing, and a
# missing or failing deluser never fails the purge.
#   postrm_test.sh SOURCE_DIR
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

postrm=$1/packaging/deb/postrm
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stubs=$work/stubs
mkdir "$stubs"

cat >"$stubs/getent" <<'STUB'
#!/bin/sh
grep -qx "$2" "$ACCOUNTS/$1"
STUB
# deluser|delgroup [OPTIONS] NAME: records the call, then removes NAME or fails as told.
cat >"$stubs/deluser" <<'STUB'
#!/bin/sh
tool=${0##*/}
echo "$tool $*" >>"$ACCOUNTS/calls"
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
    : >"$ACCOUNTS/calls"
}

run_postrm() {  # ACTION [PATH]: the status of postrm
    local status=0
    env PATH="${2:-$stubs:/usr/bin}" ACCOUNTS="$ACCOUNTS" dash "$postrm" "$1" \
        >"$work/out" 2>"$work/err" || status=$?
    echo "$status"
}

expect() {  # WHAT ACTUAL EXPECTED
    [ "$2" = "$3" ] || fail "$1: expected [$3], got [$2]"
}

for action in remove upgrade failed-upgrade abort-install abort-upgrade disappear; do
    with_account
    expect "postrm $action: status" "$(run_postrm "$action")" 0
    expect "postrm $action: calls" "$(cat "$ACCOUNTS/calls")" ""
    expect "postrm $action: accounts" "$(cat "$ACCOUNTS/passwd" "$ACCOUNTS/group")" \
        "cardreaders"$'\n'"cardreaders"
done

with_account
expect "purge: status" "$(run_postrm purge)" 0
expect "purge: calls" "$(cat "$ACCOUNTS/calls")" \
    "deluser --system --quiet --conf /etc/adduser.conf cardreaders"$'\n'"delgroup --system --only-if-empty --quiet --conf /etc/adduser.conf cardreaders"
expect "purge: accounts left" "$(cat "$ACCOUNTS/passwd" "$ACCOUNTS/group")" ""
: >"$ACCOUNTS/calls"
expect "second purge: status" "$(run_postrm purge)" 0
expect "second purge: calls" "$(cat "$ACCOUNTS/calls")" ""

with_account
touch "$ACCOUNTS/deluser-fails"
expect "purge with a failing deluser: status" "$(run_postrm purge)" 0
grep -q "cardreaders" "$work/err" || fail "a failing deluser was not reported: $(cat "$work/err")"

with_account
rm "$stubs/deluser" "$stubs/delgroup"
expect "purge without deluser: status" "$(run_postrm purge)" 0
grep -q "deluser is missing" "$work/err" || fail "a missing deluser was not reported: $(cat "$work/err")"
expect "purge without deluser: accounts" "$(cat "$ACCOUNTS/passwd")" "cardreaders"

echo "postrm: purge removes the system user once, other actions and failures leave it"

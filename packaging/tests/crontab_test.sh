#!/usr/bin/env bash
# Runs the card upload line of crontab.example as cron runs it (with dash, from /, with cron's
# bare environment) in a temporary site folder whose cardloader is a stand-in. The stand-in
# appends a line to calls.log for every upload, exits with the status written in the file
# "status" (0 when there is none), and while it "uploads" runs the commands of during.sh once,
# which is how a test makes a change, or starts a second run, in the middle of an upload.
#   crontab_test.sh SOURCE_DIR
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

crontab=$1/packaging/crontab.example
command -v dash >/dev/null || fail "dash is missing: cron runs its commands with /bin/sh, dash on Debian"

# The shipped line, with the site folder put in the place of the package's.
line=$(sed -E -n '/^[^#].*cardloader/ s/^([^[:space:]]+[[:space:]]+){5}//p' "$crontab")
[ "$(grep -c . <<<"$line")" -eq 1 ] || fail "expected one card upload line in $crontab, found: $line"
prefix='cd /opt/card-reader-suite/bin && '
[[ $line == "$prefix"* ]] || fail "the upload line does not begin in the site folder: $line"
export CRON_LINE="cd \"\$SITE\" && ${line#"$prefix"}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
site=$work/site

cat >"$work/cardloader" <<'STUB'
#!/bin/sh
echo upload >>calls.log
if [ -e during.sh ]; then
    mv during.sh during.running
    . ./during.running
    rm -f during.running
fi
exit "$(cat status 2>/dev/null || echo 0)"
STUB
chmod 755 "$work/cardloader"

new_site() {
    rm -rf "$site"
    mkdir "$site"
    cp "$work/cardloader" "$site/"
}

cron_run() {
    (cd / && env -i PATH=/usr/bin:/bin SITE="$site" CRON_LINE="$CRON_LINE" dash -c "$CRON_LINE") ||
        true  # the line's status tells only whether it uploaded; cron looks at none
}

uploads() {
    if [ -e "$site/calls.log" ]; then grep -c . "$site/calls.log"; else echo 0; fi
}

mtime() {
    stat -c %Y "$site/$1"
}

expect_uploads() {  # WHAT COUNT
    [ "$(uploads)" -eq "$2" ] || fail "$1: expected $2 uploads, the stand-in ran $(uploads) times"
    local stamps
    stamps=$(cd "$site" && ls cards.loading.* 2>/dev/null || true)
    [ -z "$stamps" ] || fail "$1: a run left its stamp behind: $stamps"
}

# --- no change ever made: nothing to upload
new_site
cron_run
expect_uploads "a site without cards.changed" 0
[ ! -e "$site/cards.loaded" ] || fail "a run without upload made cards.loaded"

# --- a fresh site uploads once, then waits for the next change
new_site
touch -d '2024-05-01 10:00' "$site/cards.changed"
cron_run
expect_uploads "a fresh site" 1
[ -e "$site/cards.loaded" ] || fail "a successful upload made no cards.loaded"
cron_run
expect_uploads "an unchanged site" 1
touch "$site/cards.changed"
cron_run
expect_uploads "a change after the upload" 2

# --- a change as old as the last upload's stamp is uploaded
new_site
touch -d '2024-05-01 10:00' "$site/cards.changed" "$site/cards.loaded"
cron_run
expect_uploads "a change with the stamp's time" 1

# --- a change made during an upload that began long ago is uploaded by the next run
new_site
touch -d '2024-05-01 10:00' "$site/cards.changed"
cat >"$site/during.sh" <<'DURING'
touch -d '2024-05-01 11:00' cards.loading*
touch -d '2024-05-01 11:30' cards.changed
DURING
cron_run
expect_uploads "the upload with a change in the middle" 1
[ "$(mtime cards.loaded)" -eq "$(date -d '2024-05-01 11:00' +%s)" ] ||
    fail "cards.loaded does not carry the time the upload began"
cron_run
expect_uploads "the run after a change during an upload" 2
cron_run
expect_uploads "the run after that" 2

# --- a second run that starts during an upload and finds the site busy moves no stamp
new_site
touch -d '2024-05-01 10:00' "$site/cards.changed"
cat >"$site/during.sh" <<'DURING'
touch -d '2024-05-01 11:00' cards.loading*
touch -d '2024-05-01 11:30' cards.changed
echo 3 >status
dash -c "$CRON_LINE" || true
rm status
DURING
cron_run
expect_uploads "an upload and a run refused during it" 2
[ "$(mtime cards.loaded)" -eq "$(date -d '2024-05-01 11:00' +%s)" ] ||
    fail "the refused run moved the stamp of the upload"
cron_run
expect_uploads "the run after a change during an upload and a busy run" 3

# --- a failed upload and a run refused as busy are tried again
for status in 2 3; do
    new_site
    touch -d '2024-05-01 10:00' "$site/cards.loaded"
    touch -d '2024-05-01 11:00' "$site/cards.changed"
    echo "$status" >"$site/status"
    cron_run
    expect_uploads "an upload that ended with status $status" 1
    [ "$(mtime cards.loaded)" -eq "$(date -d '2024-05-01 10:00' +%s)" ] ||
        fail "an upload that ended with status $status moved cards.loaded"
    rm "$site/status"
    cron_run
    expect_uploads "the run after status $status" 2
    cron_run
    expect_uploads "the run after a successful retry" 2
done

echo "crontab upload line: fresh, unchanged, changed, mid-upload change, busy and failed runs as expected"

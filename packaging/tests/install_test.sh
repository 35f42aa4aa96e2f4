#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the site with the installed programs
# only: the simulator plays three readers, sitedb makes the site database beside the
# programs, LogHarvest harvests every reader, CardLoader loads cards, and two runs that
# overlap find the site held until the first is killed. The programs named in
# CARDLINK_MAN_PROGRAMS (set by ctest, empty when the build makes no manual pages) have theirs.
#   install_test.sh BUILD_DIR
set -euo pipefail
export QT_QPA_PLATFORM=offscreen

build=$1
work=$(mktemp -d)
sim_pid=""
held_pid=""
cleanup() {
    for pid in $held_pid $sim_pid; do kill -9 "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Runs a command until it succeeds, for up to 30 s: a limit only, so that a broken run ends
# the test.
wait_for() {
    for _ in $(seq 300); do
        if "$@"; then return 0; fi
        sleep 0.1
    done
    fail "timed out waiting for: $*"
}

listening() {  # FILE COUNT: the simulator has printed COUNT "listening" lines into FILE
    [ "$(grep -c '^listening ' "$1")" -eq "$2" ]
}

connected_lines() {  # COUNT FILE: readerwatch has printed COUNT connected events into FILE
    [ "$(grep -c '"event":"connected"' "$2")" -eq "$1" ]
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
bin=$prefix/bin
for program in logharvest cardloader sitedb readersim readerwatch siteconsole sitefeed; do
    [ -x "$bin/$program" ] || fail "$program is not installed in bin/"
done
for file in "$bin"/*; do
    case ${file##*/} in
        logharvest | cardloader | sitedb | readersim | readerwatch | siteconsole | sitefeed) ;;
        *) fail "bin/ holds more than the seven programs: $file" ;;
    esac
done

# --- the manual pages and the package's documents
man_programs=${CARDLINK_MAN_PROGRAMS?the programs that have a manual page, space-separated}
man1=$prefix/share/man/man1
expected_pages=$(for program in $man_programs; do echo "$program.1.gz"; done | sort)
[ "$(ls "$man1" 2>/dev/null | sort)" = "$expected_pages" ] ||
    fail "share/man/man1 holds [$(ls "$man1" 2>/dev/null | xargs)], expected [$man_programs]"
for program in $man_programs; do
    page=$(gzip -dc "$man1/$program.1.gz") || fail "$program.1.gz is not gzip'd"
    grep -q "^\.TH ${program^^} \"1\" \"[^\"]*\" \"$program [0-9]" <<<"$page" ||
        fail "$program.1.gz has no title line for $program: $(head -3 <<<"$page")"
    for section in NAME SYNOPSIS DESCRIPTION; do
        grep -q "^\.SH $section" <<<"$page" || fail "$program.1.gz has no $section"
    done
done
doc=$prefix/share/doc/card-reader-suite
grep -q '^License: Expat$' "$doc/copyright" || fail "no copyright file with its license in $doc"
gzip -dc "$doc/changelog.gz" | head -1 | grep -q '^card-reader-suite (' ||
    fail "no gzip'd changelog in $doc"
# The units and the crontab stay examples for a site that schedules the programs itself (the
# .deb carries the units in /lib/systemd/system as well: deb_test.sh).
for file in logharvest.service logharvest.timer cardloader.service cardloader.path \
    card-reader-alert@.service readerwatch.service siteconsole.service sitefeed.service \
    crontab.example sitefeed.conf card-readers.rules.yml; do
    [ -f "$doc/examples/$file" ] || fail "no $file among the examples in $doc/examples"
done

# --- three readers with a few pages of records each, and a silent one for the overlap
records=120
"$bin/readersim" --readers 3 --records $records --seed 7 --state-out "$work/state.json" \
    >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
"$bin/readersim" --readers 1 --fault silent >"$work/silent.out" 2>&1 &
held_pid=$!
wait_for listening "$work/sim.out" 3
wait_for listening "$work/silent.out" 1
mapfile -t ports < <(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sim.out")
silent_port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/silent.out")
[ "${#ports[@]}" -eq 3 ] || fail "simulator ports: ${ports[*]}"

# --- the site database beside the installed programs, made with sitedb
cd "$bin"
./sitedb init >/dev/null
./sitedb add-reader 127.0.0.1 "${ports[0]}" --setclk >/dev/null
./sitedb add-reader 127.0.0.1 "${ports[1]}" --clear >/dev/null
./sitedb add-reader 127.0.0.1 "${ports[2]}" >/dev/null
printf 'ipaddr,CARDNO,NAME\n127.0.0.1,1001,Anna\n127.0.0.1,1002,"Berg, Bo"\n' >"$work/cards.csv"
./sitedb import-cards "$work/cards.csv" >/dev/null

# --- the harvest, from another directory: the program finds logs.mdb beside itself
cd "$work"
status=0
"$bin/logharvest" 2>"$work/harvest.err" || status=$?
[ "$status" -eq 0 ] || fail "logharvest exit status $status: $(cat "$work/harvest.err")"
mapfile -t done_lines < <(grep '^done: ' "$work/harvest.err")
[ "${#done_lines[@]}" -eq 3 ] || fail "expected three done: lines, got: $(cat "$work/harvest.err")"
stored_total=0
for line in "${done_lines[@]}"; do
    # The three readers share a host: each is named by its port too.
    [[ $line =~ ^done:\ 127\.0\.0\.1:[0-9]+:\ ([0-9]+)\ stored,\ ([0-9]+)\ duplicates,\ ([0-9]+)\ invalid ]] ||
        fail "unexpected summary: $line"
    [ $((BASH_REMATCH[1] + BASH_REMATCH[2] + BASH_REMATCH[3])) -eq $records ] ||
        fail "a reader's $records records are not all accounted for: $line"
    stored_total=$((stored_total + BASH_REMATCH[1]))
done
[ "$stored_total" -gt 0 ] || fail "no record stored"
grep -q 'log cleared' <<<"${done_lines[1]}" || fail "the clrafter reader's log was kept"
"$bin/sitedb" --db "$bin/logs.mdb" stats >"$work/stats.out"
[ "$(head -1 "$work/stats.out")" = "$stored_total records" ] ||
    fail "sitedb stats: $(head -1 "$work/stats.out"), the summaries: $stored_total stored"

# --- a card upload
status=0
"$bin/cardloader" 2>"$work/cards.err" || status=$?
[ "$status" -eq 0 ] || fail "cardloader exit status $status: $(cat "$work/cards.err")"
[ "$(grep -c '^done: 127\.0\.0\.1:[0-9]*: 2 cards' "$work/cards.err")" -eq 3 ] ||
    fail "card upload: $(cat "$work/cards.err")"

# --- the watch: every reader of the site connected, stored, and a clean end on SIGTERM
"$bin/readerwatch" --store >"$work/watch.out" 2>"$work/watch.err" &
watch_pid=$!
held_pid="$held_pid $watch_pid"
wait_for connected_lines 3 "$work/watch.out"
kill -TERM "$watch_pid"
status=0
wait "$watch_pid" || status=$?
[ "$status" -eq 0 ] || fail "readerwatch after SIGTERM: exit status $status: $(cat "$work/watch.err")"
[ "$(grep -c '"event":"lost".*"reason":"watch stopped"' "$work/watch.out")" -eq 3 ] ||
    fail "readerwatch did not tell its three links lost: $(cat "$work/watch.out")"

# --- the feed: every record harvested, into a file, and a clean end on SIGTERM
printf '[site]\ndb = %s\npoll = 0.2\n\n[destination journal]\ntype = file\npath = %s\nitems = record\nfrom = all\n' \
    "$bin/logs.mdb" "$work/feed.ndjson" >"$work/sitefeed.conf"
"$bin/sitefeed" --config "$work/sitefeed.conf" --check >"$work/check.out" ||
    fail "sitefeed --check: $(cat "$work/check.out")"
"$bin/sitefeed" --config "$work/sitefeed.conf" 2>"$work/feed.err" &
feed_pid=$!
held_pid="$held_pid $feed_pid"
feed_lines() { [ "$(wc -l <"$work/feed.ndjson" 2>/dev/null || echo 0)" -eq "$1" ]; }
wait_for feed_lines "$stored_total"
kill -TERM "$feed_pid"
status=0
wait "$feed_pid" || status=$?
[ "$status" -eq 0 ] || fail "sitefeed after SIGTERM: exit status $status: $(cat "$work/feed.err")"

# --- overlapping runs: LogHarvest waits on a silent reader, CardLoader finds the site held
"$bin/sitedb" --db "$bin/logs.mdb" remove-reader 127.0.0.1 >/dev/null
"$bin/sitedb" --db "$bin/logs.mdb" add-reader localhost "$silent_port" >/dev/null
"$bin/logharvest" 2>/dev/null &
harvest_pid=$!
wait_for grep -qs "^LogHarvest (pid $harvest_pid," "$bin/logs.mdb.lock"
status=0
"$bin/cardloader" 2>"$work/busy.err" || status=$?
[ "$status" -eq 3 ] || fail "cardloader beside a running harvest: exit status $status"
grep -q "^busy: $bin/logs.mdb is in use by LogHarvest (pid $harvest_pid, started " \
    "$work/busy.err" || fail "no busy: line naming the harvest: $(cat "$work/busy.err")"
grep -qE '^(status|error|done|stopped):' "$work/busy.err" && fail "the refused run did work"

# A crash releases the site.
kill -9 "$harvest_pid"
wait "$harvest_pid" 2>/dev/null || true
"$bin/sitedb" --db "$bin/logs.mdb" remove-reader localhost >/dev/null
status=0
"$bin/cardloader" 2>"$work/after.err" || status=$?
[ "$status" -eq 0 ] || fail "cardloader after the killed harvest: exit status $status"

kill -INT "$sim_pid"
wait "$sim_pid" || fail "the simulator did not stop cleanly"
sim_pid=""
[ -s "$work/state.json" ] || fail "the simulator wrote no state"
echo "installed programs: $stored_total records harvested from 3 readers, cards loaded, overlap refused"

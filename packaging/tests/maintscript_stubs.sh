# shellcheck shell=bash
# Sourced by the tests of the package's maintainer scripts. They run a script with dash, as dpkg
# does, with PATH holding only stand-ins and the few tools the stand-ins use, so that nothing of
# this machine's systemd or accounts is touched. Every stand-in appends its command line to
# $CALLS, which a test empties as it likes, and those of systemd's tools also to $CALLS.all.
# systemd counts as running when the directory that the copy of the script asks for in place of
# /run/systemd/system exists.
#   needs: $work (a temporary folder), fail()
: "${work:?}"

dash=$(command -v dash) || fail "dash is missing: dpkg runs the maintainer scripts with /bin/sh"
stubs=$work/stubs
tools=$work/tools
mkdir -p "$stubs" "$tools"
for tool in grep mv cat; do
    ln -s "$(command -v "$tool")" "$tools/$tool"
done
for tool in systemctl deb-systemd-helper deb-systemd-invoke; do
    cat >"$stubs/$tool" <<'STUB'
#!/bin/sh
echo "${0##*/} $*" >>"$CALLS"
echo "${0##*/} $*" >>"$CALLS.all"
STUB
done
chmod 755 "$stubs"/*
export CALLS=$work/calls
systemd_run=$work/run-systemd-system

# The script SOURCE, copied to DEST with /run/systemd/system replaced by $systemd_run, and any
# further sed expressions applied.
copy_script() {  # SOURCE DEST [SED-EXPRESSION...]
    local source=$1 dest=$2
    shift 2
    local expressions=(-e "s|/run/systemd/system|$systemd_run|g")
    for expression; do expressions+=(-e "$expression"); done
    grep -q /run/systemd/system "$source" || fail "$source never asks whether systemd runs"
    sed "${expressions[@]}" "$source" >"$dest"
}

systemd_running() {  # yes|no
    rm -rf "$systemd_run"
    [ "$1" = no ] || mkdir "$systemd_run"
}

# Runs SCRIPT ARGS... with dash and the stand-ins; prints its status. Its output goes to
# $work/out and $work/err. DPKG_ROOT is passed on when set.
run_script() {  # SCRIPT ARGS...
    local status=0
    env -i PATH="$stubs:$tools" CALLS="$CALLS" ACCOUNTS="${ACCOUNTS:-}" \
        ${DPKG_ROOT:+DPKG_ROOT="$DPKG_ROOT"} "$dash" "$@" >"$work/out" 2>"$work/err" ||
        status=$?
    echo "$status"
}

expect() {  # WHAT ACTUAL EXPECTED
    [ "$2" = "$3" ] || fail "$1: expected [$3], got [$2]"
}

# Nothing a package script ran, in any case so far, enabled or started a unit: the site decides.
expect_no_enabling() {  # WHAT
    [ -s "$CALLS.all" ] || fail "$1 never called systemd's tools"
    if grep -E ' (enable|reenable|start|restart|unmask)( |$)|--now' "$CALLS.all"; then
        fail "$1 enables or starts a unit: $(cat "$CALLS.all")"
    fi
}

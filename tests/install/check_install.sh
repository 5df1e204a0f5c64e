#!/usr/bin/env bash
# The installed layout, as `cmake --install` leaves it for a house: installs a build into scratch folders of the build
# folder, then checks
#   - under the default prefix (DESTDIR): every file where systemd, systemd-sysusers and a person look for it, the unit
#     naming /usr/local/bin/quellisd;
#   - under a scratch prefix, so that the unit names a daemon that is there: `systemd-analyze verify` is clean, and
#     `systemd-analyze security` rates the unit's exposure at most 2.0 (when systemd-analyze is installed);
#   - the user's sysusers.d entry makes the user and group quellis (systemd-sysusers into a scratch root);
#   - the installed example configuration as it comes names no host: the daemon ends at once with status 2, the
#     reason among the last lines, as `systemctl status` shows them;
#   - the installed daemon, run as the unit runs it with the example configuration edited and its standard error the
#     journal's stream (JOURNAL_STREAM), runs against quellis-hubsim until its first cycle has run, every line with
#     its level as the journal's priority, and a SIGTERM hands the devices back and ends it with status 0;
#   - the README's removal, run on the default prefix's install, leaves nothing of the package's (no file, not its own
#     folder) but the folders other packages share, and names the steps beyond the files (the service stopped, systemd
#     told, the user quellis removed; that one run on the scratch root when run as root).
#
#   tests/install/check_install.sh BUILD_DIR [CMAKE]
#
# $QUELLIS_E2E_BIN_DIR, when set, names the build to install instead (scripts/test: the release build).
set -euo pipefail
build=$(cd "${QUELLIS_E2E_BIN_DIR:-$1}" && pwd)
cmake_command=${2:-cmake}
scratch="$build/scratch/install-check"
# `cmake --install` writes its list of installed files into the build folder, where the README's removal reads it
# (`sudo xargs rm < build/release/install_manifest.txt`). These installs name their component, so cmake writes their
# list to a file of its own (install_manifest_Unspecified.txt, removed again at the end) and leaves that of a person's
# own install as it was, also one that belongs to root after a `sudo cmake --install`.
install_build() {
    "$cmake_command" --install "$build" --component Unspecified --strip "$@" >/dev/null
}
check_manifest="$build/install_manifest_Unspecified.txt"
rm -rf "$scratch"
mkdir -p "$scratch"
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
pass() { echo "ok: $*"; }
# What a person's own install left in the build folder (its list of installed files, which the README's removal
# reads), as it was before these installs: they must leave it as it is.
own_install_state() {
    for f in "$build/install_manifest.txt" "$build/install/quellisd.service"; do
        if [[ -e "$f" ]]; then
            echo "$f $(stat -c '%U %Y' "$f") $(md5sum <"$f")"
        else
            echo "$f absent"
        fi
    done
}
own_install_before=$(own_install_state)

# --- the default prefix, into a DESTDIR ---
DESTDIR="$scratch/destdir" install_build
root="$scratch/destdir/usr/local"
# Its list of installed files (without DESTDIR, as a person's own install lists them), for the removal at the end.
cp "$check_manifest" "$scratch/destdir-manifest.txt"
for f in bin/quellisd lib/systemd/system/quellisd.service lib/sysusers.d/quellisd.conf \
    share/doc/quellisd/README.md share/doc/quellisd/quellis.conf.example; do
    [[ -f "$root/$f" ]] && pass "installed /usr/local/$f" || fail "/usr/local/$f is not installed"
done
[[ -x "$root/bin/quellisd" ]] || fail "/usr/local/bin/quellisd is not executable"
grep -qx 'ExecStart=/usr/local/bin/quellisd --no-daemon --state-dir /var/lib/quellis' \
    "$root/lib/systemd/system/quellisd.service" && pass "the unit starts /usr/local/bin/quellisd" ||
    fail "the unit does not start /usr/local/bin/quellisd: $(grep ExecStart= "$root/lib/systemd/system/quellisd.service")"
if grep -q '@[A-Z_]*@' "$root/lib/systemd/system/quellisd.service"; then
    fail "the unit keeps a placeholder: $(grep '@[A-Z_]*@' "$root/lib/systemd/system/quellisd.service")"
fi

# --- a scratch prefix: the unit names a daemon that is there ---
prefix="$scratch/prefix"
install_build --prefix "$prefix"
unit="$prefix/lib/systemd/system/quellisd.service"
grep -qx "ExecStart=$prefix/bin/quellisd --no-daemon --state-dir /var/lib/quellis" "$unit" &&
    pass "under --prefix the unit starts the daemon there" || fail "the unit does not follow --prefix"
if command -v systemd-analyze >/dev/null; then
    if out=$(systemd-analyze verify "$unit" 2>&1) && [[ -z "$out" ]]; then
        pass "systemd-analyze verify: clean"
    else
        fail "systemd-analyze verify: $out"
    fi
    status=0
    out=$(systemd-analyze security --offline=true --threshold=20 "$unit" 2>&1) || status=$?
    exposure=$(sed -n 's/.*Overall exposure level for [^:]*: //p' <<<"$out")
    if [ "$status" -eq 0 ]; then
        pass "systemd-analyze security: $exposure"
    else
        fail "systemd-analyze security rates the unit above 2.0: $exposure"
    fi
else
    echo "skipped: systemd-analyze is not installed (Debian package systemd)"
fi
if command -v systemd-sysusers >/dev/null; then
    mkdir -p "$scratch/sysroot/etc"
    systemd-sysusers --root="$scratch/sysroot" "$prefix/lib/sysusers.d/quellisd.conf" >/dev/null 2>&1 || true
    if grep -q '^quellis:x:[0-9]*:[0-9]*:.*:/usr/sbin/nologin$' "$scratch/sysroot/etc/passwd" 2>/dev/null &&
        grep -q '^quellis:x:' "$scratch/sysroot/etc/group"; then
        pass "systemd-sysusers makes the user and group quellis"
    else
        fail "systemd-sysusers did not make the user quellis: $(cat "$scratch/sysroot/etc/passwd" 2>&1)"
    fi
else
    echo "skipped: systemd-sysusers is not installed (Debian package systemd)"
fi

# --- the installed daemon against the simulated household ---
daemon="$root/bin/quellisd"
version=$("$daemon" --version -H 127.0.0.1)
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] && pass "quellisd --version: $version" || fail "quellisd --version: $version"
sim_pid=""
daemon_pid=""
cleanup() {
    for pid in $daemon_pid $sim_pid; do
        if kill -0 "$pid" 2>/dev/null; then
            kill -KILL "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
}
trap cleanup EXIT
: >"$scratch/sim.out"
"$build/quellis-hubsim" --scenario "$(dirname "$0")/../../sim/scenarios/full_household.json" --port 0 \
    --report-every 0 --sun-date 06-21 --sun-hour 11 >"$scratch/sim.out" 2>&1 &
sim_pid=$!
port=""
for _ in $(seq 100); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$scratch/sim.out" || true)
    [[ -n "$port" ]] && break
    sleep 0.1
done
example="$root/share/doc/quellisd/quellis.conf.example"
# No configuration file of the machine's user: HOME is a scratch folder.
mkdir -p "$scratch/home"
status=0
out=$(HOME="$scratch/home" "$daemon" --no-daemon --state-dir "$scratch/state" -c "$example" 2>&1) || status=$?
if [[ $status == 2 && $(tail -n 2 <<<"$out" | head -n 1) == *"no hub host given"*"host = "* ]]; then
    pass "the example configuration as it comes: status 2, the reason last: $(tail -n 2 <<<"$out" | head -n 1)"
else
    fail "the example configuration as it comes: status $status, ending with: $(tail -n 10 <<<"$out")"
fi
if [[ -z "$port" ]]; then
    fail "quellis-hubsim did not start: $(cat "$scratch/sim.out")"
else
    # As the unit runs it: the settings from the example, edited; standard error a stream the journal reads.
    sed -e "s/^# host = .*/host = 127.0.0.1/" -e "s/^# port = .*/port = $port/" -e "s/^# verbose = true/verbose = true/" \
        "$example" >"$scratch/quellis.conf"
    chmod 600 "$scratch/quellis.conf"
    : >"$scratch/daemon.log"
    JOURNAL_STREAM=$(stat -c '%d:%i' "$scratch/daemon.log") HOME="$scratch/home" "$daemon" --no-daemon \
        --state-dir "$scratch/state" -c "$scratch/quellis.conf" >>"$scratch/daemon.log" 2>&1 &
    daemon_pid=$!
    for _ in $(seq 300); do
        grep -q "Applied new schedule" "$scratch/daemon.log" && break
        kill -0 "$daemon_pid" 2>/dev/null || break
        sleep 0.1
    done
    sleep 1
    kill -TERM "$daemon_pid" 2>/dev/null || true
    status=0
    for _ in $(seq 150); do
        kill -0 "$daemon_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$daemon_pid" 2>/dev/null; then
        fail "the installed daemon did not end within 15 s of SIGTERM"
    else
        wait "$daemon_pid" && status=0 || status=$?
        daemon_pid=""
        [[ $status == 0 ]] && pass "the installed daemon ended with status 0 on SIGTERM" ||
            fail "the installed daemon ended with status $status"
    fi
    grep -q "Applied new schedule" "$scratch/daemon.log" && pass "the installed daemon ran its first cycle" ||
        fail "the installed daemon did not run its first cycle"
    grep -q "Handing the devices back to the hub" "$scratch/daemon.log" &&
        ! grep -q "Clean-up cut short" "$scratch/daemon.log" && pass "and handed the devices back" ||
        fail "the installed daemon did not hand the devices back"
    # Each line as the journal reads it: "<N>" of its level, then the plain format.
    wrong=$(grep -Ev '^(<2>quellis[A-Za-z_.]* CRITICAL|<3>quellis[A-Za-z_.]* ERROR|<4>quellis[A-Za-z_.]* WARNING|<6>quellis[A-Za-z_.]* INFO|<7>quellis[A-Za-z_.]* DEBUG) ' \
        "$scratch/daemon.log" || true)
    if [[ -z "$wrong" ]] && grep -q '^<6>' "$scratch/daemon.log"; then
        pass "every line carries its level as the journal's priority ($(grep -o '^<[0-9]>' "$scratch/daemon.log" |
            sort | uniq -c | tr -s ' \n' ' '))"
    else
        fail "lines without their journal priority: $(head -n 5 <<<"$wrong")"
    fi
    [[ -d "$scratch/state" && $(stat -c %a "$scratch/state") == 700 ]] ||
        fail "the state directory is not private: $(stat -c %a "$scratch/state" 2>&1)"
fi
kill -TERM "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=""

# --- the README's removal, on the default prefix's install ---
# Its commands ("sudo ..." in backquotes or on lines of their own) from "To remove" to the next heading, each run on
# the scratch install as far as it can be: a path under /usr/local is taken under DESTDIR, the install manifest is that
# of the DESTDIR install.
readme="$(dirname "$0")/../../README.md"
removal=$(sed -n '/To remove/,/^\(##\|\*\*\)/p' "$readme" |
    { grep -o -e '`sudo [^`]*`' -e '^    sudo .*' || true; } | sed -e 's/^ *//' -e 's/`//g' -e 's/ *#.*//')
named() { grep -qx "sudo $1" <<<"$removal"; }
sysroot_user_removed=""
while read -r step; do
    [[ -z "$step" ]] && continue
    case "$step" in
    "sudo systemctl "*) ;; # nothing to do in a scratch folder
    "sudo xargs rm < build/release/install_manifest.txt")
        sed "s|^|$scratch/destdir|" "$scratch/destdir-manifest.txt" | xargs rm || fail "the README's removal: $step failed"
        ;;
    "sudo rmdir /usr/local/"*)
        rmdir "$scratch/destdir${step#sudo rmdir }" || fail "the README's removal: $step failed"
        ;;
    "sudo rm -r /etc/quellis /var/lib/quellis")
        # The settings (the hub's password) and the state, as a running install leaves them.
        mkdir -p "$scratch/destdir/etc/quellis" "$scratch/destdir/var/lib/quellis"
        : >"$scratch/destdir/etc/quellis/quellis.conf"
        : >"$scratch/destdir/var/lib/quellis/pv_forecast_cached_1.json"
        rm -r "$scratch/destdir/etc/quellis" "$scratch/destdir/var/lib/quellis" ||
            fail "the README's removal: $step failed"
        ;;
    "sudo userdel quellis")
        if [[ $(id -u) == 0 && -f "$scratch/sysroot/etc/passwd" ]] && command -v userdel >/dev/null; then
            # Debian's login.defs: the user's own group goes with it.
            echo "USERGROUPS_ENAB yes" >"$scratch/sysroot/etc/login.defs"
            userdel --root "$scratch/sysroot" quellis || fail "the README's removal: $step failed"
            sysroot_user_removed=yes
        fi
        ;;
    *) fail "the README's removal has a step this check does not know: $step" ;;
    esac
done <<<"$removal"
left=$(cd "$scratch/destdir" && find . -mindepth 1 \( -type f -o -name '*quellis*' \) | sed 's|^\.||' | sort)
[[ -z "$left" ]] && pass "the README's removal leaves nothing of the package's" ||
    fail "the README's removal leaves: $(tr '\n' ' ' <<<"$left")"
for shared in bin lib/systemd/system lib/sysusers.d share/doc; do
    [[ -d "$root/$shared" ]] || fail "the README's removal takes /usr/local/$shared, which other packages share"
done
named "systemctl disable --now quellisd" || fail "the README's removal does not stop and disable the service"
named "systemctl daemon-reload" || fail "the README's removal does not tell systemd the unit is gone (daemon-reload)"
named "userdel quellis" || fail "the README's removal does not remove the user quellis"
named "rm -r /etc/quellis /var/lib/quellis" ||
    fail "the README's removal does not say how to remove the settings (the hub's password) and the state directory"
if [[ -n "$sysroot_user_removed" ]]; then
    ! grep -q '^quellis:' "$scratch/sysroot/etc/passwd" "$scratch/sysroot/etc/group" &&
        pass "and removes the user and group quellis" ||
        fail "the README's removal leaves the user or group quellis: $(grep -h '^quellis:' "$scratch/sysroot/etc/passwd" "$scratch/sysroot/etc/group")"
fi

own_install_after=$(own_install_state)
[[ "$own_install_after" == "$own_install_before" ]] &&
    pass "the build's own install manifest is left as it was" ||
    fail "the installs of this check changed what the build's own install left: before: $own_install_before; after: $own_install_after"
rm -f "$check_manifest"
if ((failures > 0)); then
    echo "--- the daemon's log" >&2
    cat "$scratch/daemon.log" >&2 2>/dev/null || true
    exit 1
fi
rm -rf "$scratch"
echo "the installed layout: every check passed"

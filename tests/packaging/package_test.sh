#!/usr/bin/env bash
# Checks of the Debian package. Usage:
#   package_test.sh build   BUILD_DIR OUT_DIR   writes OUT_DIR/lumbrio_<version>_<arch>.deb
#   package_test.sh CHECK   OUT_DIR             runs one check on it:
#     contents     the files, their modes, the fields and the dependencies
#     scripts      conffiles and maintainer scripts, and what postinst does on a first install
#     lintian      no errors
#     security     systemd-analyze security of the unit as installed: 2.0 or lower
#     libraries    the service program links neither Qt Widgets nor Qt Gui
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

check=$1
if [ "$check" = build ]; then
    build=$2 out=$3
    rm -rf "$out" && mkdir -p "$out"
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
        { cat "$out/cpack.log" >&2; fail "cpack"; }
    rm -rf "$out/_CPack_Packages"
    exit 0
fi

out=$2
shopt -s nullglob
debs=("$out"/lumbrio_*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one lumbrio_*.deb in $out, found ${#debs[@]}"
deb=${debs[0]}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case $check in
contents)
    version=$(dpkg-deb -f "$deb" Version)
    arch=$(dpkg-deb -f "$deb" Architecture)
    [ "$(basename "$deb")" = "lumbrio_${version}_${arch}.deb" ] || fail "file name $(basename "$deb")"
    [ "$arch" = "$(dpkg --print-architecture)" ] || fail "architecture $arch"
    [ "$(dpkg-deb -f "$deb" Package)" = lumbrio ] || fail "package name"

    # Every file, with its mode (directories left out).
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | sort >"$work/files"
    cat >"$work/expected" <<'LIST'
-rw-r----- ./etc/lumbrio/Conf.ini
-rw-r--r-- ./usr/lib/systemd/system/lumbrio.service
-rw-r--r-- ./usr/lib/tmpfiles.d/lumbrio.conf
-rw-r--r-- ./usr/share/applications/srv_lumbrio.desktop
-rw-r--r-- ./usr/share/doc/lumbrio/README.md
-rw-r--r-- ./usr/share/doc/lumbrio/changelog.gz
-rw-r--r-- ./usr/share/doc/lumbrio/copyright
-rw-r--r-- ./usr/share/icons/hicolor/16x16/apps/lumbrio.png
-rw-r--r-- ./usr/share/icons/hicolor/22x22/apps/lumbrio.png
-rw-r--r-- ./usr/share/icons/hicolor/32x32/apps/lumbrio.png
-rw-r--r-- ./usr/share/icons/hicolor/48x48/apps/lumbrio.png
-rw-r--r-- ./usr/share/icons/hicolor/64x64/apps/lumbrio.png
-rw-r--r-- ./usr/share/icons/hicolor/scalable/apps/lumbrio.svg
-rw-r--r-- ./usr/share/man/man1/lumbrio-check.1.gz
-rw-r--r-- ./usr/share/man/man1/lumbrio-db.1.gz
-rw-r--r-- ./usr/share/man/man1/srv_lumbrio.1.gz
-rw-r--r-- ./usr/share/man/man8/srv_lumbrio_svc.8.gz
-rwxr-xr-x ./usr/bin/lumbrio-check
-rwxr-xr-x ./usr/bin/lumbrio-db
-rwxr-xr-x ./usr/bin/srv_lumbrio
-rwxr-xr-x ./usr/bin/srv_lumbrio_svc
LIST
    sort -o "$work/expected" "$work/expected"
    diff -u "$work/expected" "$work/files" || fail "package contents"
    if dpkg-deb -c "$deb" | awk '{ print $2 }' | grep -qv '^root/root$'; then
        fail "a file not owned by root"
    fi

    # Dependencies come from the shared libraries, plus adduser for postinst.
    depends=$(dpkg-deb -f "$deb" Depends)
    for dep in libqt6core6 libqt6network6 libhttp-parser2.9 libqt6widgets6 libsqlite3-0 libpq5 \
        libsystemd0 libc6 adduser; do
        grep -Eq "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep: $depends"
    done

    # The unit and the menu entry name programs the package installs.
    dpkg-deb -x "$deb" "$work/root"
    unit=$work/root/usr/lib/systemd/system/lumbrio.service
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
    [ "$exec_start" = /usr/bin/srv_lumbrio_svc ] || fail "ExecStart=$exec_start"
    grep -qx 'Type=notify' "$unit" || fail "the unit is not Type=notify"
    grep -qx 'WatchdogSec=30' "$unit" || fail "the unit has no watchdog"
    grep -qx 'MemoryMax=512M' "$unit" || fail "the unit has no memory bound"
    # The instance lock's folder: the service's user and group only, kept for the tray after a
    # stop, and made at boot by tmpfiles.d with the same owner and mode.
    grep -qx 'RuntimeDirectory=lumbrio' "$unit" || fail "the unit has no lock folder"
    grep -qx 'RuntimeDirectoryMode=2770' "$unit" || fail "the lock folder's mode"
    grep -qx 'RuntimeDirectoryPreserve=yes' "$unit" || fail "the lock folder goes with a stop"
    grep -qx 'd /run/lumbrio 2770 lumbrio lumbrio -' "$work/root/usr/lib/tmpfiles.d/lumbrio.conf" ||
        fail "tmpfiles.d entry"
    grep -qx 'Environment=LUMBRIO_CONF=/etc/lumbrio/Conf.ini' "$unit" || fail "Conf.ini path"
    grep -q 'Exec=.* /usr/bin/srv_lumbrio$' "$work/root/usr/share/applications/srv_lumbrio.desktop" ||
        fail "menu entry"
    zcat "$work/root/usr/share/doc/lumbrio/changelog.gz" | head -n1 | grep -q "^lumbrio ($version)" ||
        fail "changelog version"
    ;;
scripts)
    dpkg-deb -e "$deb" "$work/control"
    [ "$(cat "$work/control/conffiles")" = /etc/lumbrio/Conf.ini ] || fail "conffiles"
    for script in postinst prerm postrm; do
        [ -x "$work/control/$script" ] || fail "$script is not executable"
        sh -n "$work/control/$script" || fail "$script: syntax"
    done
    grep -q 'deb-systemd-invoke stop .lumbrio.service' "$work/control/prerm" || fail "prerm stops"
    grep -q 'deb-systemd-helper purge .lumbrio.service' "$work/control/postrm" || fail "postrm purge"
    grep -q 'deb-systemd-helper mask .lumbrio.service' "$work/control/postrm" || fail "postrm mask"

    # A first installation, with every command it runs recorded instead of done: the user,
    # its folder, the mode of Conf.ini and the unit enabled; started only where systemd runs.
    mkdir "$work/bin"
    for cmd in getent adduser install chown chmod dpkg-statoverride deb-systemd-helper \
        deb-systemd-invoke systemctl systemd-tmpfiles; do
        cat >"$work/bin/$cmd" <<STUB
#!/bin/sh
echo "$cmd \$*" >>"$work/calls"
case "$cmd \$1" in
    "getent passwd"|"dpkg-statoverride --list") exit 2 ;;
esac
exit 0
STUB
        chmod +x "$work/bin/$cmd"
    done
    PATH="$work/bin:$PATH" sh "$work/control/postinst" configure || fail "postinst configure"
    # The folder comes before the user, so that adduser finds the home it is given.
    : >"$work/expected"
    [ -d /var/lib/lumbrio ] || echo "install -d -m 0750 /var/lib/lumbrio" >>"$work/expected"
    cat >>"$work/expected" <<CALLS
getent passwd lumbrio
adduser --system --group --home /var/lib/lumbrio --no-create-home --gecos Lumbrio price-check server lumbrio
CALLS
    [ -d /var/lib/lumbrio ] || echo "chown lumbrio:lumbrio /var/lib/lumbrio" >>"$work/expected"
    cat >>"$work/expected" <<CALLS
dpkg-statoverride --list /etc/lumbrio/Conf.ini
chown root:lumbrio /etc/lumbrio/Conf.ini
chmod 0640 /etc/lumbrio/Conf.ini
deb-systemd-helper unmask lumbrio.service
deb-systemd-helper --quiet was-enabled lumbrio.service
deb-systemd-helper enable lumbrio.service
CALLS
    if [ -d /run/systemd/system ]; then
        printf '%s\n' 'systemd-tmpfiles --create lumbrio.conf' 'systemctl --system daemon-reload' \
            'deb-systemd-invoke start lumbrio.service' >>"$work/expected"
    fi
    diff -u "$work/expected" "$work/calls" || fail "what postinst does on a first installation"
    ;;
lintian)
    # Errors fail; warnings are shown.
    lintian --fail-on error --no-tag-display-limit "$deb"
    ;;
security)
    dpkg-deb -x "$deb" "$work/root"
    systemd-analyze security --offline=true --root="$work/root" --threshold=20 lumbrio.service \
        >"$work/report" 2>&1 || { cat "$work/report"; fail "exposure above 2.0"; }
    level=$(sed -n 's/.*Overall exposure level for lumbrio.service: \([0-9.]*\).*/\1/p' "$work/report")
    echo "exposure: $level"
    awk -v l="$level" 'BEGIN { exit !(l != "" && l <= 2.0) }' || fail "exposure $level"
    ;;
libraries)
    dpkg-deb -x "$deb" "$work/root"
    needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
    svc=$work/root/usr/bin/srv_lumbrio_svc
    needed "$svc" >"$work/needed"
    grep -q '^libQt6Core' "$work/needed" || fail "srv_lumbrio_svc: no Qt Core among $(tr '\n' ' ' <"$work/needed")"
    if grep -E '^libQt6(Widgets|Gui)' "$work/needed"; then fail "srv_lumbrio_svc links them"; fi
    # Nor through another library.
    if ldd "$svc" | grep -E 'libQt6(Widgets|Gui)'; then fail "srv_lumbrio_svc loads them"; fi
    # The tray application does: the check can tell.
    needed "$work/root/usr/bin/srv_lumbrio" | grep -q '^libQt6Widgets' || fail "srv_lumbrio check"
    ;;
*)
    fail "unknown check $check"
    ;;
esac
echo "ok: $check"

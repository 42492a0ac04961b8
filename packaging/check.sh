#!/usr/bin/env bash
# Checks what a user installs: the man page lints clean, `cmake --install`
# gives the expected files, and the .deb passes lintian, installs with dpkg
# as binkd's does (a conffile to fill in, systemd units not enabled, a
# logrotate file), runs on the shipped sample node, and removes and purges
# cleanly.
#   packaging/check.sh [BUILD_DIR]        (as root, for dpkg)
# Needs mandoc, groff, lintian, dpkg-dev, binutils and file; systemd-analyze
# where it can be had.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build_dir=$(realpath -m "${1:-build-install}")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ravlo-package-XXXXXX")
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then dpkg -P ravlo >/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "packaging check FAILED: $*" >&2; exit 1; }

echo "== man page lint"
# mandoc also remarks on the system's own whatis database; only remarks on
# the page count.
lint=$(mandoc -Tlint doc/ravlo.1 2>&1 | grep -v 'mandoc\.db' || true)
[ -z "$lint" ] || fail "mandoc -Tlint: $lint"
lint=$(groff -ww -z -mdoc doc/ravlo.1 2>&1 || true)
[ -z "$lint" ] || fail "groff -ww: $lint"

echo "== cmake --install"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DRAVLO_TESTS=OFF -DRAVLO_DEBIAN_FLAGS=OFF \
  -DCMAKE_INSTALL_PREFIX="$scratch/prefix" >/dev/null
cmake --build "$build_dir" -j8 >/dev/null
cmake --install "$build_dir" >/dev/null
(cd "$scratch/prefix" && find . -type f | sort) > "$scratch/installed.txt"
{
  echo ./bin/ravlo
  echo ./etc/ftn/ravlo.cfg
  echo ./etc/logrotate.d/ravlo
  echo ./lib/systemd/system/hpt-pack.service
  echo ./lib/systemd/system/ravlo.service
  echo ./lib/systemd/system/ravlo.timer
  (cd examples && find . -type f ! -name demo.sh | sed 's|^\.|./share/doc/ravlo/examples|; s|\.in$||')
  echo ./share/doc/ravlo/LICENSE
  echo ./share/doc/ravlo/README.md
  echo ./share/man/man1/ravlo.1
} | sort > "$scratch/expected.txt"
diff -u "$scratch/expected.txt" "$scratch/installed.txt" || fail "cmake --install gave other files"
[ -x "$scratch/prefix/bin/ravlo" ] || fail "bin/ravlo is not executable"
# The man page and the examples name the program where this prefix puts it.
for named in share/man/man1/ravlo.1 share/doc/ravlo/examples/debian/ravlo.service \
             share/doc/ravlo/examples/debian/ravlo.cron lib/systemd/system/ravlo.service; do
  grep -q "$scratch/prefix/bin/ravlo -c" "$scratch/prefix/$named" || fail "$named does not name $scratch/prefix/bin/ravlo"
  ! grep -q '/usr/bin/ravlo\|@RAVLO' "$scratch/prefix/$named" || fail "$named names another program"
done
# The units name the configuration this prefix installs.
grep -q -- "-c$scratch/prefix/etc/ftn/ravlo.cfg " "$scratch/prefix/lib/systemd/system/ravlo.service" ||
  fail "ravlo.service does not name $scratch/prefix/etc/ftn/ravlo.cfg"

echo "== cpack, with Debian's hardening flags"
cmake -S . -B "$build_dir" -DRAVLO_DEBIAN_FLAGS=ON -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build_dir" -j8 >/dev/null
(cd "$build_dir" && rm -f ravlo_*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$build_dir"/ravlo_*.deb)
dpkg-deb -f "$deb" Package Section Depends Maintainer
dpkg-deb -c "$deb" > "$scratch/contents.txt"
grep -q ' ./usr/share/man/man1/ravlo.1.gz$' "$scratch/contents.txt" || fail "no compressed man page in $deb"
file -b "$deb" | grep -q 'Debian binary package' || fail "$deb is no Debian package"

echo "== conffiles, units, logrotate file in the package"
[ "$(dpkg-deb -I "$deb" conffiles)" = "$(printf '/etc/ftn/ravlo.cfg\n/etc/logrotate.d/ravlo')" ] ||
  fail "the conffiles are not /etc/ftn/ravlo.cfg and /etc/logrotate.d/ravlo: $(dpkg-deb -I "$deb" conffiles)"
dpkg-deb -c "$deb" > "$scratch/contents.txt"
for file in ./etc/ftn/ravlo.cfg ./etc/logrotate.d/ravlo ./lib/systemd/system/ravlo.service \
            ./lib/systemd/system/ravlo.timer ./lib/systemd/system/hpt-pack.service; do
  grep -q "^-rw-r--r-- root/root .* $file\$" "$scratch/contents.txt" || fail "$deb has no $file, mode 644, owned by root"
done
# Not enabled: the package brings no maintainer scripts that would enable them.
! grep -q '\.wants/' "$scratch/contents.txt" || fail "$deb enables a unit"
for script in postinst prerm postrm preinst; do
  ! dpkg-deb -I "$deb" "$script" >/dev/null 2>&1 || fail "$deb has a $script"
done

echo "== hardened and stripped"
mkdir "$scratch/deb"
dpkg-deb -x "$deb" "$scratch/deb"
program="$scratch/deb/usr/bin/ravlo"
# Each tool's whole answer first: grep -q leaving a pipe early would fail the
# pipeline by the writer's SIGPIPE.
readelf -d "$program" > "$scratch/dynamic.txt"
readelf -lW "$program" > "$scratch/segments.txt"
readelf -h "$program" > "$scratch/header.txt"
nm -D "$program" > "$scratch/symbols.txt"
grep -q 'BIND_NOW' "$scratch/dynamic.txt" || fail "not linked with bindnow"
grep -q 'GNU_RELRO' "$scratch/segments.txt" || fail "no relro segment"
grep -q 'DYN (Position-Independent' "$scratch/header.txt" || fail "not PIE"
grep -q '__stack_chk_fail' "$scratch/symbols.txt" || fail "no stack protector"
grep -q '_chk@' "$scratch/symbols.txt" || fail "no fortified functions"
file -b "$program" | grep -q ', stripped' || fail "not stripped"
zcat "$scratch/deb/usr/share/man/man1/ravlo.1.gz" > "$scratch/ravlo.1"
grep -q '/usr/bin/ravlo -c' "$scratch/ravlo.1" || fail "the man page does not name /usr/bin/ravlo"
readelf -SW "$program" > "$scratch/sections.txt"
! grep -q ' \.comment ' "$scratch/sections.txt" || fail "a .comment section is left"

echo "== lintian -I --pedantic"
# Every remark counts, informational and pedantic ones too; the overrides in
# packaging/lintian-overrides each say why on the line above.
lintian -I --pedantic --fail-on error,warning,info,pedantic "$deb" || fail "lintian remarks on $deb"

echo "== dpkg -i"
# Another apt or dpkg run may hold the lock for a while.
for attempt in $(seq 30); do
  if dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1; then installed=1; break; fi
  grep -q 'lock' "$scratch/dpkg.log" || { cat "$scratch/dpkg.log"; fail "dpkg -i"; }
  sleep 2
done
[ "$installed" = 1 ] || fail "dpkg lock still held"
[ "$(command -v ravlo)" = /usr/bin/ravlo ] || fail "ravlo is not /usr/bin/ravlo"
cmp /etc/ftn/ravlo.cfg examples/debian/ravlo.cfg || fail "/etc/ftn/ravlo.cfg is not the sample configuration"
grep -q '^; FILL IN' /etc/ftn/ravlo.cfg || fail "/etc/ftn/ravlo.cfg does not say what to fill in"
dpkg-query -W -f='${Conffiles}\n' ravlo | grep -q '^ /etc/ftn/ravlo.cfg [0-9a-f]*$' ||
  fail "dpkg does not keep /etc/ftn/ravlo.cfg as a conffile"
grep -q '^Environment=FIDOCONFIG=' /lib/systemd/system/hpt-pack.service ||
  fail "hpt-pack.service does not name hpt's configuration"
for unit in ravlo.service ravlo.timer hpt-pack.service; do
  ! ls /etc/systemd/system/*.wants/"$unit" >/dev/null 2>&1 || fail "$unit is enabled"
done

echo "== logrotate file"
if command -v logrotate >/dev/null 2>&1; then
  logrotate -d /etc/logrotate.d/ravlo > "$scratch/logrotate.txt" 2>&1 || { cat "$scratch/logrotate.txt"; fail "logrotate -d"; }
  grep -q '/var/log/ftn/ravlo.log' "$scratch/logrotate.txt" || fail "logrotate does not rotate /var/log/ftn/ravlo.log"
  ! grep -qi 'error' "$scratch/logrotate.txt" || { cat "$scratch/logrotate.txt"; fail "logrotate -d reports an error"; }
else
  echo "skipped: logrotate is not installed; the file is checked for its log only"
  grep -q '^/var/log/ftn/ravlo.log {$' /etc/logrotate.d/ravlo || fail "/etc/logrotate.d/ravlo does not name the log"
fi

echo "== installed ravlo -t on the sample node"
cp -r /usr/share/doc/ravlo/examples/node "$scratch/node"
status=0
(cd "$scratch/node" && ravlo -t) > "$scratch/out.txt" || status=$?
[ "$status" = 0 ] || fail "ravlo -t exited $status"
# Zones and point files come in directory order, so the lines are compared as
# a set and only the summary in order.
printf '%b' '\nRavlo/DOS v.1.10 \xfe Squish '"'"'CM to Point'"'"' remapping tool \xfe Freeware version\n' \
  'Moves the crash mail of points to their boss nodes - try it with -t first\n\n' \
  'Testmode active - no changes will be made\n\n' \
  'Scanning outbound: outbound.001\n' \
  'Remapping message to 1:234/5.7 -> 1:234/5\n' \
  'Remapping file attach 1:234/5.7 \xc4\x10 1:234/5\n\n' \
  'Scanning outbound: outbound\n' \
  'Remapping message to 2:240/291.2 -> 2:240/291\n' \
  'Remapping message to 2:240/291.1 -> 2:240/291\n' \
  'Remapping file attach 2:240/291.1 \xc4\x10 2:240/291\n\n' \
  '3 message(s) will be remapped if TESTMODE is disabled\n' \
  '2 file attach(s) will be remapped if TESTMODE is disabled\n\n' > "$scratch/want.txt"
diff <(LC_ALL=C sort "$scratch/want.txt") <(LC_ALL=C sort "$scratch/out.txt") >/dev/null ||
  { cat -A "$scratch/out.txt"; fail "ravlo -t printed other lines"; }
diff <(tail -n 3 "$scratch/want.txt") <(tail -n 3 "$scratch/out.txt") || fail "ravlo -t summary"
diff -r /usr/share/doc/ravlo/examples/node "$scratch/node" || fail "ravlo -t changed the sample node"
(cd "$scratch/node" && ravlo -lravlo.log) > "$scratch/out.txt" || fail "ravlo on the sample node exited $?"
diff -r /usr/share/doc/ravlo/examples/node/outbound/00f00064.pnt "$scratch/node/outbound/00f00064.pnt" ||
  fail "ravlo changed the point directory of the node's own address"
[ ! -e "$scratch/node/outbound/00f00123.pnt" ] && [ -e "$scratch/node/outbound/00f00123.cut" ] ||
  fail "ravlo did not remap the sample node's point mail"

echo "== systemd-analyze verify on the installed units"
# It needs no running systemd, only its own program. hpt is no Debian
# package: where it is missing, /bin/true stands in for it in a scratch copy
# of hpt-pack.service, so that the unit's own lines are still checked.
units=/lib/systemd/system
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "skipped: systemd-analyze is not installed (apt-get install systemd)"
else
  mkdir "$scratch/units"
  cp "$units/ravlo.service" "$units/ravlo.timer" "$units/hpt-pack.service" "$scratch/units/"
  if [ ! -x /usr/local/bin/hpt ]; then
    echo "hpt is not installed: /bin/true stands in for /usr/local/bin/hpt in hpt-pack.service"
    sed -i 's|^ExecStart=/usr/local/bin/hpt |ExecStart=/bin/true |' "$scratch/units/hpt-pack.service"
  fi
  grep -q "^ExecStart=/usr/bin/ravlo " "$scratch/units/ravlo.service" || fail "ravlo.service does not run /usr/bin/ravlo"
  (cd "$scratch/units" && systemd-analyze verify ./ravlo.service ./hpt-pack.service ./ravlo.timer) ||
    fail "systemd-analyze verify"
fi

echo "== ravlo.service's writable paths, on a node of two zones"
# ProtectSystem=strict leaves only the unit's ReadWritePaths writable. In a
# private mount namespace a scratch /var, read-only but for those paths,
# holds the example configuration's outbound and the zone 1 outbound beside it.
if ! unshare -m true 2>/dev/null; then
  echo "skipped: no private mount namespace (unshare -m needs root)"
else
  writable=$(sed -n 's/^ReadWritePaths=//p' "$units/ravlo.service")
  mkdir -p "$scratch/var/spool/ftn/outb/00f00123.pnt" "$scratch/var/spool/ftn/outb.001/00ea0005.pnt" \
    "$scratch/var/log/ftn"
  cp examples/node/outbound/00f00123.pnt/00000001.cut "$scratch/var/spool/ftn/outb/00f00123.pnt/"
  cp examples/node/outbound.001/00ea0005.pnt/00000007.cut "$scratch/var/spool/ftn/outb.001/00ea0005.pnt/"
  unshare -m sh -c 'mount --bind "$1/var" /var && mount -o remount,bind,ro /var && shift &&
                    for path; do mount --bind "$path" "$path" && mount -o remount,bind,rw "$path" || exit 1; done &&
                    exec ravlo "-c$0/ravlo.cfg" -l/var/log/ftn/ravlo.log' \
    /usr/share/doc/ravlo/examples/debian "$scratch" $writable > "$scratch/out.txt" || { cat "$scratch/out.txt"; fail "ravlo under ravlo.service's writable paths"; }
  [ ! -e "$scratch/var/spool/ftn/outb/00f00123.pnt" ] && [ ! -e "$scratch/var/spool/ftn/outb.001/00ea0005.pnt" ] &&
    [ -s "$scratch/var/spool/ftn/outb/00f00123.cut" ] && [ -s "$scratch/var/spool/ftn/outb.001/00ea0005.cut" ] &&
    [ -s "$scratch/var/log/ftn/ravlo.log" ] || fail "ravlo under ravlo.service's writable paths left point mail"
fi

echo "== dpkg -r, then dpkg -P"
dpkg -r ravlo >/dev/null
[ ! -e /usr/bin/ravlo ] && [ ! -e /usr/share/man/man1/ravlo.1.gz ] && [ ! -e /usr/share/doc/ravlo ] &&
  [ ! -e /lib/systemd/system/ravlo.service ] || fail "dpkg -r left files behind"
# A removed package keeps the sysop's configuration, as Debian's do; a purge takes it.
[ -e /etc/ftn/ravlo.cfg ] && [ -e /etc/logrotate.d/ravlo ] || fail "dpkg -r removed the conffiles"
dpkg -P ravlo >/dev/null
installed=0
[ ! -e /etc/ftn/ravlo.cfg ] && [ ! -e /etc/logrotate.d/ravlo ] || fail "dpkg -P left the conffiles behind"
dpkg-query -W -f='${Status}' ravlo 2>/dev/null | grep -q 'install ok installed' && fail "ravlo still installed"
echo "packaging check passed ($source_dir)"

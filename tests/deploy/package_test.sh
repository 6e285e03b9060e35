#!/usr/bin/env bash
# The Debian package as an operator gets it (make package-test; CI runs it): lintian finds no
# error, and every warning it gives is listed in README.md; unpacked into a throwaway root, the
# package holds the service under its own name, the configuration as a conffile, the unit with
# its start check, the manual page and the logrotate file, and each of them works: the binary
# runs, the unit is valid for systemd, the check refuses the example's placeholders and passes
# a set configuration, and logrotate removes only the daily log files past their time.
#
#   package_test.sh BUILD_DIR     (the folder in which make package ran cpack)
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: package_test.sh BUILD_DIR}
work=$(mktemp -d /tmp/notice-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0 checks=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check() {  # DESCRIPTION COMMAND...: one check, counted
  local what=$1
  shift
  checks=$((checks + 1))
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

shopt -s nullglob
debs=("$build"/notice-apiserver_*_amd64.deb)
[ ${#debs[@]} -eq 1 ] || { echo "FAIL: want one package in $build, found ${#debs[@]}" >&2; exit 1; }
deb=${debs[0]}
echo "package: $deb"

# --- lintian ------------------------------------------------------------------------------------
tags=$work/lintian.txt
lintian_status=0
lintian --pedantic --display-info --show-overrides --fail-on error "$deb" >"$tags" 2>"$work/lintian.err" ||
  lintian_status=$?
grep -v '^N:' "$tags" || true
check "lintian finds no error" [ "$lintian_status" -eq 0 ]
check "lintian reports no error tag" bash -c "! grep -q '^E: ' '$tags'"
# Every warning that remains is listed, by its tag, in the README's Deployment section.
readme_lists() {
  local tag status=0
  for tag in $(sed -n 's/^W: [^ ]*: \([a-z0-9.+-]*\).*/\1/p' "$tags" | sort -u); do
    if ! grep -q -- "\`$tag\`" "$src_dir/README.md"; then
      echo "lintian warning $tag is not listed in README.md" >&2
      status=1
    fi
  done
  return "$status"
}
check "README.md lists every lintian warning" readme_lists

# --- the files, unpacked into a throwaway root ----------------------------------------------------
root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$root/DEBIAN"
field() { dpkg-deb -f "$deb" "$1"; }
version=$(field Version)

check "the service is /usr/bin/notice-apiserver" test -x "$root/usr/bin/notice-apiserver"
check "no file is named apiserver" bash -c "[ -z \"\$(find '$root' -name apiserver)\" ]"
check "the service is stripped" bash -c "file '$root/usr/bin/notice-apiserver' | grep -q ', stripped'"
check "the packaged service runs: -version" \
  bash -c "[ \"\$('$root/usr/bin/notice-apiserver' -version)\" = 'apiserver ${version%-*}' ]"
check "the packaged service runs: -h exits 0 with the usage" \
  bash -c "'$root/usr/bin/notice-apiserver' -h 2>&1 | grep -q '^  -conf string\$'"

conf=$root/etc/notice-apiserver/conf.toml
check "the configuration is /etc/notice-apiserver/conf.toml" test -f "$conf"
check "it is the annotated example" cmp -s "$conf" "$src_dir/deploy/conf.example.toml"
check "the configuration is a conffile" grep -qx /etc/notice-apiserver/conf.toml "$root/DEBIAN/conffiles"
check "the logrotate file is a conffile" grep -qx /etc/logrotate.d/notice-apiserver "$root/DEBIAN/conffiles"
check "every file under /etc is a conffile" bash -c "
  cd '$root' && find etc -type f | sed 's|^|/|' | sort | diff - <(sort DEBIAN/conffiles)"
check "the postinst gives the configuration 0640 root:notice-apiserver for good" \
  grep -q 'dpkg-statoverride --update --add root notice-apiserver 0640 "$conf"' "$root/DEBIAN/postinst"
check "the maintainer scripts are valid sh" \
  bash -c "for s in postinst prerm postrm; do sh -n '$root/DEBIAN/'\$s || exit 1; done"
check "the maintainer is a real address" bash -c "! dpkg-deb -f '$deb' Maintainer | grep -q '@localhost'"

unit=$root/lib/systemd/system/notice-apiserver.service
check "the unit is installed" test -f "$unit"
check "the unit starts /usr/bin/notice-apiserver" \
  grep -qx 'ExecStart=/usr/bin/notice-apiserver -conf /etc/notice-apiserver/conf.toml' "$unit"
check "the unit checks the configuration before each start" \
  grep -qx 'ExecStartPre=/usr/lib/notice-apiserver/check-conf /etc/notice-apiserver/conf.toml' "$unit"
check "the unit does not skip its start silently" bash -c "! grep -q '^Condition' '$unit'"
check "the unit's programs are in the package" bash -c "
  for p in \$(sed -n 's/^Exec[A-Za-z]*=\\([^ ]*\\).*/\\1/p' '$unit'); do test -x '$root'\$p || exit 1; done"
# systemd reads the unit without a complaint (its programs at their unpacked place).
mkdir -p "$work/unit"
sed "s|=/usr/|=$root/usr/|g" "$unit" >"$work/unit/notice-apiserver.service"
check "systemd-analyze verify has nothing to say about the unit" bash -c "
  out=\$(systemd-analyze verify --man=no '$work/unit/notice-apiserver.service' 2>&1) && [ -z \"\$out\" ] ||
    { echo \"\$out\" >&2; false; }"

man=$root/usr/share/man/man8/notice-apiserver.8.gz
check "the manual page is notice-apiserver(8)" test -f "$man"
page=$work/man.txt
MANWIDTH=100 man --warnings -l "$man" >"$page" 2>"$work/man.err" || true
check "the manual page renders without a warning" bash -c "[ ! -s '$work/man.err' ] || { cat '$work/man.err' >&2; false; }"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES SIGNALS 'EXIT STATUS' EXAMPLES; do
  check "the manual page has $section" grep -qx "$section" "$page"
done
for option in -conf -level -file -stdout=false -version; do
  check "the manual page names the option $option" grep -q -- "^ *$option" "$page"
done

doc=$root/usr/share/doc/notice-apiserver
check "the copyright file is there" grep -q '^Copyright: ' "$doc/copyright"
check "changelog.Debian.gz names this version" \
  bash -c "zcat '$doc/changelog.Debian.gz' | head -n 1 | grep -qF 'notice-apiserver ($version) '"
check "the README's links into docs/ are in the package" bash -c "
  for f in \$(grep -o '](docs/[^)#]*' '$src_dir/README.md' | sed 's/^](//' | sort -u); do
    test -f '$doc/'\$f || { echo \"missing \$f\" >&2; exit 1; }; done"
check "the schema is there" test -f "$root/usr/share/notice-apiserver/schema.sql"

# --- the start check, on the packaged configuration -------------------------------------------------
check_conf=$root/usr/lib/notice-apiserver/check-conf
refused=$work/check.err
check "the start check refuses the example's placeholders" \
  bash -c "! '$check_conf' '$conf' 2>'$refused'"
for key in '\[db\] dsn' '\[wx\] appid' '\[wx\] secret' '\[wx\] token' '\[wx\] aes_key'; do
  check "it names the placeholder of $key with its line" \
    grep -Eq "^  line [0-9]+: $key holds the placeholder " "$refused"
done
check "it names the file" grep -qF "$conf still holds the example's placeholders" "$refused"
set_conf=$work/conf.toml
sed -e 's/notice:CHANGE-ME@/notice:a-password@/' -e 's/"wx0000000000000000"/"wx1234567890abcdef"/' \
  -e 's/"CHANGE-ME-32-CHARACTER-APPSECRET"/"0123456789abcdef0123456789abcdef"/' \
  -e 's/^token = "CHANGE-ME"/token = "a1b2c3"/' \
  -e 's/"CHANGE-ME-43-CHARACTERS-OF-BASE64-TEXT-0000"/"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ"/' \
  "$conf" >"$set_conf"
check "the start check passes a configuration whose placeholders are set" \
  bash -c "'$check_conf' '$set_conf' 2>&1 && [ -z \"\$('$check_conf' '$set_conf' 2>&1)\" ]"
check "the start check refuses a missing configuration, naming it" \
  bash -c "! '$check_conf' '$work/none.toml' 2>'$work/missing.err' && grep -qF '$work/none.toml is missing' '$work/missing.err'"

# --- logrotate: the packaged rule on a log folder of daily files ------------------------------------
logs=$work/log
mkdir -p "$logs"
# A file's time is that of its last line; 14 days and an hour is past the rule's 14 days.
for hours in 0 24 $((13 * 24)) $((14 * 24 + 1)) $((40 * 24)); do
  f=$logs/apiserver.log.$(date -d "-$hours hour" +%F)
  echo line >"$f"
  touch -d "-$hours hour" "$f"
done
touch -d '-40 day' "$logs/notes.txt"
# The packaged file, on this folder, as root (the test host has no user notice-apiserver).
sed -e "s|/var/log/notice-apiserver/|$logs/|" -e 's/^\tsu .*/\tsu root root/' \
  "$root/etc/logrotate.d/notice-apiserver" >"$work/logrotate.conf"
check "logrotate reads the packaged file" bash -c "
  logrotate -d -s '$work/state' '$work/logrotate.conf' >'$work/logrotate.out' 2>&1 ||
    { cat '$work/logrotate.out' >&2; false; }"
# The first run sees the files; the next day's run (its state a day older) removes the old ones.
logrotate -s "$work/state" "$work/logrotate.conf"
sed -i 's/\(" \)[0-9-]*-[0-9:]*$/\1'"$(date -d '-1 day' +%Y-%-m-%-d-%-H:%-M:%-S)"'/' "$work/state"
logrotate -s "$work/state" "$work/logrotate.conf"
kept=$(cd "$logs" && ls | tr '\n' ' ')
want="apiserver.log.$(date -d '-13 day' +%F) apiserver.log.$(date -d '-1 day' +%F) apiserver.log.$(date +%F) notes.txt "
check "logrotate removes the daily files past 14 days, and only those (kept: $kept)" \
  [ "$kept" = "$want" ]

echo "package: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]

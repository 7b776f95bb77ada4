#!/usr/bin/env bash
# cli_test.sh CASE: runs the front end ($ZEL) through one group of cases in a
# fresh work directory ($ZEL_WORK), each with storage roots of its own. The
# library that zel loads is the loopback copy, talking to the test server.
#
# Environment: ZEL, ZEL_WORK, ZEL_VERSION (the project's version), ZEL_ARCHIVE
# and ZEL_ARCHIVE_VERSION (the release archive the test server offers).
set -u
: "${ZEL:?}" "${ZEL_WORK:?}" "${ZEL_VERSION:?}" "${ZEL_ARCHIVE:?}" "${ZEL_ARCHIVE_VERSION:?}"

rm -rf "$ZEL_WORK"
mkdir -p "$ZEL_WORK"
W=$(cd "$ZEL_WORK" && pwd)
failures=0

# run ARGS...: runs zel; sets rc, out and err (out and err also in files).
run() {
  last="zel $*"
  "$ZEL" "$@" >"$W/stdout" 2>"$W/stderr"
  rc=$?
  out=$(cat "$W/stdout")
  err=$(cat "$W/stderr")
}

failed() {
  failures=$((failures + 1))
  {
    echo "FAILED: $last: $*"
    echo "  exit status $rc"
    echo "  stdout: $(head -c 600 "$W/stdout")"
    echo "  stderr: $(head -c 600 "$W/stderr")"
  } >&2
}

expect_rc() { [ "$rc" -eq "$1" ] || failed "exit status $rc, expected $1"; }
expect_out() { [ "$out" = "$1" ] || failed "stdout is not: $1"; }
expect_err() { [ "$err" = "$1" ] || failed "stderr is not: $1"; }
expect_out_has() { grep -qF -- "$1" "$W/stdout" || failed "stdout lacks: $1"; }
expect_err_has() { grep -qF -- "$1" "$W/stderr" || failed "stderr lacks: $1"; }
# expect MESSAGE COMMAND...: COMMAND succeeds.
expect() {
  local message=$1
  shift
  "$@" || failed "$message"
}

# A failure: the exit status 1, nothing on stdout, and exactly "zel: MESSAGE".
expect_failure() {
  expect_rc 1
  expect_out ""
  expect_err "zel: $1"
}

# root NAME: a path for a fresh storage root.
root() { echo "$W/$1"; }

# A storage root with version directories made by hand: installed, as far as
# the library is concerned.
root_with_versions() {
  local r
  r=$(root "$1")
  shift
  for v in "$@"; do mkdir -p "$r/versions/$v"; done
  echo "$r"
}

case_usage() {
  run --help
  expect_rc 0
  for command in ls-remote install use ls current uninstall detect compare --root --version; do
    expect_out_has "$command"
  done
  for command in ls-remote install use ls current uninstall detect compare; do
    run "$command" --help
    expect_rc 0
    expect_out_has "zel $command"
  done
  run install --help
  expect_out_has "version"
  run ls-remote --help
  expect_out_has "--lts"
  expect_out_has "--json"

  run --version
  expect_rc 0
  expect_out "zel $ZEL_VERSION"

  # Usage errors: status 2 and CLI11's explanation on stderr.
  run
  expect_rc 2
  expect_err_has "subcommand"
  run frobnicate
  expect_rc 2
  run install
  expect_rc 2
  expect_err_has "version"
  run compare 1.2.3
  expect_rc 2
  run ls-remote --bogus
  expect_rc 2
  run --root
  expect_rc 2
  expect "usage errors wrote to stdout" [ ! -s "$W/stdout" ]
}

case_ls_remote() {
  local r
  r=$(root remote)
  run --root "$r" ls-remote
  expect_rc 0
  expect_err ""
  # The header, then the 815 releases of the index in its order, newest first;
  # a blank where a release has no LTS codename or no npm.
  expect "table has $(wc -l <"$W/stdout") lines, not 816" [ "$(wc -l <"$W/stdout")" -eq 816 ]
  expect "header" [ "$(sed -n 1p "$W/stdout")" = "VERSION    DATE        LTS       NPM" ]
  expect "newest release row" [ "$(sed -n 2p "$W/stdout")" = "v25.1.0    2025-10-28            11.6.2" ]
  expect "LTS row" grep -qx "v20.11.1   2024-02-13  Iron      10.2.4" "$W/stdout"
  expect "oldest release row, no LTS, no npm" [ "$(tail -n 1 "$W/stdout")" = "v0.1.14    2011-08-26" ]
  awk 'NR > 1 { print $1 }' "$W/stdout" >"$W/table-versions"

  run --root "$r" ls-remote --json
  expect_rc 0
  expect_err ""
  # The library's text on one line: the table lists the same versions in the
  # same order.
  expect "--json prints more than one line" [ "$(wc -l <"$W/stdout")" -eq 1 ]
  expect "--json begins with the newest release" \
    grep -q '^\[{"version":"v25.1.0","date":"2025-10-28","lts":false,"npm":"11.6.2"},{' "$W/stdout"
  expect "--json ends with the oldest release" grep -q ',{"version":"v0.1.14","date":"2011-08-26","lts":false}\]$' "$W/stdout"
  grep -o '"version":"[^"]*"' "$W/stdout" | sed 's/^"version":"//; s/"$//' >"$W/json-versions"
  expect "table and --json list different versions" cmp -s "$W/table-versions" "$W/json-versions"

  run --root "$r" ls-remote --lts
  expect_rc 0
  expect "--lts lists 262 releases" [ "$(wc -l <"$W/stdout")" -eq 263 ]
  expect "--lts lists a release without a codename" \
    [ "$(awk 'NR > 1 && NF != 4' "$W/stdout" | wc -l)" -eq 0 ]
  expect "--lts row" grep -qx "v20.11.1   2024-02-13  Iron      10.2.4" "$W/stdout"
  expect "--lts lists v25.1.0" [ "$(grep -c '^v25\.1\.0 ' "$W/stdout")" -eq 0 ]

  run --root "$r" ls-remote --lts --json
  expect_rc 0
  expect "--lts --json lists 262 releases" [ "$(grep -o '{"version"' "$W/stdout" | wc -l)" -eq 262 ]
  expect "--lts --json holds an lts false" [ "$(grep -c '"lts":false' "$W/stdout")" -eq 0 ]
}

case_ls_remote_errors() {
  local r
  # A cache younger than an hour is read without asking the server.
  r=$(root broken-cache)
  mkdir -p "$r"
  echo '[{"version":"v1.0.0",}]' >"$r/index_cache.json"
  run --root "$r" ls-remote
  expect_failure "Failed to parse index JSON"
  run --root "$r" ls-remote --json
  expect_failure "Failed to parse index JSON"

  echo '{"version":"v1.0.0"}' >"$r/index_cache.json"
  run --root "$r" ls-remote
  expect_failure "Index JSON root is not an array"

  # A root that is a file: nothing can be downloaded or read there.
  r=$(root file-root)
  echo "not a directory" >"$r"
  run --root "$r" ls-remote
  expect_failure "Failed to open index cache: $r/index_cache.json"

  # An hour-old cache that cannot be refreshed (the mirror named is no URL)
  # is still listed, with a warning.
  r=$(root stale-cache)
  mkdir -p "$r"
  echo '[{"version":"v1.2.3","date":"2001-02-03","lts":"Argon","npm":"4.5.6"}]' >"$r/index_cache.json"
  touch -d '2 hours ago' "$r/index_cache.json"
  KESTAVOR_ZEL_MIRROR=ftp://mirror.invalid run --root "$r" ls-remote
  expect_rc 0
  expect_out "$(printf 'VERSION  DATE        LTS    NPM\nv1.2.3   2001-02-03  Argon  4.5.6')"
  expect_err_has "zel: warning: the release index could not be refreshed: "
  expect "one line of warning" [ "$(wc -l <"$W/stderr")" -eq 1 ]
}

# Progress lines of an installation: only plain lines, none of a bar; each
# phase counts up to 100 %.
check_progress_lines() {  # FILE VERSION WANT_DOWNLOAD
  local file=$1 v=$2 want_download=$3
  expect "progress drew a bar on a file" [ "$(tr -cd '\r\033' <"$file" | wc -c)" -eq 0 ]
  expect "unexpected progress lines" [ "$(grep -Ecv "^(Downloading $v: [0-9]+% \([0-9]+\.[0-9] MiB/s\)|Unpacking $v: [0-9]+%)\$" "$file")" -eq 0 ]
  if [ "$want_download" = yes ]; then
    expect "download does not reach 100 %" grep -Eq "^Downloading $v: 100% \([0-9.]+ MiB/s\)\$" "$file"
    expect "download lines after the unpacking's" \
      [ "$(grep -n '^Downloading' "$file" | tail -n 1 | cut -d: -f1)" -lt "$(grep -n '^Unpacking' "$file" | head -n 1 | cut -d: -f1)" ]
  else
    expect "download lines without a download" [ "$(grep -c '^Downloading' "$file")" -eq 0 ]
  fi
  expect "unpacking does not reach 100 %" [ "$(tail -n 1 "$file")" = "Unpacking $v: 100%" ]
  for phase in Downloading Unpacking; do
    expect "$phase percentages do not rise" sh -c \
      "grep '^$phase' '$file' | sed 's/^[^:]*: \([0-9]*\)%.*/\1/' | sort -n -c -u"
  done
}

case_install() {
  local v=$ZEL_ARCHIVE_VERSION r
  r=$(root fresh)
  run --root "$r" install "${v#v}"
  expect_rc 0
  expect_out "Installed $v in $r/versions/$v"
  check_progress_lines "$W/stderr" "$v" yes
  expect "node.exe not unpacked below the top directory" [ -f "$r/versions/$v/node.exe" ]
  expect "nested file not unpacked" [ -f "$r/versions/$v/node_modules/npm/package.json" ]
  expect "archive not kept" [ -f "$r/downloads/node-$v-win-x64.zip" ]

  # Installed already: said so, nothing downloaded or unpacked.
  run --root "$r" install "$v"
  expect_rc 0
  expect_out "$v is already installed"
  expect_err ""

  # The installed version goes through use, ls, current and uninstall.
  run --root "$r" use "$v"
  expect_rc 0
  expect_out "Now using $v"
  run --root "$r" ls
  expect_out "* $v"
  run --root "$r" current
  expect_out "$v"
  run --root "$r" uninstall "$v"
  expect_rc 0
  expect_out "Uninstalled $v"
  run --root "$r" ls
  expect_out ""

  # The archive is in downloads already: only the unpacking reports.
  r=$(root from-downloads)
  mkdir -p "$r/downloads"
  cp "$ZEL_ARCHIVE" "$r/downloads/"
  run --root "$r" install "$v"
  expect_rc 0
  expect_out "Installed $v in $r/versions/$v"
  check_progress_lines "$W/stderr" "$v" no
}

case_install_errors() {
  local r
  r=$(root errors)
  # Not on the server.
  run --root "$r" install 99.98.97
  expect_rc 1
  expect_out ""
  expect "404 not reported" [ "$(tail -n 1 "$W/stderr")" = "zel: HTTP response code: 404" ]
  expect "failed install left a version directory" [ ! -e "$r/versions/v99.98.97" ]
  run --root "$r" ls
  expect_out ""

  run --root "$r" install ""
  expect_failure "Version cannot be empty"

  # An archive in downloads that is no ZIP archive.
  mkdir -p "$r/downloads"
  echo "not a zip" >"$r/downloads/node-v9.8.7-win-x64.zip"
  run --root "$r" install v9.8.7
  expect_failure "miniz failed to open zip archive: $r/downloads/node-v9.8.7-win-x64.zip"
  expect "failed install left a version directory" [ ! -e "$r/versions/v9.8.7" ]
}

case_use_ls_current() {
  local r
  r=$(root_with_versions three v18.19.0 v20.11.1 v20.9.0)
  # Newest first by version order, not by text; nothing active yet.
  run --root "$r" ls
  expect_rc 0
  expect_out "$(printf '  v20.11.1\n  v20.9.0\n  v18.19.0')"
  run --root "$r" current
  expect_failure "no version is active"

  run --root "$r" use " 20.9.0 "
  expect_rc 0
  expect_out "Now using v20.9.0"
  run --root "$r" ls
  expect_out "$(printf '  v20.11.1\n* v20.9.0\n  v18.19.0')"
  run --root "$r" current
  expect_rc 0
  expect_out "v20.9.0"

  for keyword in latest lts; do
    run --root "$r" use v18.19.0
    run --root "$r" use "$keyword"
    expect_rc 0
    expect_out "Now using v20.11.1"
  done

  # A failed use leaves the active version as it was.
  run --root "$r" use 99.0.0
  expect_failure "Node version v99.0.0 is not installed at $r/versions/v99.0.0"
  run --root "$r" use ""
  expect_failure "Version parameter cannot be empty"
  run --root "$r" current
  expect_out "v20.11.1"

  r=$(root empty)
  run --root "$r" ls
  expect_rc 0
  expect_out ""
  run --root "$r" use latest
  expect_failure "Node version  is not installed at $r/versions/"
}

case_uninstall() {
  local r
  r=$(root_with_versions two v18.19.0 v20.11.1)
  run --root "$r" use v20.11.1
  # Removing the active version removes the link as well.
  run --root "$r" uninstall 20.11.1
  expect_rc 0
  expect_out "Uninstalled v20.11.1"
  expect "version directory still there" [ ! -e "$r/versions/v20.11.1" ]
  run --root "$r" current
  expect_failure "no version is active"
  run --root "$r" ls
  expect_out "  v18.19.0"

  run --root "$r" uninstall v20.11.1
  expect_failure "Version v20.11.1 is not installed"
  run --root "$r" uninstall ""
  expect_failure "Version cannot be empty"
  run --root "$r" ls
  expect_out "  v18.19.0"
}

case_detect() {
  # Directory content -> printed version. Each row: name, file, content.
  local rows=(
    "zelrc|.zelrc|20.11.1"
    "node-version|.node-version| v18 \r"
    "package|package.json|{\"name\":\"p\",\"engines\":{\"npm\":\"10\",\"node\":\">=18.2.0 <20\"}}"
  )
  local expected=("v20.11.1" "v18" "v18.2.0 <20")
  for i in "${!rows[@]}"; do
    IFS='|' read -r name file content <<<"${rows[$i]}"
    mkdir -p "$W/$name"
    printf "$content\n" >"$W/$name/$file"
    run detect "$W/$name"
    expect_rc 0
    expect_out "${expected[$i]}"
    expect_err ""
  done

  # Without an argument: the working directory.
  (cd "$W/zelrc" && "$ZEL" detect >"$W/stdout" 2>"$W/stderr")
  rc=$? out=$(cat "$W/stdout") last="zel detect (in $W/zelrc)"
  expect_rc 0
  expect_out "v20.11.1"

  mkdir -p "$W/nothing"
  run detect "$W/nothing"
  expect_failure "no version named in $W/nothing (.zelrc, .node-version or engines.node of package.json)"
  run detect "$W/missing"
  expect_rc 1
  printf '{"engines":{"node":18}}\n' >"$W/nothing/package.json"
  run detect "$W/nothing"
  expect_rc 1
}

case_compare() {
  local rows=(
    "20.11.1 v20.9.0 1"
    "v18 18.0.0 0"
    "1.2.3-rc.1 1.2.3 -1"
    "1.2.3-rc.2 1.2.3-rc.10 1"
    "v0.10.48 v0.9.12 1"
  )
  for row in "${rows[@]}"; do
    read -r a b want <<<"$row"
    run compare "$a" "$b"
    expect_rc 0
    expect_out "$want"
  done
}

case_default_root() {
  # Without --root the storage root is $HOME/.kestavor-zel; detect and compare
  # do not create it.
  export HOME=$W/home
  mkdir -p "$HOME/project"
  echo 20 >"$HOME/project/.zelrc"
  run compare 1 2
  run detect "$HOME/project"
  expect_out "v20"
  expect "detect or compare created the default root" [ ! -e "$HOME/.kestavor-zel" ]

  run ls
  expect_rc 0
  expect "ls did not create the default root" [ -d "$HOME/.kestavor-zel/versions" ]
  mkdir -p "$HOME/.kestavor-zel/versions/v20.11.1"
  run use 20.11.1
  expect_rc 0
  expect "use did not link in the default root" \
    [ "$(readlink "$HOME/.kestavor-zel/current")" = "$HOME/.kestavor-zel/versions/v20.11.1" ]

  # --root goes elsewhere.
  run --root "$W/other" ls
  expect "--root did not create its root" [ -d "$W/other/versions" ]
  run --root "$W/other" current
  expect_rc 1
}

if ! declare -F "case_${1:-}" >/dev/null; then
  echo "usage: cli_test.sh CASE (one of: $(declare -F | sed -n 's/^declare -f case_//p' | tr '\n' ' '))" >&2
  exit 2
fi
"case_$1"
if [ "$failures" -ne 0 ]; then
  echo "cli_test.sh $1: $failures failed checks" >&2
  exit 1
fi
echo "cli_test.sh $1: all checks passed"

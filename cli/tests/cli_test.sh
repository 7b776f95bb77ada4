#!/usr/bin/env bash
# cli_test.sh CASE: runs the front end ($ZEL) through one group of cases in a
# fresh work directory ($ZEL_WORK), each with storage roots of its own. The
# library that zel loads is the loopback copy, talking to the test server.
#
# Environment: ZEL, ZEL_WORK, ZEL_VERSION (the project's version), ZEL_ARCHIVE
# and ZEL_ARCHIVE_VERSION (the release archive the test server offers).
set -u
: "${ZEL:?}" "${ZEL_WORK:?}" "${ZEL_VERSION:?}" "${ZEL_ARCHIVE:?}" "${ZEL_ARCHIVE_VERSION:?}"

. "$(dirname "$0")/expect.sh"

# A failure: the exit status 1, nothing on stdout, and exactly "zel: MESSAGE".
expect_failure() {
  expect_rc 1
  expect_out ""
  expect_err "zel: $1"
}

# The line an installation ends with when the release has no checksum list,
# as the test server's releases have none.
no_list="not verified: no checksum list"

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
  for command in ls-remote install use ls current uninstall detect env bin-dir exec which completions compare \
    --root --offline --version; do
    expect_out_has "$command"
  done
  for command in ls-remote install use ls current uninstall detect env bin-dir exec which completions compare; do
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
  run uninstall
  expect_rc 2
  expect_err_has "version"
  run env --shell tcsh
  expect_rc 2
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
  expect_failure "$(printf '%s\n%s' "the release server could not be reached, and no cached copy of its index exists" \
    "zel: Failed to open index cache: $r/index_cache.json")"

  # No cache, and the download cannot be stored: the same first line, then
  # the library's reason.
  r=$(root no-cache)
  mkdir -p "$r/index_cache.json/in-the-way"
  touch -d '2 hours ago' "$r/index_cache.json"
  run --root "$r" ls-remote 20
  expect_rc 1
  expect_out ""
  expect "first line" [ "$(sed -n 1p "$W/stderr")" = "zel: the release server could not be reached, and no cached copy of its index exists" ]
  expect "second line" grep -q '^zel: .' <(sed -n 2p "$W/stderr")
  expect "two lines" [ "$(wc -l <"$W/stderr")" -eq 2 ]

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
  # --offline lists the same cache without trying to refresh it, and
  # installs nothing without a kept archive.
  KESTAVOR_ZEL_MIRROR=ftp://mirror.invalid run --root "$r" --offline ls-remote
  expect_rc 0
  expect_out "$(printf 'VERSION  DATE        LTS    NPM\nv1.2.3   2001-02-03  Argon  4.5.6')"
  expect_err ""
  run --offline --root "$r" install 1.2.3
  expect_failure "No kept archive for v1.2.3 (offline)"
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
  expect_out "Installed $v in $r/versions/$v
$no_list"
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
  expect_out "Installed $v in $r/versions/$v
$no_list"
  check_progress_lines "$W/stderr" "$v" no
}

case_install_errors() {
  local r
  r=$(root errors)
  # Not in the release index: nothing is downloaded.
  run --root "$r" install 99.98.97
  expect_failure 'no release matches "99.98.97" in the release index'
  expect "a failed resolution downloaded" [ -z "$(ls -A "$r/downloads")" ]
  # In the index, but the server has no archive for it (the full-size tests
  # serve v20.11.1 from the same directory).
  run --root "$r" install 20.11.0
  expect_rc 1
  expect_out ""
  expect "404 not reported" [ "$(tail -n 1 "$W/stderr")" = "zel: HTTP response code: 404" ]
  expect "failed install left a version directory" [ ! -e "$r/versions/v20.11.0" ]
  run --root "$r" ls
  expect_out ""

  run --root "$r" install ""
  expect_failure "Version cannot be empty"

  # An archive in downloads that is no ZIP archive.
  mkdir -p "$r/downloads"
  echo "not a zip" >"$r/downloads/node-v9.8.0-win-x64.zip"
  run --root "$r" install v9.8.0
  expect_failure "miniz failed to open zip archive: $r/downloads/node-v9.8.0-win-x64.zip"
  expect "failed install left a version directory" [ ! -e "$r/versions/v9.8.0" ]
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
  # Directory content -> what detect prints: names and ranges as written,
  # exact versions with their "v". Each row: name, file, content, output.
  local rows=(
    "zelrc|.zelrc|20.11.1|v20.11.1"
    "node-version|.node-version| v18 \r|v18"
    "package|package.json|{\"name\":\"p\",\"engines\":{\"npm\":\"10\",\"node\":\">=18.2.0 <20\"}}|>=18.2.0 <20"
    "caret|package.json|{\"engines\":{\"node\":\"^18.17\"}}|^18.17"
    "dev-engines|package.json|{\"devEngines\":{\"runtime\":{\"name\":\"node\",\"version\":\"20.x\"}}}|20.x"
    "volta|package.json|{\"volta\":{\"node\":\"20.11.1\"}}|v20.11.1"
    "lts|.nvmrc|lts/*|lts/*"
    "node|.nvmrc|node|node"
    "prefix|.nvmrc|# pinned\nnpm=10\n20|20"
    "exact|.nvmrc|V20.11.1|v20.11.1"
    "tools|.tool-versions|ruby 3.3.0\nnodejs 18.19.0 16.20.2|v18.19.0"
  )
  for i in "${!rows[@]}"; do
    IFS='|' read -r name file content expected <<<"${rows[$i]}"
    mkdir -p "$W/$name"
    printf "$content\n" >"$W/$name/$file"
    run detect "$W/$name"
    expect_rc 0
    expect_out "$expected"
    expect_err ""
  done

  # Without an argument: the working directory.
  (cd "$W/zelrc" && "$ZEL" detect >"$W/stdout" 2>"$W/stderr")
  rc=$? out=$(cat "$W/stdout") last="zel detect (in $W/zelrc)"
  expect_rc 0
  expect_out "v20.11.1"

  # Libraries in the working directory are never loaded: a project may hold
  # anything.
  printf 'not a library\n' >"$W/zelrc/libc.so.6"
  cp "$W/zelrc/libc.so.6" "$W/zelrc/libkestavor-zel.so.0"
  in_dir "$W/zelrc" detect
  expect_rc 0
  expect_out "v20.11.1"
  rm "$W/zelrc/libc.so.6" "$W/zelrc/libkestavor-zel.so.0"

  mkdir -p "$W/nothing"
  run detect "$W/nothing"
  expect_failure "no version named in $W/nothing or above it (.zelrc, .node-version, package.json, .nvmrc or .tool-versions)"
  run detect "$W/missing"
  expect_rc 1
  printf '{"engines":{"node":18}}\n' >"$W/nothing/package.json"
  run detect "$W/nothing"
  expect_rc 1

  # An .nvmrc that names none says why, and the search goes on.
  mkdir -p "$W/nvm/two" "$W/nvm/options"
  printf '18\n20\n' >"$W/nvm/two/.nvmrc"
  printf 'npm=10\n' >"$W/nvm/options/.nvmrc"
  run detect "$W/nvm/two"
  expect_failure "$(printf '%s\n%s' "$W/nvm/two/.nvmrc names no version: it has 2 version lines (18 and 20)" \
    "zel: no version named in $W/nvm/two or above it (.zelrc, .node-version, package.json, .nvmrc or .tool-versions)")"
  echo 16 >"$W/nvm/.node-version"
  in_dir "$W/nvm/options" detect --which
  expect_rc 0
  expect_out "$(printf '16\t%s' "$W/nvm/.node-version")"
  expect_err "zel: .nvmrc names no version: it holds only options (npm=10)"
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
  expect_out "20"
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

# root_with_index NAME VERSION...: installed versions and a fresh cached copy
# of the release index, which the library reads without asking the server.
root_with_index() {
  local r
  r=$(root_with_versions "$@")
  cp "$ZEL_INDEX" "$r/index_cache.json"
  echo "$r"
}

# root_offline NAME VERSION...: installed versions, no cached index, and the
# cache's name taken by an hour-old directory that no download can replace,
# so no index can be read.
root_offline() {
  local r
  r=$(root_with_versions "$@")
  mkdir -p "$r/index_cache.json/in-the-way"
  touch -d '2 hours ago' "$r/index_cache.json"
  echo "$r"
}

case_ls_remote_filter() {
  local r
  r=$(root_with_index filter v20.11.0)
  run --root "$r" ls-remote 20.11
  expect_rc 0
  expect_out "$(printf 'VERSION   DATE        LTS   NPM\nv20.11.1  2024-02-13  Iron  10.2.4\nv20.11.0  2024-01-09  Iron  10.2.4  installed')"
  run --root "$r" use 20.11.0
  run --root "$r" ls-remote 20.11
  expect_out_has "v20.11.0  2024-01-09  Iron  10.2.4  installed, active"

  # Every release of a line, newest first by version.
  run --root "$r" ls-remote lts/iron
  expect_rc 0
  expect "lts/iron lists $(($(wc -l <"$W/stdout") - 1)) releases, not 24" [ "$(wc -l <"$W/stdout")" -eq 25 ]
  expect "lts/iron lists another line" [ "$(awk 'NR > 1 && $3 != "Iron"' "$W/stdout" | wc -l)" -eq 0 ]
  expect "lts/iron newest first" [ "$(sed -n 2p "$W/stdout" | cut -d' ' -f1)" = v20.19.5 ]
  expect "lts/iron oldest last" [ "$(tail -n 1 "$W/stdout" | cut -d' ' -f1)" = v20.9.0 ]

  run --root "$r" ls-remote "16 || 18" --lts --json
  expect_rc 0
  grep -o '"version":"v1[68]\.[^"]*"' "$W/stdout" | cut -d'"' -f4 >"$W/range-json"
  run --root "$r" ls-remote --lts
  awk '$1 ~ /^v1[68]\./ { print $1 }' "$W/stdout" | sort -V -r >"$W/range-table"
  expect "a range lists other releases than --lts shows of v16 and v18" cmp -s "$W/range-json" "$W/range-table"
  expect "the range lists $(wc -l <"$W/range-json") releases" [ "$(wc -l <"$W/range-json")" -gt 40 ]
  run --root "$r" ls-remote "16 || 18" --lts --json
  expect "--json begins with the newest" grep -q '^\[{"version":"v18.20.8","date":"2025-03-27","lts":"Hydrogen","npm":"10.8.2"},' "$W/stdout"

  run --root "$r" ls-remote 21.99
  expect_failure 'no release matches "21.99" in the release index'
  run --root "$r" ls-remote 20.x.1
  expect_failure '"20.x.1" is not a version, a version range, an LTS line or latest'
}

case_install_names() {
  local r
  # The newest v20 of the index, and nothing else fetched.
  r=$(root by-major)
  run --root "$r" install 20
  expect_rc 0
  expect_out "Installed $ZEL_IRON in $r/versions/$ZEL_IRON
$no_list"
  expect "downloads holds more than the one archive" \
    [ "$(ls -A "$r/downloads")" = "node-$ZEL_IRON-win-x64.zip" ]
  run --root "$r" install 20.19
  expect_out "$ZEL_IRON is already installed"

  r=$(root by-line)
  run --root "$r" install lts/iron
  expect_rc 0
  expect_out "Installed $ZEL_IRON in $r/versions/$ZEL_IRON
$no_list"

  # Names that resolve to nothing fail before any download.
  for name in 21.99 lts/argonaut ">=26" "^19.10"; do
    run --root "$r" install "$name"
    expect_failure "no release matches \"$name\" in the release index"
  done
  run --root "$r" install "lts/"
  expect_failure '"lts/" is not a version, a version range, an LTS line or latest'
  expect "a failed resolution downloaded" [ "$(ls -A "$r/downloads")" = "node-$ZEL_IRON-win-x64.zip" ]

  # No index: an exact version installs from its kept archive, a name fails.
  r=$(root_offline offline)
  mkdir -p "$r/downloads"
  cp "$ZEL_ARCHIVE" "$r/downloads/"
  run --root "$r" install "${ZEL_ARCHIVE_VERSION#v}"
  expect_rc 0
  expect_out "Installed $ZEL_ARCHIVE_VERSION in $r/versions/$ZEL_ARCHIVE_VERSION
$no_list"
  run --root "$r" install 12
  expect_rc 1
  expect_err_has 'zel: cannot resolve "12": the release index could not be read ('
}

case_use_names() {
  local r
  r=$(root_with_index names v16.20.2 v18.17.0 v18.20.8 v20.9.0 v20.11.1 v21.7.1)
  # Name -> the installed version it activates.
  local rows=(
    "20;v20.11.1" "20.9;v20.9.0" "18.17;v18.17.0" "latest;v21.7.1" "node;v21.7.1"
    "lts;v20.11.1" "lts/*;v20.11.1" "iron;v20.11.1" "lts/Hydrogen;v18.20.8" "gallium;v16.20.2"
    "lts/-2;v20.11.1" "lts/-3;v18.20.8" ">=18 <20;v18.20.8" "^18.17.1;v18.20.8" "~18.17;v18.17.0"
    "16 || 18;v18.20.8" "18.x;v18.20.8" ">=19;v21.7.1"
  )
  for row in "${rows[@]}"; do
    IFS=';' read -r name want <<<"$row"
    run --root "$r" use "$name"
    expect_rc 0
    expect_out "Now using $want"
  done
  # lts/-1 is Jod (v22), of which nothing is installed.
  for name in 19 22 lts/-1 jod "^20.12"; do
    run --root "$r" use "$name"
    expect_failure "no installed version matches \"$name\""
  done
  run --root "$r" current
  expect_out "v21.7.1"

  # Without an index lts means what the library makes of it, the newest
  # installed; an LTS line cannot be told.
  r=$(root_offline offline-names v18.20.8 v21.7.1)
  run --root "$r" use lts
  expect_rc 0
  expect_out "Now using v21.7.1"
  run --root "$r" use 18
  expect_out "Now using v18.20.8"
  run --root "$r" use lts/iron
  expect_rc 1
  expect_err_has 'zel: cannot tell the LTS line of the installed versions for "lts/iron": the release index could not be read ('
}

case_uninstall_names() {
  local r
  r=$(root_with_index uninstall-names v18.20.8 v20.9.0 v20.11.1)
  run --root "$r" uninstall 20
  expect_failure '"20" matches several installed versions (v20.11.1, v20.9.0): name the one to remove'
  run --root "$r" uninstall lts/iron
  expect_failure '"lts/iron" matches several installed versions (v20.11.1, v20.9.0): name the one to remove'
  run --root "$r" uninstall 20.9
  expect_rc 0
  expect_out "Uninstalled v20.9.0"
  run --root "$r" uninstall hydrogen
  expect_out "Uninstalled v18.20.8"
  run --root "$r" uninstall 19
  expect_failure 'no installed version matches "19"'
  run --root "$r" uninstall latest
  expect_out "Uninstalled v20.11.1"
  run --root "$r" ls
  expect_out ""
}

# in_dir DIR ARGS...: runs zel in DIR, like run.
in_dir() {
  local dir=$1
  shift
  last="zel $* (in $dir)"
  (cd "$dir" && "$ZEL" "$@" >"$W/stdout" 2>"$W/stderr")
  rc=$?
  out=$(cat "$W/stdout")
  err=$(cat "$W/stderr")
}

case_project_version() {
  local r p
  r=$(root_with_index project v18.17.0 v18.20.8 v20.11.1)
  # .node-version names a prefix; the file is named.
  p="$W/node-version" && mkdir -p "$p" && echo 18 >"$p/.node-version"
  in_dir "$p" --root "$r" use
  expect_rc 0
  expect_out "Now using v18.20.8"
  expect_err "zel: .node-version asks for 18"
  # package.json: the whole range counts, not only its first version.
  p="$W/package" && mkdir -p "$p"
  echo '{"name":"p","engines":{"node":">=18.17.0 <20"}}' >"$p/package.json"
  in_dir "$p" --root "$r" use
  expect_out "Now using v18.20.8"
  expect_err "zel: package.json asks for >=18.17.0 <20"
  # .zelrc comes first.
  echo "lts/iron" >"$p/.zelrc"
  in_dir "$p" --root "$r" use
  expect_out "Now using v20.11.1"
  expect_err "zel: .zelrc asks for lts/iron"

  # install without an argument installs what the project asks for.
  r=$(root project-install)
  p="$W/iron" && mkdir -p "$p" && printf 'lts/iron\n' >"$p/.node-version"
  in_dir "$p" --root "$r" install
  expect_rc 0
  expect_out "Installed $ZEL_IRON in $r/versions/$ZEL_IRON
$no_list"
  expect "no mention of the file" grep -qx "zel: .node-version asks for lts/iron" "$W/stderr"

  # Nothing named: detect's message.
  p="$W/nothing" && mkdir -p "$p"
  for command in use install; do
    in_dir "$p" --root "$r" "$command"
    expect_failure "no version named in . or above it (.zelrc, .node-version, package.json, .nvmrc or .tool-versions)"
  done
}

# A version in the layout of a Linux build: bin/node prints its version.
linux_version() {  # ROOT VERSION
  mkdir -p "$1/versions/$2/bin"
  printf '#!/bin/sh\necho %s\n' "$2" >"$1/versions/$2/bin/node"
  chmod +x "$1/versions/$2/bin/node"
}

case_linux_build() {
  local r
  r=$(root_with_versions linux v12.22.12)
  linux_version "$r" v20.11.1
  # A Linux build: use says what puts it on PATH; a Windows build does not.
  run --root "$r" use 20.11.1
  expect_rc 0
  expect_out "$(printf 'Now using v20.11.1\nexport PATH="%s/current/bin:$PATH"' "$r")"
  run --root "$r" env --shell bash
  expect_out "export PATH=\"$r/current/bin:\$PATH\""
  run --root "$r" use 12.22.12
  expect_out "Now using v12.22.12"
  run --root "$r" env --shell bash
  expect_out "export PATH=\"$r/current:\$PATH\""
  run --root "$r" env --shell fish
  expect_out "set -gx PATH '$r/current' \$PATH"
  # A relative root is made absolute.
  (cd "$W" && "$ZEL" --root linux env --shell zsh >"$W/stdout")
  expect "relative root" [ "$(cat "$W/stdout")" = "export PATH=\"$r/current:\$PATH\"" ]
}

# Names that climb out of R/versions: a prerelease may hold "/" and "..", and
# with any prerelease installed the path R/versions/v21.0.0-rc.1/../../../evil
# names a directory beside the storage root. No command makes a path of it.
case_name_paths() {
  local r p climb='21.0.0-rc.1/../../../evil'
  r=$(root climb)
  linux_version "$r" v21.0.0-rc.1
  cp "$ZEL_INDEX" "$r/index_cache.json"
  mkdir -p "$W/evil/bin"
  printf '#!/bin/sh\necho evil\n' >"$W/evil/bin/node"
  chmod +x "$W/evil/bin/node"
  p="$W/climbing" && mkdir -p "$p" && echo "$climb" >"$p/.node-version"

  local refused="\"$climb\" is not a version, a version range, an LTS line or latest"
  for command in bin-dir "bin-dir $p" which "exec -- node"; do
    # shellcheck disable=SC2086 # the command and its directory are words
    in_dir "$p" --root "$r" $command
    expect_rc 1
    expect_out ""
  done
  for command in use install uninstall which ls-remote; do
    run --root "$r" "$command" "$climb"
    expect_failure "$refused"
  done
  run --root "$r" exec "$climb" -- node
  expect_failure "$refused"
  for command in use install; do
    in_dir "$p" --root "$r" "$command"
    expect_rc 1
    expect_out ""
    expect_err_has "$refused"
  done
  # The hook's query: the project's key, and no directory for PATH.
  in_dir "$p" --root "$r" bin-dir --hook ""
  expect_rc 0
  expect_out "$(printf '%s/.node-version\t%s' "$p" "$climb")"
  expect_err_has "$refused"
  expect "a command changed what is active" [ ! -e "$r/current" ]
}

case_exec_which() {
  local r p
  r=$(root_with_versions run v12.22.12)
  touch "$r/versions/v12.22.12/node.exe"
  linux_version "$r" v18.20.8
  linux_version "$r" v20.11.1
  p="$W/project" && mkdir -p "$p/src" && printf '# the LTS\n20\n' >"$p/.nvmrc"

  # Arguments reach the command as they are; its exit status is zel's.
  run --root "$r" exec 18 -- sh -c 'node; printf "%s|" "$#" "$@"; exit 3' sh "a b" "" '$HOME'
  expect_rc 3
  expect_out "$(printf 'v18.20.8\n3|a b||$HOME|')"
  expect_err ""
  local rows=("exit 0;0" "exit 1;1" "exit 42;42" "kill -TERM \$\$;143")
  for row in "${rows[@]}"; do
    IFS=';' read -r script want <<<"$row"
    run --root "$r" exec v18.20.8 -- sh -c "$script"
    expect_rc "$want"
  done
  # The version's directory comes first on PATH, before what was there.
  PATH="$r/versions/v20.11.1/bin:$PATH" run --root "$r" exec 18 -- node
  expect_out "v18.20.8"
  # Without a name: the project's version, from a parent's .nvmrc.
  in_dir "$p/src" --root "$r" exec -- node
  expect_rc 0
  expect_out "v20.11.1"
  expect_err ""

  run --root "$r" exec 18 -- no-such-command-here
  expect_rc 127
  expect_err "zel: cannot run no-such-command-here: No such file or directory"
  run --root "$r" exec 16 -- node
  expect_failure "\"16\" is not installed: zel --root $r install 16"
  echo 16 >"$p/src/.node-version"
  in_dir "$p/src" --root "$r" exec -- node
  expect_failure "\"16\" (asked for by .node-version) is not installed: zel --root $r install 16"
  rm "$p/src/.node-version"
  for words in "18" "18 --" "--" "18 node"; do
    # shellcheck disable=SC2086 # the words are words
    run --root "$r" exec $words
    expect_rc 2
    expect_out ""
  done

  # which: bin/node of a Linux build, node.exe of a Windows one.
  run --root "$r" which 18
  expect_rc 0
  expect_out "$r/versions/v18.20.8/bin/node"
  run --root "$r" which 12
  expect_out "$r/versions/v12.22.12/node.exe"
  in_dir "$p/src" --root "$r" which
  expect_out "$r/versions/v20.11.1/bin/node"
  run --root "$r" which 99.1.0
  expect_failure "v99.1.0 is not installed: zel --root $r install 99.1.0"
}

case_project_search() {
  local r p
  r=$(root_with_index search v18.17.0 v18.20.8 v20.11.1)
  p="$W/app" && mkdir -p "$p/src/deep"
  printf '\n# pinned\nlts/hydrogen\n' >"$p/.nvmrc"
  echo '{"name":"app"}' >"$p/src/package.json"
  # From a subdirectory: the parent's .nvmrc, named by its path.
  in_dir "$p/src/deep" --root "$r" use
  expect_rc 0
  expect_out "Now using v18.20.8"
  expect_err "zel: $p/.nvmrc asks for lts/hydrogen"
  in_dir "$p/src/deep" detect --which
  expect_rc 0
  expect_out "$(printf 'lts/hydrogen\t%s/.nvmrc' "$p")"
  run detect --which "$p/src"
  expect_out "$(printf 'lts/hydrogen\t%s/.nvmrc' "$p")"
  in_dir "$p/src" detect
  expect_out "lts/hydrogen"
  # A nearer file wins; in the working directory it is named as it is.
  echo '{"engines":{"node":"~18.17"}}' >"$p/src/package.json"
  in_dir "$p/src" --root "$r" use
  expect_out "Now using v18.17.0"
  expect_err "zel: package.json asks for ~18.17"
  in_dir "$p/src/deep" --root "$r" bin-dir
  expect_out "$r/versions/v18.17.0"

  # Through a link the parents are those of the path the shell shows ($PWD).
  mkdir -p "$W/real/proj/sub" "$W/links"
  echo 20 >"$W/real/proj/.nvmrc"
  echo 16 >"$W/links/.nvmrc"
  ln -s "$W/real/proj/sub" "$W/links/sub"
  in_dir "$W/links/sub" detect --which
  expect_out "$(printf '16\t%s/links/.nvmrc' "$W")"
  run detect "$W/real/proj/sub"
  expect_out "20"
}

# What devEngines.runtime's onFail changes when its version is missing, and
# what the hook and the commands say of an .nvmrc that names none.
case_declarations() {
  local r p
  r=$(root_with_index declarations v18.20.8)
  linux_version "$r" v18.20.8
  local install16="zel --root $r install 16"
  # onFail error (given, or the default of a lone object) makes the hook's
  # notice and exec's failure say that the project requires it; warn and
  # ignore speak as for any other file.
  local rows=(
    'error|{"devEngines":{"runtime":{"name":"node","version":"16","onFail":"error"}}}| (devEngines.runtime in package.json: onFail is "error")'
    'default|{"devEngines":{"runtime":{"name":"node","version":"16"}}}| (devEngines.runtime in package.json: onFail is "error")'
    'warn|{"devEngines":{"runtime":[{"name":"node","version":"16","onFail":"warn"},{"name":"bun"}]}}|'
    'ignore|{"devEngines":{"runtime":[{"name":"node","version":"16"},{"name":"bun"}]}}|'
  )
  for row in "${rows[@]}"; do
    IFS='|' read -r name json suffix <<<"$row"
    p=$W/$name && mkdir -p "$p" && echo "$json" >"$p/package.json"
    in_dir "$p" --root "$r" bin-dir --hook ""
    expect_rc 0
    expect_out "$(printf '%s/package.json\t16' "$p")"
    expect_err "zel: package.json asks for 16, which is not installed ($install16); PATH keeps the current version$suffix"
    in_dir "$p" --root "$r" exec -- node
    expect_failure "\"16\" (asked for by package.json) is not installed: $install16$suffix"
  done
  # An installed version: no notice, whatever onFail says.
  p=$W/installed && mkdir -p "$p"
  echo '{"devEngines":{"runtime":{"name":"node","version":"^18","onFail":"error"}},"volta":{"node":"16"}}' >"$p/package.json"
  in_dir "$p" --root "$r" bin-dir --hook ""
  expect_out "$(printf '%s/package.json\t^18\n%s' "$p" "$r/versions/v18.20.8/bin")"
  expect_err ""
  in_dir "$p" --root "$r" use
  expect_rc 0
  expect_out "$(printf 'Now using v18.20.8\nexport PATH="%s/current/bin:$PATH"' "$r")"
  expect_err "zel: package.json asks for ^18"

  # An .nvmrc that names none: the hook says why once, as it says a notice
  # once, and PATH keeps the current version; the parent's file still counts.
  p=$W/nvm/options && mkdir -p "$p" && printf 'npm=10\n' >"$p/.nvmrc"
  in_dir "$p" --root "$r" bin-dir --hook ""
  expect_rc 0
  local key
  key=$(printf '\t%s/.nvmrc' "$p")
  expect_out "$key"
  expect_err "zel: .nvmrc names no version: it holds only options (npm=10)"
  in_dir "$p" --root "$r" bin-dir --hook "$key"
  expect_out "$key"
  expect_err ""
  echo 18 >"$W/nvm/.node-version"
  in_dir "$p" --root "$r" bin-dir --hook "$key"
  expect_out "$(printf '%s/.node-version\t18\n%s' "$W/nvm" "$r/versions/v18.20.8/bin")"
  expect_err "zel: .nvmrc names no version: it holds only options (npm=10)"
  # exec and which say it only when they fail; use and install always.
  in_dir "$p" --root "$r" exec -- node
  expect_out "v18.20.8"
  expect_err ""
  in_dir "$p" --root "$r" use
  expect_out_has "Now using v18.20.8"
  expect_err "$(printf 'zel: .nvmrc names no version: it holds only options (npm=10)\nzel: %s/.node-version asks for 18' "$W/nvm")"
  echo 16 >"$W/nvm/.node-version"
  in_dir "$p" --root "$r" which
  expect_failure "$(printf '.nvmrc names no version: it holds only options (npm=10)\nzel: \"16\" (asked for by %s/.node-version) is not installed: %s' "$W/nvm" "$install16")"
}

# make_special KIND PATH: a file of a kind that no project writes, but that
# anyone who can write the directory may plant.
make_special() {
  case $1 in
    fifo) mkfifo "$2" ;;
    socket) python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$2" ;;
    directory) mkdir "$2" ;;
    devzero) ln -s /dev/zero "$2" ;;
  esac
}

# A version file that is no regular file names nothing: every command that
# searches passes over it, without waiting on it, and takes the version of
# the next file (in the same directory, or above it). The time-out only turns
# a command that blocks into a failure.
case_special_files() {
  local r kind special later top app file i=0
  r=$(root_with_index special v18.20.8)
  linux_version "$r" v18.20.8
  local v=v18.20.8 bin=$r/versions/v18.20.8/bin
  # The file that is no regular file, and the later file that names v18.20.8
  # (a path relative to the project's directory).
  local pairs=(".zelrc:.node-version" ".node-version:package.json" "package.json:.nvmrc" ".nvmrc:.tool-versions"
    ".tool-versions:../.node-version")
  for kind in fifo socket directory devzero; do
    for pair in "${pairs[@]}"; do
      special=${pair%%:*} later=${pair#*:}
      i=$((i + 1))
      top=$W/special/$i && app=$top/app && mkdir -p "$app"
      make_special "$kind" "$app/$special" || { failed "cannot make $special as a $kind"; continue; }
      file=$(cd "$app/$(dirname "$later")" && pwd)/$(basename "$later")
      if [ "$(basename "$later")" = package.json ]; then
        echo "{\"engines\":{\"node\":\"${v#v}\"}}" >"$file"
      elif [ "$(basename "$later")" = .tool-versions ]; then
        echo "nodejs ${v#v}" >"$file"
      else
        echo "${v#v}" >"$file"
      fi
      local rows=(
        "detect|$v"
        "detect --which|$(printf '%s\t%s' "$v" "$file")"
        "bin-dir|$bin"
        "bin-dir --hook KEY|$(printf '%s\t%s\n%s' "$file" "${v#v}" "$bin")"
        "exec -- node|$v"
        "which|$bin/node"
        "install|$v is already installed"
        "use|Now using $v"
      )
      for row in "${rows[@]}"; do
        local words=${row%%|*} want=${row#*|}
        local args=()
        read -r -a args <<<"$words"
        [ "${args[*]}" = "bin-dir --hook KEY" ] && args=(bin-dir --hook "")
        last="zel ${args[*]} (in $app, $special a $kind)"
        (cd "$app" && timeout -k 5 30 "$ZEL" --root "$r" "${args[@]}" >"$W/stdout" 2>"$W/stderr")
        rc=$?
        out=$(cat "$W/stdout")
        if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
          failed "blocked on $special as a $kind"
          continue
        fi
        expect_rc 0
        [ "${args[0]}" = use ] && out=$(sed -n 1p "$W/stdout")
        expect_out "$want"
      done
    done
  done
}

# completion_check SHELL OUT: the completions SHELL printed for the command
# lines of the script, each block after a line "--TAG".
completion_check() {
  local shell=$1 file=$2 commands
  last="completions in $shell"
  block() { awk -v tag="--$1" '$0 == tag { on = 1; next } /^--/ { on = 0 } on' "$file" | sort | tr '\n' ' '; }
  commands=$("$ZEL" --help | awk '/^Commands:/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && /^$/ { exit }' |
    sort | tr '\n' ' ')
  local seen
  seen=$(tr '\n' ' ' <"$file")
  expect "$shell: the commands of --help: $seen" [ "$(block commands)" = "$commands" ]
  expect "$shell: installed versions: $seen" [ "$(block use)" = "v18.20.8 v20.11.1 " ]
  expect "$shell: a version by its prefix: $seen" [ "$(block exec)" = "v18.20.8 " ]
  expect "$shell: shells: $seen" [ "$(block shell)" = "bash fish zsh " ]
}

# The completion scripts loaded by each shell (no error on loading), asked to
# complete a command, an installed version and an option's value; zel is
# found on PATH, as the scripts run it.
case_completions() {
  local r bin=$W/bin shell
  r=$(root completing)
  linux_version "$r" v18.20.8
  linux_version "$r" v20.11.1
  mkdir -p "$bin" && ln -sf "$ZEL" "$bin/zel"
  for shell in bash zsh fish; do
    run completions "$shell"
    expect_rc 0
    cp "$W/stdout" "$W/completion.$shell"
  done

  cat >"$W/complete.bash" <<EOF
source "$W/completion.bash" || exit 1
complete -p zel >/dev/null || exit 1
ask() { echo "--\$1"; shift; COMP_WORDS=(zel "\$@"); COMP_CWORD=\$((\${#COMP_WORDS[@]} - 1)); _zel; printf '%s\n' "\${COMPREPLY[@]}"; }
ask commands ""
ask use --root "$r" use ""
ask exec --root "$r" exec v1
ask shell env --shell ""
EOF
  PATH="$bin:/usr/bin:/bin" bash --norc --noprofile "$W/complete.bash" >"$W/out.bash" 2>"$W/err.bash"
  rc=$?
  expect "bash: exit status $rc" [ "$rc" -eq 0 ]
  expect "bash: $(cat "$W/err.bash")" [ ! -s "$W/err.bash" ]
  completion_check bash "$W/out.bash"

  # zsh: the script registered with compinit, and its function run with the
  # completion system's words, compadd standing in for the builtin.
  cat >"$W/complete.zsh" <<EOF
autoload -Uz compinit && compinit -u -d "$W/zcompdump"
source "$W/completion.zsh" || exit 1
[[ \${_comps[zel]} == _zel ]] || exit 1
compadd() { [[ \$1 == -a ]] && print -l -- "\${(@P)2}" }
ask() { echo "--\$1"; shift; words=(zel "\$@"); CURRENT=\${#words}; _zel }
ask commands ""
ask use --root "$r" use ""
ask exec --root "$r" exec v1
ask shell env --shell ""
EOF
  PATH="$bin:/usr/bin:/bin" HOME="$W" zsh -f "$W/complete.zsh" >"$W/out.zsh" 2>"$W/err.zsh"
  rc=$?
  expect "zsh: exit status $rc" [ "$rc" -eq 0 ]
  expect "zsh: $(cat "$W/err.zsh")" [ ! -s "$W/err.zsh" ]
  completion_check zsh "$W/out.zsh"

  # fish completes a command line itself; only the words matter here.
  cat >"$W/complete.fish" <<EOF
source "$W/completion.fish"; or exit 1
function ask; echo "--\$argv[1]"; complete -C"\$argv[2]" | cut -f1; end
ask commands "zel "
ask use "zel --root $r use "
ask exec "zel --root $r exec v1"
ask shell "zel env --shell "
EOF
  PATH="$bin:/usr/bin:/bin" HOME="$W" fish --no-config "$W/complete.fish" >"$W/out.fish" 2>"$W/err.fish"
  rc=$?
  expect "fish: exit status $rc" [ "$rc" -eq 0 ]
  expect "fish: $(cat "$W/err.fish")" [ ! -s "$W/err.fish" ]
  completion_check fish "$W/out.fish"
}

# The manual page renders without a warning and describes every command that
# zel --help lists.
case_manual() {
  : "${ZEL_MAN:?}"
  last="man -l $ZEL_MAN"
  : >"$W/stdout"
  : >"$W/stderr"
  MANWIDTH=100 man --warnings -l "$ZEL_MAN" >"$W/manual" 2>"$W/manual-warnings"
  rc=$?
  expect "man failed" [ "$rc" -eq 0 ]
  expect "man warned: $(cat "$W/manual-warnings")" [ ! -s "$W/manual-warnings" ]
  expect "the manual names another version" grep -q "kestavor-zel $ZEL_VERSION" "$W/manual"
  local command
  for command in $("$ZEL" --help | awk '/^Commands:/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && /^$/ { exit }'); do
    expect "the manual lacks the command $command" grep -qE "^       $command( |\$)" "$W/manual"
  done
}

# A storage root and projects for the shell hooks: v18.20.8 and v20.11.1 as
# Linux builds, v20.11.1 active; projects asking for 18, for a range, for a
# version that is not installed, and for 18 in an .nvmrc two levels up.
env_setup() {
  R=$(root "shell root")
  linux_version "$R" v18.20.8
  linux_version "$R" v20.11.1
  "$ZEL" --root "$R" use v20.11.1 >/dev/null
  mkdir -p "$W/p18/sub" "$W/range" "$W/p16/sub" "$W/plain" "$W/nvm/deep/er"
  echo 18 >"$W/p18/.node-version"
  echo '{"engines":{"node":"^18.0.0"}}' >"$W/range/package.json"
  echo 16 >"$W/p16/.node-version"
  printf '# pinned\n\n18\n' >"$W/nvm/.nvmrc"
}

# check_hook_output OUT ERR: the shell printed "tag:$PATH" and node's output
# at each step of the script that hook_commands writes, and the notice of the
# version that is not installed exactly once.
check_hook_output() {
  local file=$1 errors=$2 base=/usr/bin:/bin
  local v18=$R/versions/v18.20.8/bin current=$R/current/bin
  last="the cd hook in $shell"
  local rows=(
    "start:$current:$base"
    "p18:$v18:$current:$base"
    "node:v18.20.8"
    "sub:/x:$v18:$current:$base"
    "range:$v18:$current:$base"
    "p16:$current:$base"
    "p16sub:$current:$base"
    "nvm:$v18:$current:$base"
    "plain:$current:$base"
    "node:v20.11.1"
  )
  local want
  want=$(printf '%s\n' "${rows[@]}")
  if [ "$(cat "$file")" != "$want" ]; then
    rc=1
    failed "$shell printed: $(cat "$file"); not: $want"
  fi
  rc=0
  local notice="zel: .node-version asks for 16, which is not installed (zel --root '$R' install 16); PATH keeps the current version"
  expect "$shell: the notice, once: $(cat "$errors")" [ "$(grep -c 'asks for' "$errors")" -eq 1 ]
  expect "$shell: the notice: $(cat "$errors")" grep -qxF "$notice" "$errors"
  # bash -i writes its own lines there too; zsh and fish nothing but the notice.
  [ "$shell" = bash ] || expect "$shell: more on stderr than the notice" [ "$(cat "$errors")" = "$notice" ]
  expect "$shell: the hook touched current" [ "$("$ZEL" --root "$R" current)" = v20.11.1 ]
}

# The commands each shell runs after loading the profile text: SAY prints a
# tag and PATH, ADD puts /x first on PATH and DROP takes it away again (a
# move within one project must leave what the user did to PATH alone).
hook_commands() {
  local say=$1 add=$2 drop=$3
  printf '%s\n' "$(printf "$say" start)" 'cd "$W/p18"' "$(printf "$say" p18)" 'echo "node:$(node)"' \
    "$add" 'cd "$W/p18/sub"' "$(printf "$say" sub)" "$drop" \
    'cd "$W/range"' "$(printf "$say" range)" 'cd "$W/p16"' "$(printf "$say" p16)" \
    'cd "$W/p16/sub"' "$(printf "$say" p16sub)" 'cd "$W/nvm/deep/er"' "$(printf "$say" nvm)" \
    'cd "$W/plain"' "$(printf "$say" plain)" 'echo "node:$(node)"'
}

shell_env() { env -i HOME="$W" PATH=/usr/bin:/bin TERM=dumb W="$W" PS1= "$@"; }

# hook_case SOURCE SAY ADD DROP SHELL_COMMAND...: loads zel env's output for
# $shell with SOURCE, then runs the hook commands; the shell reads it all on
# stdin.
hook_case() {
  local source=$1 say=$2 add=$3 drop=$4
  shift 4
  env_setup
  "$ZEL" --root "$R" env --shell "$shell" --use-on-cd >"$W/profile"
  { echo "$source \"\$W/profile\""; hook_commands "$say" "$add" "$drop"; } >"$W/script"
  shell_env "$@" <"$W/script" >"$W/out" 2>"$W/err"
  check_hook_output "$W/out" "$W/err"
}

# bash runs the hook from PROMPT_COMMAND, so only as an interactive shell.
case_env_bash() {
  shell=bash hook_case . 'echo "%s:$PATH"' 'PATH="/x:$PATH"' 'PATH=${PATH#/x:}' bash --norc --noprofile -i
}
case_env_zsh() { shell=zsh hook_case . 'echo "%s:$PATH"' 'PATH="/x:$PATH"' 'PATH=${PATH#/x:}' zsh -f; }
case_env_fish() {
  shell=fish hook_case source 'echo "%s:"(string join : $PATH)' 'set -gx PATH /x $PATH' 'set -e PATH[1]' \
    fish --no-config
}

# closed_port: a loopback port that the kernel handed out and nothing listens
# on any more: a release server that is down.
closed_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Installs on demand through exec --install, use --install, the environment
# and onFail "download"; with the server down, the message, and nothing is
# run or activated with another version.
case_install_missing() {
  local r p v=$ZEL_ARCHIVE_VERSION down
  down="http://127.0.0.1:$(closed_port)/dist"
  p=$W/p12 && mkdir -p "$p" && echo "${v#v}" >"$p/.node-version"
  r=$(root exec-install)
  # The project's version, installed first; the command's output is its own.
  in_dir "$p" --root "$r" exec --install -- sh -c 'echo "${PATH%%:*}"'
  expect_rc 0
  expect_out "$r/versions/$v"
  expect "the first line: $(sed -n 1p "$W/stderr")" \
    [ "$(sed -n 1p "$W/stderr")" = "zel: installing $v (asked for by .node-version)" ]
  expect "the last line: $(tail -n 1 "$W/stderr")" \
    [ "$(tail -n 1 "$W/stderr")" = "zel: installed $v in $r/versions/$v; $no_list" ]
  sed '1d;$d' "$W/stderr" >"$W/progress"
  check_progress_lines "$W/progress" "$v" yes
  # Installed now: nothing more to say.
  in_dir "$p" --root "$r" exec --install -- true
  expect_rc 0
  expect_err ""
  # A name: the newest release it selects, --install before or after it.
  run --root "$r" exec 20 --install -- sh -c 'echo "${PATH%%:*}"'
  expect_rc 0
  expect_out "$r/versions/$ZEL_IRON"
  expect_err_has "zel: installing $ZEL_IRON"
  run --root "$r" exec --install 21.99 -- true
  expect_failure "\"21.99\" could not be installed: no release matches \"21.99\" in the release index"

  # Without --install, today's failure; KESTAVOR_ZEL_INSTALL_MISSING=1 turns
  # installs on demand on.
  r=$(root env-install)
  in_dir "$p" --root "$r" exec -- true
  expect_failure "$v (asked for by .node-version) is not installed: zel --root $r install ${v#v}"
  KESTAVOR_ZEL_INSTALL_MISSING=1 in_dir "$p" --root "$r" exec -- true
  expect_rc 0
  expect_err_has "zel: installed $v in $r/versions/$v"

  # onFail "download" in devEngines.runtime installs without being asked;
  # which never installs.
  r=$(root download)
  local d=$W/download && mkdir -p "$d"
  echo "{\"devEngines\":{\"runtime\":{\"name\":\"node\",\"version\":\"${v#v}\",\"onFail\":\"download\"}}}" >"$d/package.json"
  in_dir "$d" --root "$r" which
  expect_failure "$v (asked for by package.json) is not installed: zel --root $r install ${v#v}"
  in_dir "$d" --root "$r" exec -- true
  expect_rc 0
  expect_err_has "zel: installing $v (asked for by package.json)"

  # The server down: what failed, the command not run, nothing installed.
  r=$(root down)
  KESTAVOR_ZEL_MIRROR=$down in_dir "$p" --root "$r" exec --install -- echo ran
  expect_rc 1
  expect_out ""
  expect_err_has "zel: \"${v#v}\" (asked for by .node-version) could not be installed: "
  expect "a failed installation left a version" [ -z "$(ls -A "$r/versions")" ]

  # use --install.
  r=$(root use-install)
  run --root "$r" use --install "${v#v}"
  expect_rc 0
  expect_out "Now using $v"
  expect_err_has "zel: installing $v"
  in_dir "$d" --root "$r" use
  expect_out "Now using $v"
  expect_err "zel: package.json asks for ${v#v}"
  # The server down: the message, and the active version stays.
  KESTAVOR_ZEL_MIRROR=$down run --root "$r" use --install "${ZEL_IRON#v}"
  expect_rc 1
  expect_out ""
  expect_err_has "zel: \"${ZEL_IRON#v}\" could not be installed: "
  expect "use activated another version" [ "$("$ZEL" --root "$r" current)" = "$v" ]
  run --root "$r" use "${ZEL_IRON#v}"
  expect_failure "Node version $ZEL_IRON is not installed at $r/versions/$ZEL_IRON"
}

# start_stalling_server: a release server whose first archive request stalls
# (stalling_server.py), serving the test index and archive; sets
# STALL_PID and STALL_MIRROR. The time-outs only turn a hang into a failure.
start_stalling_server() {
  local d=$W/stall-$1
  mkdir -p "$d/dist/$ZEL_ARCHIVE_VERSION"
  cp "$ZEL_INDEX" "$d/dist/index.json"
  cp "$ZEL_ARCHIVE" "$d/dist/$ZEL_ARCHIVE_VERSION/"
  rm -f "$W/port.fifo" "$W/stalled.fifo" "$W/go.fifo"
  mkfifo "$W/port.fifo" "$W/stalled.fifo" "$W/go.fifo"
  python3 "$(dirname "$0")/stalling_server.py" "$d" "$W/port.fifo" "$W/stalled.fifo" "$W/go.fifo" &
  STALL_PID=$!
  local port
  read -r -t 60 port <"$W/port.fifo" || failed "the stalling server did not start"
  STALL_MIRROR=http://127.0.0.1:$port/dist
}

# wait_stalled: returns once the first archive request has stalled;
# release_stall lets it go on.
wait_stalled() { read -r -t 60 _ <"$W/stalled.fifo" || failed "no archive request stalled"; }
release_stall() { timeout 60 sh -c 'echo go >"$1"' sh "$W/go.fifo" || failed "no archive request was stalled"; }

stop_stalling_server() {
  kill "$STALL_PID" 2>/dev/null
  wait "$STALL_PID" 2>/dev/null
}

# One installation of a version at a time: a second installation on demand
# (here the hook's query) waits for the first, says so, and finds the version
# installed; the archive is downloaded once.
case_install_lock() {
  local r p v=$ZEL_ARCHIVE_VERSION
  r=$(root lock)
  p=$W/p12 && mkdir -p "$p" && echo "${v#v}" >"$p/.node-version"
  start_stalling_server lock
  export KESTAVOR_ZEL_MIRROR=$STALL_MIRROR
  "$ZEL" --root "$r" exec --install "${v#v}" -- true >"$W/first.out" 2>"$W/first.err" &
  local first=$!
  wait_stalled
  # The second one's standard error is a FIFO, so that its first line can be
  # waited for.
  mkfifo "$W/second.fifo"
  exec 3<>"$W/second.fifo"
  (cd "$p" && exec "$ZEL" --root "$r" bin-dir --hook "" --install-missing >"$W/second.out" 2>&3) &
  local second=$! line=
  read -r -t 60 line <&3
  last="the second installation on demand"
  [ "$line" = "zel: another zel is installing $v; waiting for it" ] || failed "it said: $line"
  release_stall
  wait "$first"
  rc=$?
  last="the first installation"
  expect_rc 0
  wait "$second"
  rc=$?
  last="the hook's query that waited"
  expect_rc 0
  expect "the query's answer: $(cat "$W/second.out")" \
    [ "$(cat "$W/second.out")" = "$(printf '%s/.node-version\t%s\n%s' "$p" "${v#v}" "$r/versions/$v")" ]
  exec 3<&-
  local count
  count=$(python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1]).read().decode())' \
    "${STALL_MIRROR%/dist}/count")
  expect "the archive was downloaded $count times" [ "$count" = 1 ]
  stop_stalling_server
}

# Ctrl-C during an installation on demand: the front end ends, nothing that
# passes for a version is left, no lock stays held, and the next installation
# succeeds; an interactive shell whose hook was installing goes on with its
# next command, PATH on the current version.
case_install_interrupted() {
  local r p v=$ZEL_ARCHIVE_VERSION
  r=$(root interrupted)
  p=$W/p12 && mkdir -p "$p" && echo "${v#v}" >"$p/.node-version"
  start_stalling_server direct
  # A job in the background of a script starts with SIGINT ignored: this one
  # takes it as a command in a terminal would.
  KESTAVOR_ZEL_MIRROR=$STALL_MIRROR env --default-signal=INT "$ZEL" --root "$r" exec --install "${v#v}" -- echo ran \
    >"$W/stdout" 2>"$W/stderr" &
  local pid=$!
  wait_stalled
  kill -INT "$pid"
  wait "$pid"
  rc=$?
  last="zel exec --install, interrupted"
  expect_rc 130
  expect "the interrupted command ran" [ ! -s "$W/stdout" ]
  expect "an interrupted installation left in versions/: $(ls -A "$r/versions")" [ -z "$(ls -A "$r/versions")" ]
  run --root "$r" ls
  expect_out ""
  KESTAVOR_ZEL_MIRROR=$STALL_MIRROR run --root "$r" exec --install "${v#v}" -- echo ran
  expect_rc 0
  expect_out "ran"
  expect "the next installation waited for a lock" [ "$(grep -c waiting "$W/stderr")" -eq 0 ]
  run --root "$r" ls
  expect_out "  $v"
  expect "the interrupted download is left: $(ls -A "$r/downloads")" \
    [ "$(ls -A "$r/downloads")" = "node-$v-win-x64.zip" ]
  release_stall
  stop_stalling_server

  # Through the hook of an interactive bash: Ctrl-C reaches the shell's
  # process group, as a terminal sends it.
  R=$(root "interrupted hook")
  linux_version "$R" v18.20.8
  "$ZEL" --root "$R" use v18.20.8 >/dev/null
  mkdir -p "$W/plain"
  start_stalling_server hook
  "$ZEL" --root "$R" env --shell bash --use-on-cd --install-missing >"$W/profile"
  printf '%s\n' '. "$W/profile"' 'cd "$W/p12"' 'echo "after:$PATH"' 'cd "$W/plain"' 'cd "$W/p12"' \
    'echo "again:$PATH"' >"$W/script"
  setsid env --default-signal=INT -i HOME="$W" PATH=/usr/bin:/bin TERM=dumb W="$W" PS1= LD_LIBRARY_PATH="${LD_LIBRARY_PATH-}" \
    KESTAVOR_ZEL_MIRROR="$STALL_MIRROR" bash --norc --noprofile -i <"$W/script" >"$W/out" 2>"$W/err" &
  pid=$!
  wait_stalled
  kill -INT -- "-$pid"
  wait "$pid"
  local current=$R/current/bin base=/usr/bin:/bin
  last="the interrupted hook in bash"
  rc=0
  expect "bash printed: $(cat "$W/out")" \
    [ "$(cat "$W/out")" = "$(printf 'after:%s\nagain:%s' "$current:$base" "$R/versions/$v:$current:$base")" ]
  expect "bash: $(cat "$W/err")" grep -qF "zel: installed $v in $R/versions/$v" "$W/err"
  release_stall
  stop_stalling_server
}

# install_hook_case SOURCE SAY EXPORT SHELL_COMMAND...: the hook with
# --install-missing in $shell: entering a project installs its version and
# puts it on PATH; with the server down, what failed and PATH on the
# current version.
install_hook_case() {
  local source=$1 say=$2 export=$3 v=$ZEL_ARCHIVE_VERSION
  shift 3
  R=$(root "install hook")
  linux_version "$R" v18.20.8
  "$ZEL" --root "$R" use v18.20.8 >/dev/null
  mkdir -p "$W/p12" "$W/iron" "$W/plain"
  echo "${v#v}" >"$W/p12/.node-version"
  echo "${ZEL_IRON#v}" >"$W/iron/.nvmrc"
  "$ZEL" --root "$R" env --shell "$shell" --use-on-cd --install-missing >"$W/profile"
  local down
  down="http://127.0.0.1:$(closed_port)/dist"
  printf '%s\n' "$source \"\$W/profile\"" 'cd "$W/p12"' "$(printf "$say" p12)" 'cd "$W/plain"' \
    "$(printf "$say" plain)" "$(printf "$export" "$down")" 'cd "$W/iron"' "$(printf "$say" iron)" >"$W/script"
  shell_env LD_LIBRARY_PATH="${LD_LIBRARY_PATH-}" "$@" <"$W/script" >"$W/out" 2>"$W/err"
  local current=$R/current/bin base=/usr/bin:/bin
  last="the cd hook with --install-missing in $shell"
  rc=0
  local want
  want=$(printf 'p12:%s\nplain:%s\niron:%s' "$R/versions/$v:$current:$base" "$current:$base" "$current:$base")
  expect "$shell printed: $(cat "$W/out"); not: $want" [ "$(cat "$W/out")" = "$want" ]
  expect "$shell: $(cat "$W/err")" grep -qxF "zel: installing $v (asked for by .node-version)" "$W/err"
  expect "$shell: $(cat "$W/err")" grep -qxF "zel: installed $v in $R/versions/$v; $no_list" "$W/err"
  expect "$shell: $(cat "$W/err")" \
    grep -qE "^zel: .nvmrc asks for ${ZEL_IRON#v}, which could not be installed: .+; PATH keeps the current version\$" \
    "$W/err"
  expect "$shell: the hook installed with the server down" [ ! -e "$R/versions/$ZEL_IRON" ]
}

case_install_hook_bash() {
  shell=bash install_hook_case . 'echo "%s:$PATH"' 'export KESTAVOR_ZEL_MIRROR=%s' bash --norc --noprofile -i
}
case_install_hook_zsh() { shell=zsh install_hook_case . 'echo "%s:$PATH"' 'export KESTAVOR_ZEL_MIRROR=%s' zsh -f; }
case_install_hook_fish() {
  shell=fish install_hook_case source 'echo "%s:"(string join : $PATH)' 'set -gx KESTAVOR_ZEL_MIRROR %s' \
    fish --no-config
}

# A storage root whose path holds a ":" or a line feed cannot stand on PATH:
# env refuses it for every shell, and prints nothing to be sourced.
case_env_unfit_root() {
  local r shell hook
  for r in "$W/a:b" "$W/line
feed"; do
    for shell in bash zsh fish; do
      for hook in --use-on-cd ""; do
        # shellcheck disable=SC2086 # the flag is a word or nothing
        run --root "$r" env --shell "$shell" $hook
        expect_rc 1
        expect_out ""
        expect_err_has "zel: the storage root $r cannot stand on PATH: its path holds a"
      done
    done
  done
  # The fish hook split such a root's answer into two words.
  r="$W/line
feed"
  linux_version "$r" v18.20.8
  mkdir -p "$W/p" && echo 18 >"$W/p/.node-version"
  run --root "$r" bin-dir "$W/p"
  expect_rc 1
  expect_out ""
}

# How each version was verified, as the library recorded it on the version's
# directory: the line install ends with, and ls --long.
case_verification() {
  local r
  r=$(root_offline kept)
  mkdir -p "$r/downloads"
  cp "$ZEL_ARCHIVE" "$r/downloads/"
  run --root "$r" install "$ZEL_ARCHIVE_VERSION"
  expect_rc 0
  expect "install does not end with its verification" [ "$(tail -n 1 "$W/stdout")" = "$no_list" ]

  r=$(root_with_versions marked v20.11.1 v18.0.0 v9.1.0)
  mark() { python3 -c 'import os, sys; os.setxattr(sys.argv[1], "user.kestavor-zel.verified", sys.argv[2].encode())' "$@"; }
  mark "$r/versions/v20.11.1" "verified: SHA-256 and signature of 8FCCA13FEF1D0C2E91008E09770F7A9A5AE15600"
  mark "$r/versions/v18.0.0" "verified: SHA-256 only (no signature published)"
  run --root "$r" ls --long
  expect_rc 0
  expect_out "$(printf '  v20.11.1  verified: SHA-256 and signature of 8FCC…5600\n  v18.0.0   verified: SHA-256 only (no signature published)\n  v9.1.0    verification not recorded')"
  # A kept archive checked against its record: the fingerprint is shortened
  # all the same.
  mark "$r/versions/v9.1.0" "verified: SHA-256 and signature of 8FCCA13FEF1D0C2E91008E09770F7A9A5AE15600, checked when downloaded"
  run --root "$r" ls --long
  expect_out_has "v9.1.0    verified: SHA-256 and signature of 8FCC…5600, checked when downloaded"
  run --root "$r" ls -l
  expect_out_has "8FCC"
  run --root "$r" ls
  expect_out "$(printf '  v20.11.1\n  v18.0.0\n  v9.1.0')"

  # Listing and the active version never load the OpenPGP library, nor
  # the xz decoder.
  for args in "ls --long" "ls" "current"; do
    # shellcheck disable=SC2086
    LD_DEBUG=libs "$ZEL" --root "$r" $args >/dev/null 2>"$W/lddebug"
    expect "zel $args loads librnp" [ -z "$(grep -F librnp "$W/lddebug")" ]
    expect "zel $args loads liblzma" [ -z "$(grep -F liblzma "$W/lddebug")" ]
  done
}

run_case cli_test.sh "${1:-}"

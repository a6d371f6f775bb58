#!/usr/bin/env bash
# `cmake --install` into a temporary prefix: the files a desktop expects, each valid, and a
# program that runs from there. Usage: installed.sh BUILD_DIR VERSION
set -euo pipefail
build="$1" version="$2"
id=cn.orvelstrand.korvo.desktop
prefix=$(mktemp -d /tmp/korvo-installed-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

for f in bin/korvo-desktop lib/korvo-desktop/icons/$id.png lib/korvo-desktop/icons/$id.svg \
         lib/korvo-desktop/runtime/python/bin/python3 lib/korvo-desktop/runtime/git/bin/git \
         share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
         share/icons/hicolor/scalable/apps/$id.svg share/doc/korvo-desktop/copyright; do
    [[ -e "$prefix/$f" || -L "$prefix/$f" ]] || fail "missing $f"
done
[[ -x "$prefix/bin/korvo-desktop" ]] || fail "bin/korvo-desktop is not executable"
# Only the .tar.gz makes an installation that updates itself.
[[ ! -e "$prefix/lib/korvo-desktop/self-contained" ]] || fail "cmake --install wrote the self-contained marker"

# Every usual size, each rendered at its size.
for size in 16 22 24 32 48 64 128 256 512; do
    png="$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png"
    [[ -f "$png" ]] || fail "missing the ${size}x${size} icon"
    file "$png" | grep -q "PNG image data, $size x $size," || fail "$(file "$png")"
done

desktop="$prefix/share/applications/$id.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate"
for line in "Exec=korvo-desktop" "Icon=$id" "StartupWMClass=korvo-desktop" "Categories=Development;" \
            "Type=Application" "Terminal=false"; do
    grep -qx "$line" "$desktop" || fail "the desktop entry lacks $line"
done

metainfo="$prefix/share/metainfo/$id.metainfo.xml"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "launchable"
grep -q "<release version=\"$version\"" "$metainfo" || fail "release $version"

# The installed program finds its resources beside it and names its version.
out=$("$prefix/bin/korvo-desktop" --version)
[[ "$out" == "korvo-desktop $version" ]] || fail "--version said: $out"

# The manual page, compressed as Debian wants it, names the options.
man="$prefix/share/man/man1/korvo-desktop.1.gz"
[[ -f "$man" ]] || fail "no manual page"
zcat "$man" | grep -qF -- '\-\-version' || fail "the manual page does not name --version"

# The command line: --help on standard output; an unknown option is refused with the usage on
# standard error and status 2; without a display the program says that it needs a graphical
# session and ends with status 1 (its records go to a folder of the test's own).
exe="$prefix/bin/korvo-desktop"
"$exe" --help | grep -q "^Usage: korvo-desktop" || fail "--help"
status=0
"$exe" --bogus > "$prefix/out" 2> "$prefix/err" || status=$?
[[ $status -eq 2 ]] || fail "--bogus ended with status $status"
[[ ! -s "$prefix/out" ]] || fail "--bogus wrote to standard output: $(cat "$prefix/out")"
grep -q "unknown option --bogus" "$prefix/err" && grep -q "^Usage: korvo-desktop" "$prefix/err" \
    || fail "--bogus said: $(cat "$prefix/err")"
home="$prefix/home"
mkdir -m 0700 "$home" "$prefix/run"
for display in "" ":97"; do
    status=0
    env -i PATH="$PATH" HOME="$home" XDG_RUNTIME_DIR="$prefix/run" ${display:+DISPLAY=$display} \
        timeout 30 "$exe" > "$prefix/out" 2> "$prefix/err" || status=$?
    [[ $status -eq 1 ]] || fail "without a display ('$display') status $status: $(cat "$prefix/err")"
    grep -q "needs a graphical session" "$prefix/err" || fail "without a display: $(cat "$prefix/err")"
done
grep -q 'the display ":97" cannot be opened' "$prefix/err" || fail "display :97: $(cat "$prefix/err")"
echo "installed layout ok"

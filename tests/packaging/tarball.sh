#!/usr/bin/env bash
# The .tar.gz made by CPack: its members sit at the archive root (bin/, lib/korvo-desktop/,
# share/), it carries the self-contained marker, which lists every member, and no link, and what
# it unpacks to runs.
# Usage: tarball.sh BUILD_DIR VERSION
set -euo pipefail
build="$1" version="$2"
work=$(mktemp -d /tmp/korvo-tarball-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G TGZ -B "$work/out" >/dev/null)
tarball="$work/out/korvo-desktop-$version-linux-$(uname -m).tar.gz"
[[ -f "$tarball" ]] || fail "no $tarball: $(ls "$work/out")"

tar -tzf "$tarball" > "$work/members"
while read -r m; do
    case "$m" in
        bin/|bin/*|lib/|lib/korvo-desktop/|lib/korvo-desktop/*|share/|share/*) ;;
        *) fail "member outside the layout: $m" ;;
    esac
done < "$work/members"
grep -qx "bin/korvo-desktop" "$work/members" || fail "no bin/korvo-desktop"
grep -qx "lib/korvo-desktop/self-contained" "$work/members" || fail "no self-contained marker"
# The marker lists exactly the package's entries, so that the updater knows the folder's own
# files from anyone else's.
tar -xzOf "$tarball" lib/korvo-desktop/self-contained | grep -v '^#' | sort > "$work/listed"
sed 's|/$||' "$work/members" | sort -u > "$work/entries"
diff "$work/entries" "$work/listed" > "$work/difference" || fail "the marker's list differs from the members: $(cat "$work/difference")"
# The updater refuses links that leave the folder; the package has none at all.
if tar -tvzf "$tarball" | grep -q '^l'; then fail "links in the package: $(tar -tvzf "$tarball" | grep '^l')"; fi

mkdir "$work/opt"
tar -xzf "$tarball" -C "$work/opt"
out=$("$work/opt/bin/korvo-desktop" --version)
[[ "$out" == "korvo-desktop $version" ]] || fail "--version said: $out"
echo "tarball ok: $(wc -l < "$work/members") members"

#!/usr/bin/env bash
# Builds a release: the .deb and the .tar.gz update package, the .tar.gz signed with minisign, and
# the update manifest that announces it at the given download address.
#
#   scripts/release.sh -s SECRET_KEY -p PUBLIC_KEY -u DOWNLOAD_URL [-n NOTES_FILE] [-o OUT_DIR]
#                      [-- EXTRA CMAKE ARGUMENTS]
#
# DOWNLOAD_URL is the folder the .tar.gz will be served from (the manifest names
# DOWNLOAD_URL/<file>). The build carries PUBLIC_KEY as its updater key, so that the program
# accepts the packages this key signs; the signature is checked against it before the manifest is
# written. Extra arguments go to CMake's configure step, e.g. -DKORVO_WEB_ORIGIN=... and
# -DKORVO_UPDATE_MANIFEST_URL=... for the real service. OUT_DIR defaults to build/release/out and
# then holds the two packages, the .minisig and latest.json. KORVO_JOBS limits the build's jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}
seckey="" pubkey="" url="" notes="" out=""
while getopts "s:p:u:n:o:h" opt; do
    case "$opt" in
        s) seckey="$OPTARG" ;;
        p) pubkey="$OPTARG" ;;
        u) url="${OPTARG%/}" ;;
        n) notes="$OPTARG" ;;
        o) out="$OPTARG" ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
[[ "${1:-}" == "--" ]] && shift
[[ -n "$seckey" && -n "$pubkey" && -n "$url" ]] || usage
[[ -f "$seckey" ]] || { echo "no secret key at $seckey" >&2; exit 1; }
[[ -f "$pubkey" ]] || { echo "no public key at $pubkey" >&2; exit 1; }
[[ -z "$notes" || -f "$notes" ]] || { echo "no release notes at $notes" >&2; exit 1; }

scripts/setup.sh
build=build/release
out="${out:-$build/out}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVO_TESTS=OFF -DKORVO_BENCH=OFF \
    -DKORVO_UPDATER_PUBKEY="$(base64 -w0 "$pubkey")" "$@" >/dev/null
cmake --build "$build" -j "${KORVO_JOBS:-$(nproc)}"
rm -rf "$out"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
(cd "$build" && cpack -G "DEB;TGZ" -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"

version=$(sed -n 's/^project(korvo VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
tarball="korvo-desktop-$version-linux-$(uname -m).tar.gz"
[[ -f "$out/$tarball" ]] || { echo "CPack made no $tarball" >&2; exit 1; }

# The trusted comment names the version, which the program requires to equal the manifest's.
minisign -S -s "$seckey" -m "$out/$tarball" -x "$out/$tarball.minisig" \
    -t "$(printf 'timestamp:%s\tfile:%s\tversion:%s' "$(date +%s)" "$tarball" "$version")"
minisign -V -q -p "$pubkey" -m "$out/$tarball" -x "$out/$tarball.minisig"

python3 - "$out/latest.json" "$version" "$(uname -m)" "$url/$tarball" "$out/$tarball.minisig" "$notes" <<'PY'
import base64, datetime, json, sys
path, version, arch, url, sig, notes = sys.argv[1:7]
manifest = {
    "version": version,
    "notes": open(notes, encoding="utf-8").read() if notes else "",
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {
        f"linux-{arch}": {
            "url": url,
            "signature": base64.b64encode(open(sig, "rb").read()).decode("ascii"),
        }
    },
}
with open(path, "w", encoding="utf-8") as f:
    json.dump(manifest, f, ensure_ascii=False, indent=2)
    f.write("\n")
PY
echo "release $version in $out:"
ls -l "$out"

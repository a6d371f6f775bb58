#!/usr/bin/env bash
# The .deb made by CPack: no lintian error or warning, the CJK font among its dependencies, and it installs
# with apt-get; the installed program answers --version; the package is removed again.
# It changes the system, so it runs only as root with KORVO_TEST_DEB=1 (CI sets it); otherwise it
# reports itself skipped (exit 77). Usage: deb.sh BUILD_DIR VERSION
set -euo pipefail
build="$1" version="$2"
if [[ "${KORVO_TEST_DEB:-}" != "1" || $(id -u) -ne 0 ]]; then
    echo "skipped: set KORVO_TEST_DEB=1 and run as root to install the .deb"
    exit 77
fi
work=$(mktemp -d /tmp/korvo-deb-XXXXXX)
fail() { echo "FAIL: $*" >&2; exit 1; }
if dpkg-query -W -f='${Status}' korvo-desktop 2>/dev/null | grep -q 'install ok installed'; then
    fail "korvo-desktop is installed already; this test would remove it"
fi
# Other installs on the machine may hold the package database for a while.
apt=(apt-get -o DPkg::Lock::Timeout=600 -y -qq)
cleanup() {
    DEBIAN_FRONTEND=noninteractive "${apt[@]}" remove --purge korvo-desktop >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
deb="$work/out/korvo-desktop_${version}_$(dpkg --print-architecture).deb"
[[ -f "$deb" ]] || fail "no $deb: $(ls "$work/out")"

# No error and no warning (informational tags are allowed).
lintian --fail-on error,warning "$deb" > "$work/lintian" 2>&1 || status=$?
grep -v "running with root privileges" "$work/lintian" || true
[[ ${status:-0} -eq 0 ]] || fail "lintian reports errors or warnings"
[[ "$(dpkg-deb -f "$deb" Package)" == korvo-desktop ]] || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q "fonts-noto-cjk | fonts-wqy-microhei" || fail "no CJK font dependency"
dpkg-deb -f "$deb" Depends | grep -q "libwebkit2gtk-4.1-0" || fail "dpkg-shlibdeps found no libraries"
if dpkg-deb -c "$deb" | grep -q "self-contained"; then fail "the .deb carries the self-contained marker"; fi

(cd "$work/out" && DEBIAN_FRONTEND=noninteractive "${apt[@]}" install ./korvo-desktop_*.deb >/dev/null)
out=$(korvo-desktop --version)
[[ "$out" == "korvo-desktop $version" ]] || fail "--version said: $out"
[[ "$(command -v korvo-desktop)" == /usr/bin/korvo-desktop ]] || fail "installed at $(command -v korvo-desktop)"
[[ -f /usr/share/applications/cn.orvelstrand.korvo.desktop.desktop ]] || fail "no desktop entry"

DEBIAN_FRONTEND=noninteractive "${apt[@]}" remove --purge korvo-desktop >/dev/null
[[ ! -e /usr/bin/korvo-desktop ]] || fail "removing left /usr/bin/korvo-desktop"
echo "deb ok"

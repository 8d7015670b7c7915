#!/bin/sh
# usage: package_test.sh BUILD
# Installs the Windows build BUILD into a temporary folder, starts the installed download
# server, builds the consumer project (docs/building.md's example as written, with relative
# paths) against the installed tree alone (no compiler: the project enables no language)
# and checks its stub: it keeps the template's mode, `inspect --check` passes, its records
# are the consumer's files, and its code is byte for byte the template's.
set -eu
if [ $# -ne 1 ]; then
    echo "usage: package_test.sh BUILD" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; exit 1; }
for file in bin/stubtool bin/stubserver lib/systemd/system/stubserver.service \
    share/bootstrap-stub/OstrelStub.exe lib/cmake/BootstrapStub/BootstrapStubConfig.cmake; do
    [ -f "$work/prefix/$file" ] || { echo "FAIL: the package lacks $file" >&2; exit 1; }
done
# The man pages of the two programs come with them.
for page in stubtool stubserver; do
    [ -s "$work/prefix/share/man/man1/$page.1" ] ||
        { echo "FAIL: the package lacks share/man/man1/$page.1" >&2; exit 1; }
done
# The installed server starts on its own: it answers its health check.
mkdir "$work/served"
"$work/prefix/bin/stubserver" --root "$work/served" --listen 127.0.0.1:0 \
    >"$work/server.out" 2>"$work/server.err" &
server=$!
url=""
for _ in $(seq 100); do
    url=$(sed -n 's/^stubserver: serving .* at //p' "$work/server.err")
    [ -n "$url" ] && break
    sleep 0.1
done
health=$(curl -fsS --max-time 10 "${url}healthz" 2>&1) || true
kill "$server"
wait "$server" || true
[ "$health" = ok ] ||
    { cat "$work/server.err" >&2; echo "FAIL: the installed server did not answer" >&2; exit 1; }

# The consumer sees the package only, not this source tree or its build.
cp -R "$here/consumer" "$work/consumer"
(cd "$work/consumer" &&
    cmake -S . -B build -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" &&
    cmake --build build) >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log" >&2; exit 1; }
stub=$work/consumer/build/MySetup.exe
stubtool=$work/prefix/bin/stubtool
# The stub is a program as its template is: it keeps the template's mode.
template_mode=$(stat -c %a "$work/prefix/share/bootstrap-stub/OstrelStub.exe")
stub_mode=$(stat -c %a "$stub")
[ "$stub_mode" = "$template_mode" ] && [ -x "$stub" ] ||
    { echo "FAIL: the stub has mode $stub_mode, the template $template_mode" >&2; exit 1; }
"$stubtool" inspect "$stub" --check >"$work/check.txt" 2>&1 ||
    { cat "$work/check.txt" >&2; echo "FAIL: the consumer's stub breaks the rules" >&2; exit 1; }
"$stubtool" inspect "$stub" >"$work/report.txt"
for line in "  1000  record  OstrelUpdaterSetup.exe" "  1001  record  OstrelUpdater.exe" \
    "  1002  record  readme.txt"; do
    grep -qF -- "$line" "$work/report.txt" || { echo "FAIL: the report lacks: $line" >&2; exit 1; }
done

# The code the stub carries is the template's, byte for byte.
section() {
    x86_64-w64-mingw32-objcopy -O binary --only-section=.text "$1" "$2"
}
section "$work/prefix/share/bootstrap-stub/OstrelStub.exe" "$work/template.text"
section "$stub" "$work/stub.text"
cmp -s "$work/template.text" "$work/stub.text" ||
    { echo "FAIL: the consumer's stub carries other code than the template" >&2; exit 1; }
echo "package: the consumer's stub, made from the installed package alone, passes the check"

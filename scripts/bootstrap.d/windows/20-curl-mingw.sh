#!/usr/bin/env bash
# A static libcurl for the Windows build, with Schannel for TLS, built from Debian's curl
# source package (Debian ships no mingw curl). The result is cached outside the clone,
# keyed by the source version, the configure flags and the compiler; CMake reaches it
# through the stable link $OMBREL_CACHE/curl-mingw/current. Quick when the cache is current.
set -euo pipefail
source "$(dirname "$0")/../../lib/env.sh"

CC=x86_64-w64-mingw32-gcc-posix
FLAGS=(
  --host=x86_64-w64-mingw32 --with-schannel --without-openssl --disable-shared --enable-static
  --disable-pthreads --without-libpsl --without-zlib --without-brotli --without-zstd
  --without-nghttp2 --without-libidn2 --disable-ldap --disable-ldaps --disable-rtsp
  --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smtp
  --disable-gopher --disable-mqtt --disable-manual
)
root=$OMBREL_CACHE/curl-mingw
mkdir -p "$root"

# The wanted source version is the host libcurl's: both builds then run the same curl, and
# no network is needed to know whether the cache is current.
want=$(dpkg-query -W -f='${Version}' libcurl4-openssl-dev | tr ':' '_')
flavour=$({ printf '%s\n' "${FLAGS[@]}"; "$CC" --version | head -n1; } | sha256sum | cut -c1-12)
key=$want-$flavour

point_current_at() {
  ln -sfn "$1" "$root/.current.$$"
  mv -Tf "$root/.current.$$" "$root/current"
}

cached() { [ -f "$root/$key/lib/libcurl.a" ] && [ -f "$root/$key/include/curl/curl.h" ]; }

if cached && [ "$(readlink "$root/current" 2>/dev/null)" = "$key" ]; then
  exit 0
fi

# Other checkouts on this machine share the cache: one build at a time.
exec 9>"$root/.lock"
flock 9
if cached; then
  point_current_at "$key"
  exit 0
fi

echo "bootstrap: building libcurl for Windows (Schannel) from Debian's curl source"
work=$(mktemp -d "$root/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A private apt configuration with deb-src entries derived from the machine's own Debian
# entries, so the machine's apt state is left as it is.
mkdir -p "$work/apt/parts" "$work/apt/lists/partial" "$work/src"
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
python3 - "$codename" "$work/apt" <<'EOF'
import glob, os, re, sys
codename, out = sys.argv[1], sys.argv[2]

def wanted(suite):
    return suite == codename or suite.startswith(codename + "-")

one_line = []
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    if not os.path.exists(path):
        continue
    for line in open(path, encoding="utf-8", errors="replace"):
        m = re.match(r"\s*deb\s+((?:\[[^\]]*\]\s+)?)(\S+)\s+(\S+)\s+(.*)", line)
        if m and wanted(m.group(3)):
            one_line.append("deb-src %s%s %s %s\n" % m.groups())
open(os.path.join(out, "sources.list"), "w").writelines(one_line)

stanzas = []
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    text = open(path, encoding="utf-8", errors="replace").read()
    for block in re.split(r"\n\s*\n", text):
        fields, order = {}, []
        for line in block.splitlines():
            if line.startswith("#"):
                continue
            if line[:1] in (" ", "\t") and order:
                fields[order[-1]] += "\n" + line
            elif ":" in line:
                name, value = line.split(":", 1)
                fields[name.strip()] = value.strip()
                order.append(name.strip())
        if "deb" not in fields.get("Types", "").split():
            continue
        if fields.get("Enabled", "yes").lower() == "no":
            continue
        suites = [s for s in fields.get("Suites", "").split() if wanted(s)]
        if not suites:
            continue
        fields["Types"], fields["Suites"] = "deb-src", " ".join(suites)
        stanzas.append("".join("%s: %s\n" % (n, fields[n]) for n in order))
open(os.path.join(out, "parts", "ombrel-src.sources"), "w").write("\n".join(stanzas))
if not one_line and not stanzas:
    sys.exit("no Debian apt entry to derive a source entry from")
EOF

apt_opts=(
  -o "Dir::Etc::SourceList=$work/apt/sources.list" -o "Dir::Etc::SourceParts=$work/apt/parts"
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
  -o "Debug::NoLocking=1" -o "APT::Sandbox::User=$(id -un)"
)
apt-get "${apt_opts[@]}" -qq update
cd "$work/src"
if ! apt-get "${apt_opts[@]}" -qq source "curl=${want//_/:}" >/dev/null 2>&1; then
  echo "bootstrap: curl source $want not offered; taking the archive's current one"
  apt-get "${apt_opts[@]}" -qq source curl >/dev/null
fi
dsc=$(ls curl_*.dsc)
got=$(sed -n 's/^Version: //p' "$dsc" | tr ':' '_')
srcdir=$(find . -maxdepth 1 -mindepth 1 -type d -name 'curl-*' | head -n1)

cd "$srcdir"
./configure "${FLAGS[@]}" CC="$CC" --prefix="$work/install" >"$work/configure.log" 2>&1 ||
  { tail -n 30 "$work/configure.log"; exit 1; }
make -C lib -j "$(ombrel_jobs)" >"$work/make.log" 2>&1 || { tail -n 30 "$work/make.log"; exit 1; }
make -C lib install >/dev/null
make -C include install >/dev/null

built=$got-$flavour
mkdir -p "$work/keep/lib"
cp -r "$work/install/include" "$work/keep/"
cp "$work/install/lib/libcurl.a" "$work/keep/lib/"
echo "$got" >"$work/keep/source-version"
rm -rf "${root:?}/$built"
mv "$work/keep" "$root/$built"
# When the archive no longer offers the host's version, remember which build stands in
# for it, so the next run does not fetch again.
[ "$built" = "$key" ] || ln -sfn "$built" "$root/$key"
point_current_at "$key"
echo "bootstrap: libcurl $got for Windows cached in $root/$built"

#!/usr/bin/env bash
# Builds the Debian package of the agent from a built tavo-agent binary.
#
#   scripts/build-deb.sh [--binary build/release/bin/tavo-agent] [--version 2.4.2] [--out dist]
#
# Layout: /opt/tavo-agent/bin/tavo-agent (the agent root is /opt/tavo-agent), its package.ini
# and shipped CA bundle, the systemd unit, the documentation. Prints the package's path.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
binary="$repo/build/release/bin/tavo-agent"
version="2.4.2"
out="$repo/dist"
while [ $# -gt 0 ]; do
  case "$1" in
    --binary) binary=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "build-deb: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$binary" ] || { echo "build-deb: no agent binary at $binary" >&2; exit 1; }

arch=$(dpkg --print-architecture)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
pkg="$stage/pkg"
root="$pkg/opt/tavo-agent"
doc="$pkg/usr/share/doc/tavo-agent"

install -d -m 0755 "$root" "$root/bin" "$pkg/lib/systemd/system" "$doc" \
  "$pkg/usr/share/lintian/overrides" "$pkg/DEBIAN"
install -m 0755 "$binary" "$root/bin/tavo-agent"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/bin/tavo-agent"
printf 'version=%s\n' "$version" > "$root/package.ini"
chmod 0644 "$root/package.ini"
# The shipped trust store ("certifi" in the HTTPS settings): the public web roots of this build.
if [ -r /etc/ssl/certs/ca-certificates.crt ]; then
  install -m 0644 /etc/ssl/certs/ca-certificates.crt "$root/cacert.pem"
fi
install -m 0644 "$repo/packaging/tavo-agent.service" "$pkg/lib/systemd/system/tavo-agent.service"
install -m 0644 "$repo/packaging/debian/copyright" "$doc/copyright"
install -m 0644 "$repo/packaging/debian/lintian-overrides" \
  "$pkg/usr/share/lintian/overrides/tavo-agent"
{
  printf 'tavo-agent (%s) unstable; urgency=medium\n\n' "$version"
  printf '  * Agent build %s.\n\n' "$version"
  printf ' -- TAVO Agent maintainers <agent@tavo.invalid>  %s\n' "$(date -R -u -d @"${SOURCE_DATE_EPOCH:-$(date +%s)}")"
} | gzip -9n > "$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"
for script in postinst prerm postrm; do
  install -m 0755 "$repo/packaging/debian/$script" "$pkg/DEBIAN/$script"
done

# Library dependencies as dpkg-shlibdeps finds them for the binary.
mkdir -p "$stage/src/debian"
printf 'Source: tavo-agent\n\nPackage: tavo-agent\nArchitecture: any\n' > "$stage/src/debian/control"
depends=$(cd "$stage/src" && dpkg-shlibdeps -O "$root/bin/tavo-agent" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || depends="libc6"
# librnp is loaded only when an installer's signature is checked, so the binary does not name it.
depends="$depends, librnp0"
size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
  -e "s/@DEPENDS@/$depends/" "$repo/packaging/debian/control.in" > "$pkg/DEBIAN/control"
chmod 0644 "$pkg/DEBIAN/control"

mkdir -p "$out"
deb="$out/tavo-agent_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
echo "$deb"

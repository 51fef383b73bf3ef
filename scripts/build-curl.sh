#!/usr/bin/env bash
# Builds the libcurl the agent links: Debian's own curl source (with Debian's patches), built as
# a static library that speaks HTTP and HTTPS through OpenSSL with zlib and nothing else.
# Debian's shared libcurl pulls in 27 more libraries (GnuTLS through librtmp, Kerberos, LDAP,
# libssh2, nghttp2, ...) that every agent process would load, relocate and initialise for
# protocols the agent never speaks: about 4.5 MB of the idle agent's memory and a slower start
# of every executed child.
#
# The source comes through apt from the machine's own Debian sources (apt checks it against the
# archive's signed index); the package lists are kept in build/deps, the system's apt state is
# not touched. The result goes to build/deps/curl, which CMake prefers when it is there. When
# the source cannot be fetched or built (no network, no deb-src mirror), this script says so
# and leaves the build on the system's libcurl: every test passes either way.
#   bash scripts/build-curl.sh
set -uo pipefail
cd "$(dirname "$0")/.."
deps=$(pwd)/build/deps
prefix=$deps/curl
apt_dir=$deps/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.d"

fallback() {
  if [ -f "$prefix/lib/libcurl.a" ]; then
    echo "build-curl: $1; keeping the libcurl built earlier ($(cat "$prefix/version" 2>/dev/null))"
  else
    echo "build-curl: $1; the build uses the system's libcurl"
  fi
  exit 0
}

# Source entries for every Debian archive the machine installs from.
: >"$apt_dir/sources.d/deb-src.sources"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && sed -n '/^Types:/s/.*/Types: deb-src/;p' "$f" >>"$apt_dir/sources.d/deb-src.sources" &&
    echo >>"$apt_dir/sources.d/deb-src.sources"
done
: >"$apt_dir/sources.list"
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"$apt_dir/sources.list"
fi
apt_opts=(-q -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.d"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::State::status=/var/lib/dpkg/status" -o "APT::Sandbox::User=$(id -un)")

apt-get "${apt_opts[@]}" update >"$deps/apt-update.log" 2>&1 ||
  fallback "the Debian source index could not be fetched (see $deps/apt-update.log)"
version=$(apt-cache "${apt_opts[@]}" showsrc curl 2>/dev/null |
  sed -n 's/^Version: //p' | sort -V | tail -n 1)
[ -n "$version" ] || fallback "no curl source in the Debian source index"
if [ -f "$prefix/lib/libcurl.a" ] && [ "$(cat "$prefix/version" 2>/dev/null)" = "$version" ]; then
  echo "build-curl: libcurl $version already built"
  exit 0
fi

work=$deps/curl-build
rm -rf "$work" && mkdir -p "$work"
(cd "$work" && apt-get "${apt_opts[@]}" source --download-only "curl=$version") \
  >"$deps/curl-fetch.log" 2>&1 || fallback "the curl source could not be fetched (see $deps/curl-fetch.log)"
# Unpacking applies Debian's patches (security fixes among them).
(cd "$work" && dpkg-source --no-check -x ./*.dsc src) >"$deps/curl-unpack.log" 2>&1 ||
  fallback "the curl source could not be unpacked (see $deps/curl-unpack.log)"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache)
rm -rf "$prefix.new"
if ! {
  cmake -S "$work/src" -B "$work/build" -G Ninja "${launcher[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix.new" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON \
    -DCURL_USE_OPENSSL=ON -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_GSSAPI=OFF \
    -DENABLE_THREADED_RESOLVER=ON \
    -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs &&
    cmake --build "$work/build" -j2 && cmake --install "$work/build"
} >"$deps/curl-build.log" 2>&1; then
  rm -rf "$prefix.new"
  fallback "libcurl did not build (see $deps/curl-build.log)"
fi
echo "$version" >"$prefix.new/version"
rm -rf "$prefix" && mv "$prefix.new" "$prefix"
rm -rf "$work"
echo "build-curl: built libcurl $version (HTTP and HTTPS only) in $prefix"

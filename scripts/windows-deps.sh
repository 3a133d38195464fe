#!/usr/bin/env bash
# Prepares everything the Windows cross-build needs and prints the folder that holds the static
# libraries (the last line of standard output; progress goes to standard error).
#
# Installs the mingw-w64 toolchain (posix threads), zlib for mingw, googletest's sources and
# wine when missing, then builds OpenSSL, libcurl, libzip and libarchive from Debian's
# source packages, and takes the single-header cpp-httplib from its source package. The result
# lives outside the checkout, under a key made of the source versions and this script's hash,
# so the first build takes minutes and later ones reuse it.
set -euo pipefail

log() { echo "windows-deps: $*" >&2; }
script_dir=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$script_dir/.." && pwd)

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
apt_updated=0
apt_update() {
  if ((apt_updated == 0)); then
    $sudo apt-get update -qq
    apt_updated=1
  fi
}

# Besides the toolchain: wine with a virtual display for the tests, and the peers the Windows
# tests run on this machine (Python doubles, the simulator's certificates, real proxies).
packages=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev googletest
          nlohmann-json3-dev wine64 xvfb xauth locales dpkg-dev cmake ninja-build xz-utils perl make
          python3 openssl tinyproxy-bin microsocks)
missing=()
for p in "${packages[@]}"; do
  [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  log "installing ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# Cyrillic file names under wine need a UTF-8 locale to exist on the host.
if [[ -z $(locale -a 2>/dev/null | awk 'tolower($0) == "ru_ru.utf8"') ]]; then
  log "generating the ru_RU.UTF-8 locale"
  $sudo sed -i 's/^# *\(ru_RU.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^ru_RU.UTF-8 UTF-8' /etc/locale.gen || echo 'ru_RU.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
  $sudo locale-gen >/dev/null
fi

# Source packages need a deb-src entry; Debian images ship without one.
if [[ -z $(apt-cache showsrc openssl 2>/dev/null | awk '/^Version:/{print $2}') ]]; then
  log "adding deb-src entries"
  $sudo tee /etc/apt/sources.list.d/kelvane-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt_updated=0
  apt_update
fi

sources=(openssl curl libzip libarchive cpp-httplib)
# Newest first; a version the mirror cannot deliver in full is skipped for the next one.
versions_of() {
  apt-cache showsrc "$1" | awk '/^Version:/{print $2}' | sort -u | sort -r -V
}
# The key covers what decides the libraries: the build steps below and the source versions.
key_input=$(sed -n '/^# ---- build steps ----$/,$p' "$0" | sha256sum | cut -d' ' -f1)
for p in "${sources[@]}"; do key_input+=" $p=$(versions_of "$p" | tr '\n' ,)"; done
key=$(printf '%s' "$key_input" | sha256sum | cut -c1-16)
cache=${KELVANE_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvane/mingw}
prefix=$cache/$key
# Several builds (worktrees, a test run) may configure at once: one builds, the others wait for it.
mkdir -p "$cache"
exec 9>"$cache/$key.lock"
flock 9
if [[ -f $prefix/.complete ]]; then
  echo "$prefix"
  exit 0
fi

log "building the static libraries into $prefix (about ten minutes on two cores)"
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-windows-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix"

fetch() {
  local p=$1 v dir
  mkdir -p "$work/dl/$p" "$work/src"
  for v in $(versions_of "$p"); do
    rm -rf "${work:?}/dl/$p"/*
    if (cd "$work/dl/$p" && apt-get source --download-only -qq "$p=$v" >/dev/null 2>&1); then
      dir="$work/src/$p"
      dpkg-source --no-check -x "$work/dl/$p"/*.dsc "$dir" >/dev/null
      echo "$p $v" >>"$prefix/versions.txt"
      log "$p $v"
      return 0
    fi
    log "$p $v is not available, trying an older one"
  done
  log "no version of $p could be downloaded"
  return 1
}
for p in "${sources[@]}"; do fetch "$p"; done

# ---- build steps ----
jobs=$(nproc)
host=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64.cmake
export CFLAGS="-O2 -ffile-prefix-map=$work/src="
export CXXFLAGS="$CFLAGS"

cmake_dep() {
  local name=$1
  shift
  cmake -S "$work/src/$name" -B "$work/build/$name" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKELVANE_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$work/build/$name" -j "$jobs" >/dev/null
  cmake --install "$work/build/$name" >/dev/null
}

# OpenSSL: the configuration and module paths must be Windows paths, else Windows resolves the
# Linux ones on the current drive, where any user may plant an openssl.cnf that libssl would
# load. No automatic configuration loading at all.
log "openssl"
(
  cd "$work/src/openssl"
  ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
    no-shared no-module no-dso no-autoload-config no-tests >/dev/null
  win_paths=(OPENSSLDIR='C:/Windows/System32/config/systemprofile/kelvane-no-ssl'
             ENGINESDIR='C:/Windows/System32/config/systemprofile/kelvane-no-ssl'
             MODULESDIR='C:/Windows/System32/config/systemprofile/kelvane-no-ssl')
  make -j "$jobs" "${win_paths[@]}" build_libs >/dev/null
  make "${win_paths[@]}" install_dev >/dev/null
)

log "curl"
cmake_dep curl -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON \
  -DCURL_ZLIB=ON -DZLIB_USE_STATIC_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DENABLE_UNICODE=ON -DCURL_USE_LIBSSH2=OFF \
  -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON

log "libzip"
cmake_dep libzip -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
  -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
  -DENABLE_ZSTD=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
  -DZLIB_USE_STATIC_LIBS=ON

# libarchive's one run-time check would start the emulator (or crash CMake without one):
# answer it up front.
log "libarchive"
cmake -S "$work/src/libarchive" -B "$work/build/libarchive" -G Ninja -Wno-dev \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKELVANE_WINDOWS_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DZLIB_USE_STATIC_LIBS=ON \
  -DPOSIX_REGEX_LIB=NONE -DENABLE_OPENSSL=OFF -DENABLE_NETTLE=OFF -DENABLE_MBEDTLS=OFF \
  -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
  -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF \
  -DENABLE_CNG=OFF -DENABLE_ICONV=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF \
  -DENABLE_TEST=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
  -DZLIB_WINAPI_EXITCODE=1 -DZLIB_WINAPI_EXITCODE__TRYRUN_OUTPUT= >/dev/null
cmake --build "$work/build/libarchive" -j "$jobs" --target archive_static >/dev/null
mkdir -p "$prefix/lib" "$prefix/include"
cp "$work/build/libarchive/libarchive/libarchive.a" "$prefix/lib/libarchive_static.a" 2>/dev/null ||
  cp "$work/build/libarchive/libarchive/libarchive_static.a" "$prefix/lib/libarchive_static.a"
cp "$work/src/libarchive/libarchive/archive.h" "$work/src/libarchive/libarchive/archive_entry.h" "$prefix/include/"

log "googletest"
cp -r /usr/src/googletest "$work/src/googletest"
cmake_dep googletest -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON

log "cpp-httplib"
cp "$work/src/cpp-httplib/httplib.h" "$prefix/include/httplib.h"

touch "$prefix/.complete"
log "done"
echo "$prefix"

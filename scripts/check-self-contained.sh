#!/bin/sh
# Fails unless the given stub needs nothing of the machine it runs on: no
# program interpreter, no dynamic section, and no code that would load the C
# library's shared modules at run time (user, group and host lookups go
# through NSS modules, character sets beyond the built-in ones through
# iconv's modules).
#
# Usage: scripts/check-self-contained.sh STUB [SYMBOLS_FILE]
#   SYMBOLS_FILE holds the stub's symbol table (default: STUB.debug when it
#   exists, else STUB). READELF and NM name the tools (default: readelf and
#   nm); for a stub of another architecture, its cross binutils'
#   (aarch64-linux-gnu-readelf and aarch64-linux-gnu-nm).
set -eu
readelf=${READELF:-readelf}
nm=${NM:-nm}
program=$1
symbols=${2:-}
if [ -z "$symbols" ]; then
    symbols=$program
    [ -f "$program.debug" ] && symbols=$program.debug
fi
failed=0

headers=$("$readelf" --program-headers --wide "$program")
if printf '%s\n' "$headers" | grep -q -E '^[[:space:]]*(INTERP|DYNAMIC)[[:space:]]'; then
    echo "$program is linked dynamically: it would need the target's C library" >&2
    failed=1
fi

names=$("$nm" "$symbols" | awk '{ print $NF }')

# Whatever reaches these loads the system's shared libraries.
lookups=$(printf '%s\n' "$names" | grep -E -x \
    'getpw(uid|nam|ent)(_r)?|getgr(gid|nam|ent)(_r)?|gethostbyname2?(_r)?|gethostbyaddr(_r)?|getaddrinfo|getnameinfo|getservbyname(_r)?|__nss_[a-z_]+_lookup2?|initgroups|getgrouplist' || true)
if [ -n "$lookups" ]; then
    echo "$program holds lookups that load the system's NSS modules:" >&2
    printf '  %s\n' $lookups >&2
    failed=1
fi

# iconv may stay only as the C++ library links it, for named C++ locales;
# with no way to make one in the program, it is never called.
named_locale=$(printf '%s\n' "$names" | grep -E -x '_ZNSt6localeC[12]EPKc' || true)
if [ -n "$named_locale" ]; then
    echo "$program can make named C++ locales, which reach iconv's shared modules" >&2
    failed=1
fi
if printf '%s\n' "$names" | grep -q -E -x '_ZN[0-9]+wxMBConv_iconv.*'; then
    echo "$program converts through iconv, which loads shared modules" >&2
    failed=1
fi

[ "$failed" -eq 0 ] || exit 1
echo "$program is self-contained"

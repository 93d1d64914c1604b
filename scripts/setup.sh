#!/usr/bin/env bash
# Installs the Debian packages of the named groups that are missing (as root):
#   scripts/setup.sh [group...]        no group: all of them
#     build        what every build preset needs (scripts/build.sh)
#     fuzz         clang for the fuzz preset (scripts/build.sh fuzz)
#     quickstart   the SMTP server scripts/quickstart.sh runs the gateway in front of
#     bench        what scripts/bench.sh runs beside the gateway
#     test         what the tests run (scripts/test.sh)
# When nothing is missing it needs neither root nor apt.
# shellcheck disable=SC2034  # the groups below are read through a name reference
set -euo pipefail

build=(
  cmake g++ make pkg-config          # toolchain
  libsqlite3-dev                     # database engine
  libpq-dev                          # PostgreSQL client library (DatabaseServer)
  libidn2-dev                        # international domain names compared as A-labels
  libsystemd-dev                     # sd_notify and the journal for the service host
  libssl-dev                         # STARTTLS at the gateway (OpenSSL 3)
  libc-ares-dev                      # DNS blocklist queries with time-outs and TTLs
  qt6-base-dev                       # configuration tool (Widgets, and Test for its tests)
  libgtest-dev                       # unit tests, built by the plain and sanitizer presets
)
fuzz=(
  clang libclang-rt-14-dev           # clang with libFuzzer and the sanitizers
)
quickstart=(
  python3 python3-aiosmtpd swaks     # a real SMTP server behind the gateway, a client
)
bench=(
  python3 python3-aiosmtpd           # the backend and clients of the network figures
  openssl                            # the TLS figure's certificate and s_server
  postgresql                         # the server figures' private PostgreSQL
)
test=(
  sqlite3                            # the database's shell
  postgresql                         # a real server for the PostgreSQL tests
  faketime                           # several gateways at one forged minute 0
  python3 python3-aiosmtpd           # end-to-end tests: real SMTP server, smtplib client
  postfix swaks openssl              # open relay tests: a real trusting backend, its TLS key
  testssl.sh                         # TLS end-to-end tests: a TLS scanner
  xvfb xauth fonts-wine xdotool      # the tool under a real X server, Tahoma metrics, real clicks and keys
  lintian man-db                     # the Debian package checked as Debian checks it, its manual pages
)
all_groups=(build fuzz quickstart bench test)

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=("${all_groups[@]}")

missing=()
for g in "${groups[@]}"; do
  [[ " ${all_groups[*]} " == *" $g "* ]] || { echo "setup: unknown group $g (${all_groups[*]})" >&2; exit 2; }
  declare -n packages=$g
  for p in "${packages[@]}"; do
    [[ " ${missing[*]-} " == *" $p "* ]] && continue
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  unset -n packages
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages, run as root: apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
if ! apt-get install -y --no-install-recommends "${missing[@]}"; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Sourced by the benches that run in the lab, with the bench's own arguments: sets REPO and BUILD
# (the build directory, $1, by default build/release) and skips the bench unless run as root, as
# the lab needs network namespaces.
# shellcheck shell=bash disable=SC2034  # REPO and BUILD are for the bench that sources this
REPO=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/release}
[ -d "$build" ] || build="$REPO/$build"
BUILD=$(cd "$build" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "$(basename "$0" .sh): the lab needs root (network namespaces); skipped"
  exit 0
fi

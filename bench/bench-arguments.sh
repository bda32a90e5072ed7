# shellcheck shell=bash
# Sourced first by the benchmark scripts: --help prints the script's leading
# comment, and anything but one optional build folder is refused, before any
# work.
#
#   source "$(dirname "$0")/../bench-arguments.sh"
#   bench_arguments "$@"

bench_usage() {
  echo "usage: bench/$(basename "$(dirname "$0")")/$(basename "$0") [BUILD_DIR]"
  echo
  sed -n '2,/^[^#]/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'
}

bench_arguments() {
  case "${1:-}" in
    -h|--help) bench_usage; exit 0 ;;
    -*) echo "${0##*/}: unknown option \"$1\"" >&2; bench_usage >&2; exit 2 ;;
  esac
  if [ $# -gt 1 ]; then
    echo "${0##*/}: one build folder at most, not \"$*\"" >&2
    bench_usage >&2
    exit 2
  fi
}

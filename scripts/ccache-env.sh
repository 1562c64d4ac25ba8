# Sourced by the build scripts: one ccache shared by every clone of the project on this
# machine, with paths made relative so a fresh clone in another folder still hits the cache.
export CCACHE_DIR="${CCACHE_DIR:-${HOME:-/tmp}/.cache/kesto-ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

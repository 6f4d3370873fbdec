# Sourced by the build scripts: compile through ccache when it is installed (scripts/setup.sh
# installs it), so a second build of the same sources on this machine, in any folder, reuses
# the first one's objects. Paths are taken relative to each build, so copies of the source
# in throwaway folders (the makers' guide test) share the cache too.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER-ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR-/}
fi

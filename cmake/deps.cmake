# The static libraries scripts/deps.sh builds for a target, one folder per package under
# $MORVIKA_CACHE/deps/<target> (MORVIKA_CACHE: /var/cache/morvika unless set).
# morvika_deps(<target> <required>) sets MORVIKA_DEPS to their folders, or fails when they are
# required and not built yet.
macro(morvika_deps target required)
  if(DEFINED ENV{MORVIKA_CACHE} AND NOT "$ENV{MORVIKA_CACHE}" STREQUAL "")
    set(_morvika_cache "$ENV{MORVIKA_CACHE}")
  else()
    set(_morvika_cache "/var/cache/morvika")
  endif()
  set(_morvika_deps_list "${_morvika_cache}/deps/${target}/prefixes.cmake")
  if(EXISTS "${_morvika_deps_list}")
    include("${_morvika_deps_list}")
  elseif(${required})
    message(FATAL_ERROR "The libraries for ${target} are not built: run scripts/deps.sh ${target}"
                        " (looked for ${_morvika_deps_list})")
  endif()
endmacro()

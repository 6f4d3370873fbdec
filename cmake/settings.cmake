# Turns the build settings into build_settings.hpp under the build tree.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(MORVIKA_GOOS "windows")
elseif(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  set(MORVIKA_GOOS "darwin")
else()
  set(MORVIKA_GOOS "linux")
endif()
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _arch)
if(_arch MATCHES "^(aarch64|arm64)$")
  set(MORVIKA_GOARCH "arm64")
else()
  set(MORVIKA_GOARCH "amd64")
endif()

set(MORVIKA_PUBLIC_KEYS_INIT "")
foreach(_key IN LISTS MORVIKA_PUBLIC_KEYS)
  string(APPEND MORVIKA_PUBLIC_KEYS_INIT "\"${_key}\", ")
endforeach()
# The version the program reports is the project's; the self-update tests build an earlier
# one with -DMORVIKA_VERSION_OVERRIDE=1.0.1.
if(MORVIKA_VERSION_OVERRIDE)
  set(MORVIKA_VERSION "${MORVIKA_VERSION_OVERRIDE}")
else()
  set(MORVIKA_VERSION "${PROJECT_VERSION}")
endif()
configure_file(${CMAKE_SOURCE_DIR}/src/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.hpp @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/src/build_keys.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_keys.hpp @ONLY)

# morvika_identity_header(<folder>): identity_settings.hpp from the MORVIKA_*NAME*, *FOLDER*,
# *LABEL and *UNIT variables as they are where it is called (a caller may shadow them).
function(morvika_identity_header folder)
  if(MORVIKA_EXTENSION_RELOADS)
    set(MORVIKA_EXTENSION_RELOADS_VALUE true)
  else()
    set(MORVIKA_EXTENSION_RELOADS_VALUE false)
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/src/identity_settings.hpp.in
                 ${folder}/identity_settings.hpp @ONLY)
endfunction()
morvika_identity_header(${CMAKE_BINARY_DIR}/generated)

# Settings of the Windows build (cmake/mingw-w64.cmake), included by the top-level
# CMakeLists.txt when the target is Windows.

# The libraries from scripts/deps.sh are static; without these their headers would
# declare every function as imported from a DLL.
add_compile_definitions(CURL_STATICLIB LIBARCHIVE_STATIC SODIUM_STATIC NOMINMAX
                        _WIN32_WINNT=0x0A00)

enable_language(RC)

# Static archives only: MinGW packages ship DLL import libraries (libz.dll.a) beside them.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# The Windows program (MORVIKA_WINDOWS_PROGRAM_NAME, "MorvikaUpdater.exe" by default): a
# windowed (GUI-subsystem) program with its version information, application manifest and
# icon linked in, named by the identity build settings.
function(morvika_windows_app target)
  set(MORVIKA_RC_DIR ${CMAKE_SOURCE_DIR}/src/app/windows)
  string(REGEX REPLACE "\\.[Ee][Xx][Ee]$" "" MORVIKA_WINDOWS_PROGRAM_STEM
                       "${MORVIKA_WINDOWS_PROGRAM_NAME}")
  string(REPLACE " " "" MORVIKA_ASSEMBLY_NAME "${MORVIKA_PRODUCT_NAME}.Updater")
  # The application manifest carries the names and version too: the resource script embeds
  # the one made here (tests/windows compares the program's with it).
  configure_file(${MORVIKA_RC_DIR}/app.manifest ${CMAKE_BINARY_DIR}/generated/app.manifest @ONLY)
  set(MORVIKA_MANIFEST_DIR ${CMAKE_BINARY_DIR}/generated)
  set(rc ${CMAKE_BINARY_DIR}/generated/app.rc)
  configure_file(${MORVIKA_RC_DIR}/app.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS
                              "${MORVIKA_MANIFEST_DIR}/app.manifest;${MORVIKA_RC_DIR}/app.ico")
  target_sources(${target} PRIVATE ${rc})
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON
                                             OUTPUT_NAME ${MORVIKA_WINDOWS_PROGRAM_STEM})
endfunction()

# Test programs that cannot run on Windows are left out of its test build: those that use the
# loopback HTTPS server (cpp-httplib with OpenSSL, not built for Windows), as_unprivileged
# (fork and setuid), or POSIX file modes, system headers and environment calls.
set(MORVIKA_WINDOWS_SKIP_TEST_REGEX
    "tests/support/(https_server|unprivileged)\\.hpp|<(unistd|pwd|sys/stat|sys/wait|fcntl)\\.h>|::(un)?setenv\\(")

# Drops from the list named by var the test sources that match the rule above.
function(morvika_windows_filter_tests var)
  set(kept "")
  foreach(f IN LISTS ${var})
    file(STRINGS ${f} hits REGEX "${MORVIKA_WINDOWS_SKIP_TEST_REGEX}")
    if(hits)
      message(STATUS "Windows test build leaves out ${f}")
    else()
      list(APPEND kept ${f})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# Single tests left out on Windows, per test program: they check POSIX permission bits, or
# drive another system's branch with paths of a Linux host (a Windows-looking home that is a
# relative folder there, macOS paths joined onto a temporary folder with "/").
set(MORVIKA_WINDOWS_SKIP_state
    Known.WritesTheExactBytesAndReadsThemBack)  # 0644 permission bits
set(MORVIKA_WINDOWS_SKIP_schedule
    WindowsTask.EnableWritesTheTaskOnlyWhileCreating  # "C:\Users\kim" as a relative folder
    WindowsTask.FailedCreateRemovesTheTaskFile
    WindowsTask.UnwritableTaskFileRunsNothing
    Launchd.EnableWritesTheAgentEvenWhenNothingWasLoaded  # macOS paths on a Windows folder
    Launchd.BootstrapBacksOff
    Launchd.NoUserIdStillIssuesCommands)

# Passes the list above to the test program as a negative GoogleTest filter.
function(morvika_windows_test_filter name)
  if(DEFINED MORVIKA_WINDOWS_SKIP_${name})
    list(JOIN MORVIKA_WINDOWS_SKIP_${name} ":" skipped)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "GTEST_FILTER=-${skipped}")
  endif()
endfunction()

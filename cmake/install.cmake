# Installation and packaging, in three parts:
#
#   1. the bash completion of each program, generated at build time from the
#      option table of its build (packaging/completion/);
#   2. what `cmake --install` puts where (GNUInstallDirs paths; tests,
#      benchmarks and fuzz targets are not installed);
#   3. the Debian package built by `cpack -G DEB`, which installs the same
#      files under /usr.
#
# The install prefix and DOVEX_HOMEPAGE are set in the top CMakeLists.txt,
# before the build profiles that compile them in.

# --- 1. Bash completion -----------------------------------------------------
# make_completion_NAME links the option table of profile NAME and fills in
# the template, so the completion cannot offer an option the program lacks
# or miss one it has.
set(DOVEX_COMPLETION_TEMPLATE
    ${CMAKE_SOURCE_DIR}/packaging/completion/completion.bash.in)
set(DOVEX_COMPLETION_DIR ${CMAKE_BINARY_DIR}/completion)
file(MAKE_DIRECTORY ${DOVEX_COMPLETION_DIR})

function(dovex_completion name exe)
  set(generator make_completion_${name})
  add_executable(${generator}
                 ${CMAKE_SOURCE_DIR}/packaging/completion/make_completion.cc)
  target_compile_options(${generator} PRIVATE ${DOVEX_WARNINGS}
                         ${DOVEX_BANNED})
  target_link_libraries(${generator} PRIVATE dovex_roles_${name})

  set(script ${DOVEX_COMPLETION_DIR}/${exe})
  add_custom_command(
    OUTPUT ${script}
    COMMAND ${generator} ${exe} ${DOVEX_COMPLETION_TEMPLATE} ${script}
    DEPENDS ${generator} ${DOVEX_COMPLETION_TEMPLATE}
    COMMENT "Generating the bash completion of ${exe}"
    VERBATIM)
  add_custom_target(completion_${name} ALL DEPENDS ${script})
endfunction()

dovex_completion(current dovex)
dovex_completion(earlier dovex-earlier)

# --- 2. Install rules -------------------------------------------------------
install(TARGETS dovex dovex-earlier RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Every man/NAME.N goes to the manN directory of its section.  The glob is
# checked again at each build, so a page added later is installed too.
file(GLOB DOVEX_MAN_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.[1-9])
foreach(page ${DOVEX_MAN_PAGES})
  string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" section ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/README.md
              ${CMAKE_SOURCE_DIR}/packaging/dovexd.conf.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The units start the installed program: a unit.in names it through
# @CMAKE_INSTALL_FULL_BINDIR@, the other units are installed as they are.
set(DOVEX_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Where the systemd units go, relative to the install prefix")
file(GLOB DOVEX_UNITS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/systemd/*)
foreach(unit ${DOVEX_UNITS})
  get_filename_component(unit_name ${unit} NAME)
  if(unit_name MATCHES "^(.*)\\.in$")
    set(unit_name ${CMAKE_MATCH_1})
    configure_file(${unit} ${CMAKE_BINARY_DIR}/systemd/${unit_name} @ONLY)
    set(unit ${CMAKE_BINARY_DIR}/systemd/${unit_name})
  endif()
  install(FILES ${unit} DESTINATION ${DOVEX_SYSTEMD_UNIT_DIR})
endforeach()

install(FILES ${DOVEX_COMPLETION_DIR}/dovex ${DOVEX_COMPLETION_DIR}/dovex-earlier
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# --- 3. Debian package ------------------------------------------------------
# The version is the project's (the current release's).
set(DOVEX_PACKAGE_MAINTAINER "dovex developers <dovex@localhost>" CACHE STRING
    "The Maintainer field of the package: NAME <ADDRESS>")
set(CPACK_PACKAGE_NAME dovex)
set(CPACK_PACKAGE_CONTACT "${DOVEX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "file tree synchronisation with rolling-checksum delta transfer")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "dovex makes a destination file tree match a source tree, sending only\n"
  "the parts of files that differ.  It works locally, over a remote shell\n"
  "such as ssh, or through its own TCP daemon serving modules.  The package\n"
  "also holds dovex-earlier, the earlier-release build, which interoperates\n"
  "with it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS openssh-client)
# The runtime libraries: measured from the binaries where the Debian tools
# (dpkg-shlibdeps, and the file utility that CPack uses to find the
# binaries) are there, named otherwise.
find_program(DOVEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(DOVEX_FILE_UTILITY file)
if(DOVEX_DPKG_SHLIBDEPS AND DOVEX_FILE_UTILITY)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, zlib1g")
endif()
if(NOT CMAKE_INSTALL_PREFIX STREQUAL CPACK_PACKAGING_INSTALL_PREFIX)
  message(STATUS "The install prefix is ${CMAKE_INSTALL_PREFIX}: a package "
                 "built from here installs under /usr, but its help text and "
                 "units name paths under ${CMAKE_INSTALL_PREFIX}")
endif()
include(CPack)

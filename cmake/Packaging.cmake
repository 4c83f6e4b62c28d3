# Debian packages from the build: `cpack -G DEB` in the build tree makes one
# package per install component, split the way Debian splits a library.
# scripts/make-packages first sets the build to the prefix /usr, so the
# library lands in the multiarch directory.
set(KORLINK_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/debian)

# A new version in project() needs its entry in CHANGELOG.md and, made from
# it, in debian/changelog, whose first entry the packages ship.
file(STRINGS ${KORLINK_DEBIAN_DIR}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^korlink \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog does not start with version ${PROJECT_VERSION}: ${changelog_head}")
endif()
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md changelog_head REGEX "^## " LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^## ${PROJECT_VERSION} ")
  message(FATAL_ERROR "CHANGELOG.md does not start with version ${PROJECT_VERSION}: ${changelog_head}")
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkorlink0)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkorlink-dev)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME korlink-tools)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_NAME korlink-console)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-korlink)
set(CPACK_COMPONENTS_ALL Runtime Development Tools Console Python)

# Each package carries the copyright and the changelog in its own doc
# directory, as Debian wants. Only the package build installs them.
set(debian_build ${CMAKE_CURRENT_BINARY_DIR}/debian)
add_custom_command(OUTPUT ${debian_build}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${KORLINK_DEBIAN_DIR}/changelog ${debian_build}/changelog
  COMMAND gzip -9nf ${debian_build}/changelog
  DEPENDS ${KORLINK_DEBIAN_DIR}/changelog
  VERBATIM)
add_custom_target(korlink_debian_changelog ALL DEPENDS ${debian_build}/changelog.gz)
foreach(component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${component} id)
  install(FILES ${KORLINK_DEBIAN_DIR}/copyright ${debian_build}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${id}_PACKAGE_NAME}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# Control files CPack takes by their file names.
configure_file(${KORLINK_DEBIAN_DIR}/libkorlink0.symbols ${debian_build}/libkorlink0/symbols COPYONLY)
configure_file(${KORLINK_DEBIAN_DIR}/libkorlink0.triggers ${debian_build}/libkorlink0/triggers COPYONLY)
foreach(script postinst prerm)
  configure_file(${KORLINK_DEBIAN_DIR}/python3-korlink.${script} ${debian_build}/python3-korlink/${script} COPYONLY)
endforeach()
foreach(file postinst postrm conffiles)
  configure_file(${KORLINK_DEBIAN_DIR}/korlink-tools.${file} ${debian_build}/korlink-tools/${file} COPYONLY)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME korlink)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "KorLink developers")
# Each package's description starts with its own synopsis. CPack would put a
# summary before it unless the summary is CPack's own default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_CONTACT "KorLink developers <korlink@korlink.invalid>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://korlink.invalid/")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# shlibs beside the symbols file; programs built against this release need it or later.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${debian_build}/libkorlink0/symbols;${debian_build}/libkorlink0/triggers")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "link library for Korvane measurement instruments
libkorlink finds instruments through a plain-text probe file and opens one
link per instrument that answers, over a serial or USB-serial port, over UDP
to one host or a multicast group, or to a simulated instrument inside the
process. Every command byte is echoed by the instrument and checked.

This package holds the shared library, used through its flat C calls.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libkorlink0 (= ${PROJECT_VERSION}), libpcre2-dev, libudev-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "link library for Korvane instruments - development files
libkorlink finds Korvane measurement instruments through a probe file and
carries commands to them and replies back.

This package holds the C header korlink.h, the C++ headers, the static
library, and the pkg-config and CMake files to build programs against it.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION science)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
# adduser makes the service's user; the Avahi daemon carries its announcements.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS avahi-daemon)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS bash-completion)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
  "${debian_build}/korlink-tools/postinst;${debian_build}/korlink-tools/postrm;${debian_build}/korlink-tools/conffiles")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line tools for Korvane measurement instruments
korlink reads probe lines, lists serial ports, scans for instruments, sends
commands and prints replies, or gives a prompt on one instrument.
korvane-sim serves a simulated instrument on a pseudo-terminal or over UDP,
so the link can be tried without hardware. korlink serve shares instruments
with other hosts, as the service korlink-serve too, and announces itself
with DNS-SD; korlink discover finds such servers. An example probe file,
manual pages and bash completion come with them.")

set(CPACK_DEBIAN_CONSOLE_PACKAGE_SECTION science)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_CONSOLE_DESCRIPTION "desktop console for Korvane measurement instruments
A one-window Qt program: click the logo to find the instruments a probe file
names, type a command, and read the replies as text or hexadecimal bytes.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, libkorlink0 (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA "${debian_build}/python3-korlink/postinst;${debian_build}/python3-korlink/prerm")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python 3 interface to the Korvane link library
The package korlink calls libkorlink through ctypes: scan for instruments,
send commands and read replies, and list the serial ports present.")

include(CPack)

# The Debian package of delete.cgi, made by `cpack -G DEB` in any build:
# the program in /usr/lib/delete-cgi (the "packaged" component), where no
# stock server configuration runs it, and delete-cgi-check in /usr/sbin
# ("program"), the web servers' configuration ("config": lighttpd's and
# Apache's under /etc, which dpkg keeps as conffiles and which alone map
# /cgi-bin/delete.cgi to the program, behind the password, the Lua file of
# lighttpd's origin check, and the examples), and the
# copyright file, changelog, README.Debian, the manual page delete.cgi(8)
# and lintian overrides that Debian asks of a package ("debian"), with the
# maintainer scripts prerm and postrm. The package's architecture is that of the build (the
# device preset: arm64), and dpkg-shlibdeps computes its Depends from the
# libraries the program loads: none for a fully static build
# (STATIC_DEPS=ALL). Beside it comes delete-cgi-dbgsym, the debug symbols of
# the stripped programs, found by build ID (/usr/lib/debug/.build-id).
#
# `cmake --install` installs the "cgi-bin" and "program" components alone
# (delete.cgi in CGI_BIN_DIR, and the check tool), as a device image wants
# them; `cmake --install BUILD --component config` adds the
# server configuration (its /etc paths are absolute: give DESTDIR).

# Whoever builds and ships the package names themselves here
# (-DDEB_MAINTAINER="Name <address>"); the changelog's entries keep theirs.
set(DEB_MAINTAINER "delete.cgi developers <delete-cgi@example.org>" CACHE STRING
    "The Debian package's Maintainer field: \"Name <address>\"")
if(NOT DEB_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "DEB_MAINTAINER (${DEB_MAINTAINER}) is not \"Name <address>\"")
endif()

# Debian's name for the architecture the build makes programs for.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(deb_architecture arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(deb_architecture amd64)
else()
  set(deb_architecture "")
endif()
set(DEB_ARCHITECTURE "${deb_architecture}" CACHE STRING
    "The Debian package's architecture (empty: dpkg's own)")

set(CPACK_PACKAGE_NAME delete-cgi)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "httpd-cgi, lighttpd-modules-lua")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CGI program that deletes one key from a web application's data file")
set(CPACK_PACKAGE_DESCRIPTION
    "delete.cgi removes one key from one group of the web application's data\n"
    "file, a GLib key file at ${DATA_FILE_PATH}, and answers with a\n"
    "JSON object whose Status member tells the outcome. The package's\n"
    "lighttpd and Apache configuration runs it from /usr/lib/delete-cgi for\n"
    "GET /cgi-bin/delete.cgi?group=G&key=K, behind a password.\n"
    "delete-cgi-check tells the administrator why a delete would fail, and\n"
    "what it would remove, without changing anything.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps reads the lowest GLib from the symbols the programs use;
# the package admits no GLib older than the releases the delete was checked
# against, so cpack runs it through a wrapper that raises that floor.
set(DEB_GLIB_FLOOR 2.66.0)
configure_file(packaging/shlibdeps-floor.in packaging/shlibdeps-floor @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(CONFIGURE OUTPUT packaging/cpack-project.cmake
     CONTENT "set(SHLIBDEPS_EXECUTABLE \"${CMAKE_CURRENT_BINARY_DIR}/packaging/shlibdeps-floor\")\n")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_BINARY_DIR}/packaging/cpack-project.cmake")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Not stripped at install: the debug-symbol package's step (below) keeps the
# symbols and strips the programs.
set(CPACK_STRIP_FILES OFF)
if(DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${DEB_ARCHITECTURE}")
endif()
set(DEB_FILE_NAME "${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}_${DEB_ARCHITECTURE}.deb")
set(DEB_FILE_NAME_ARM64 "${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}_arm64.deb")

# The program in a folder of its own: Debian's stock CGI configuration
# (lighttpd's 10-cgi, Apache's serve-cgi-bin) runs every file in
# /usr/lib/cgi-bin, for anyone, whenever the package's own file is not in
# force (not yet enabled, disabled, removed).
set(DEB_PROGRAM_DIR lib/delete-cgi)
install(TARGETS delete.cgi RUNTIME DESTINATION "${DEB_PROGRAM_DIR}" COMPONENT packaged EXCLUDE_FROM_ALL)

# One package of all components, and its debug symbols in another.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL packaged program config debian)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# The build's own binutils, which know its architecture.
set(CPACK_OBJCOPY_EXECUTABLE "${CMAKE_OBJCOPY}")
set(CPACK_READELF_EXECUTABLE "${CMAKE_READELF}")
set(DEB_DBGSYM_FILE_NAME "${CPACK_PACKAGE_NAME}-dbgsym_${PROJECT_VERSION}_${DEB_ARCHITECTURE}.ddeb")
set(DEB_DBGSYM_FILE_NAME_ARM64 "${CPACK_PACKAGE_NAME}-dbgsym_${PROJECT_VERSION}_arm64.ddeb")

# dpkg-shlibdeps reads a cross build's program as it is, and finds the
# package information of the libraries it loads among the multiarch ones
# (e.g. libglib2.0-0:arm64, which libglib2.0-dev:arm64 brings).

# The copyright file in Debian's machine-readable format, its licence text
# taken from LICENSE.
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" licence_lines)
set(LICENSE_PARAGRAPHS "")
set(in_licence OFF)
foreach(line IN LISTS licence_lines)
  if(line MATCHES "^Permission")
    set(in_licence ON)
  endif()
  if(in_licence AND line STREQUAL "")
    string(APPEND LICENSE_PARAGRAPHS " .\n")
  elseif(in_licence)
    string(APPEND LICENSE_PARAGRAPHS " ${line}\n")
  endif()
endforeach()
string(STRIP "${LICENSE_PARAGRAPHS}" LICENSE_PARAGRAPHS)
string(PREPEND LICENSE_PARAGRAPHS " ")
configure_file(packaging/copyright.in packaging/copyright @ONLY)

# The changelog, compressed as Debian ships it (gzip -9n: no name, no time).
# Its latest entry must name the version being packaged.
file(STRINGS packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^${CPACK_PACKAGE_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: its latest entry (${changelog_head}) is not for version ${PROJECT_VERSION}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/changelog LICENSE)
find_program(GZIP gzip REQUIRED)
execute_process(COMMAND "${GZIP}" -9nc "${PROJECT_SOURCE_DIR}/packaging/changelog"
                OUTPUT_FILE "${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)

# The program's manual page, with the settings of this build.
if(DATA_FILE_PIECE_SIZE STREQUAL "")
  set(MAN_PIECE_SIZE "64 KiB, the program's default")
else()
  set(MAN_PIECE_SIZE "${DATA_FILE_PIECE_SIZE} bytes")
endif()
configure_file(packaging/delete.cgi.8.in packaging/delete.cgi.8 @ONLY)
execute_process(COMMAND "${GZIP}" -9nc "${CMAKE_CURRENT_BINARY_DIR}/packaging/delete.cgi.8"
                OUTPUT_FILE "${CMAKE_CURRENT_BINARY_DIR}/packaging/delete.cgi.8.gz" COMMAND_ERROR_IS_FATAL ANY)

set(doc_dir "share/doc/${CPACK_PACKAGE_NAME}")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/packaging/copyright" "${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz"
              packaging/README.Debian
        DESTINATION "${doc_dir}" COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/packaging/delete.cgi.8.gz" DESTINATION share/man/man8
        COMPONENT debian EXCLUDE_FROM_ALL)
if(STATIC_DEPS STREQUAL "ALL")
  install(FILES packaging/lintian-overrides-static DESTINATION share/lintian/overrides
          RENAME "${CPACK_PACKAGE_NAME}" COMPONENT debian EXCLUDE_FROM_ALL)
endif()

# The web servers' configuration, enabled by the administrator the Debian
# way (lighty-enable-mod delete-cgi; a2enconf delete-cgi), and the examples.
# Files under /etc are conffiles: dpkg keeps an administrator's changes.
set(LIGHTTPD_CONF /etc/lighttpd/conf-available/50-delete-cgi.conf)
set(APACHE_CONF /etc/apache2/conf-available/delete-cgi.conf)
install(FILES packaging/lighttpd-delete-cgi.conf DESTINATION /etc/lighttpd/conf-available
        RENAME 50-delete-cgi.conf COMPONENT config EXCLUDE_FROM_ALL)
install(FILES packaging/apache2-delete-cgi.conf DESTINATION /etc/apache2/conf-available
        RENAME delete-cgi.conf COMPONENT config EXCLUDE_FROM_ALL)
# The Lua that lighttpd's configuration runs (mod_magnet, from
# lighttpd-modules-lua, which the package only suggests: apt installs what
# a package recommends, and lighttpd-modules-lua would pull lighttpd, a
# second server for port 80, onto an Apache host).
install(FILES packaging/delete-cgi-origin.lua DESTINATION share/${CPACK_PACKAGE_NAME}
        COMPONENT config EXCLUDE_FROM_ALL)
install(FILES packaging/busybox-httpd.conf packaging/lighttpd-tls.conf DESTINATION "${doc_dir}/examples"
        COMPONENT config EXCLUDE_FROM_ALL)
install(FILES serve/sample-data.conf DESTINATION "${doc_dir}/examples" RENAME data.conf
        COMPONENT config EXCLUDE_FROM_ALL)
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles" "${LIGHTTPD_CONF}\n${APACHE_CONF}\n")
# The maintainer scripts: removing the package disables what is enabled of
# that configuration, purging it leaves no link to it; nothing enables it
# but the administrator (README.Debian).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles"
    "${PROJECT_SOURCE_DIR}/packaging/prerm" "${PROJECT_SOURCE_DIR}/packaging/postrm")

include(CPack)

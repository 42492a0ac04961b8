# Packages, made by `cpack` in the build directory from the install rules.
# Each generator adds itself to CPACK_GENERATOR before include(CPack).

set(CPACK_PACKAGE_NAME ravlo)
set(CPACK_PACKAGE_VENDOR "The Ravlo developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remaps crash mail for FidoNet points to their boss nodes")
set(CPACK_PACKAGE_DESCRIPTION "\
Ravlo is run from the batch file or cron job of a FidoNet node, right after
its mail tracker (hpt, or a Squish-style one) has packed its mail into a
BinkleyTerm-style outbound. Such a tracker leaves crash packets (.cut) and
crash flow files (.clo) for points in point directories (nnnnnnnn.pnt),
which a mailer such as binkd never sends to the boss node. Ravlo merges
them into the boss node's own crash packet and flow file, writing the link
password from its configuration into a packet it creates, and removes the
emptied point directories. Every boss file is synced before a point file is
deleted, and a failed step is undone, so no mail is lost or doubled.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Debian: cpack -G DEB gives ravlo_<version>_<arch>.deb. Its staging script
# needs CMake 3.21.
if(UNIX AND NOT APPLE AND CMAKE_VERSION VERSION_LESS 3.21)
  message(STATUS "CMake ${CMAKE_VERSION}: no Debian package, which needs CMake 3.21")
elseif(UNIX AND NOT APPLE)
  set(RAVLO_MAINTAINER "The Ravlo developers <ravlo@example.org>"
      CACHE STRING "Maintainer field of the Debian package")
  list(APPEND CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_NAME ravlo)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RAVLO_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Not crashmail: it leaves no crash mail for points, so behind it Ravlo
  # has nothing to do.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "binkd")

  # Debian's copyright file in its machine-readable form, from LICENSE:
  # continuation lines start with a blank, empty ones are " .".
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE ravlo_license)
  string(REGEX REPLACE "\n$" "" ravlo_license "${ravlo_license}")
  string(REPLACE "\n" "\n " ravlo_license "${ravlo_license}")
  string(REPLACE "\n \n" "\n .\n" ravlo_license "${ravlo_license}")
  file(WRITE ${PROJECT_BINARY_DIR}/debian/copyright "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ravlo

Files: *
Copyright: 2026 The Ravlo developers
License: Expat
 ${ravlo_license}
")
  # The package's changelog names the version it describes.
  file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog ravlo_changelog_head LIMIT_COUNT 1)
  if(NOT ravlo_changelog_head MATCHES "^ravlo \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog has no entry for version ${PROJECT_VERSION} at its top")
  endif()

  # The configuration and the logrotate file stay the sysop's: dpkg keeps
  # their edits across upgrades and asks before it replaces them.
  file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles "${RAVLO_CONFFILES}")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/conffiles)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  # Read by deb-staging.cmake, which cpack runs on its staging tree.
  set(CPACK_RAVLO_COPYRIGHT ${PROJECT_BINARY_DIR}/debian/copyright)
  set(CPACK_RAVLO_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/changelog)
  set(CPACK_RAVLO_LINTIAN_OVERRIDES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides)
  set(CPACK_RAVLO_DOCDIR ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_RAVLO_MANDIR ${CMAKE_INSTALL_MANDIR})
  set(CPACK_RAVLO_BINDIR ${CMAKE_INSTALL_BINDIR})
  set(CPACK_RAVLO_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb-staging.cmake)
endif()

include(CPack)

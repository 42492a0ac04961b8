# The zip for Windows users (cpack -G ZIP in a cross build): ravlo.exe, a
# README.txt for them and the licence, both in CR LF, and the sample node.
# Both are kept with LF lines, as every text here; their CR LF is put in
# when CMake configures the build.
install(TARGETS ravlo RUNTIME DESTINATION .)
file(READ ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt ravlo_windows_readme)
string(REPLACE "\r\n" "\n" ravlo_windows_readme "${ravlo_windows_readme}")
string(REPLACE "\n" "\r\n" ravlo_windows_readme "${ravlo_windows_readme}")
file(WRITE ${PROJECT_BINARY_DIR}/windows/README.txt "${ravlo_windows_readme}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt)
install(FILES ${PROJECT_BINARY_DIR}/windows/README.txt DESTINATION .)
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE ravlo_windows_license)
  string(REPLACE "\r\n" "\n" ravlo_windows_license "${ravlo_windows_license}")
  string(REPLACE "\n" "\r\n" ravlo_windows_license "${ravlo_windows_license}")
  file(WRITE ${PROJECT_BINARY_DIR}/windows/LICENSE "${ravlo_windows_license}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  install(FILES ${PROJECT_BINARY_DIR}/windows/LICENSE DESTINATION .)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/node/ DESTINATION sample-node)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ravlo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ravlo-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

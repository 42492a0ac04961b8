# The zip for Windows users (cpack -G ZIP in a cross build): ravlo.exe, a
# README.txt for them in CR LF, the licence when there is one, and the sample
# node. The README is kept with LF lines, as every text here; its CR LF is
# put in when CMake configures the build.
install(TARGETS ravlo RUNTIME DESTINATION .)
file(READ ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt ravlo_windows_readme)
string(REPLACE "\r\n" "\n" ravlo_windows_readme "${ravlo_windows_readme}")
string(REPLACE "\n" "\r\n" ravlo_windows_readme "${ravlo_windows_readme}")
file(WRITE ${PROJECT_BINARY_DIR}/windows/README.txt "${ravlo_windows_readme}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt)
install(FILES ${PROJECT_BINARY_DIR}/windows/README.txt DESTINATION .)
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/node/ DESTINATION sample-node)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ravlo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ravlo-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

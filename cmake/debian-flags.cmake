# -DRAVLO_DEBIAN_FLAGS=ON builds with the flags Debian's packages are built
# with, as dpkg-buildflags gives them with every hardening feature on:
# fortified functions, the stack protector, format checks, a read-only
# relocation table bound at load time (relro, bindnow) and PIE. They go to
# what is shipped, the program and its libraries; ravlo_debian_flags() gives
# them to a target.
option(RAVLO_DEBIAN_FLAGS "Build with dpkg-buildflags' flags, hardening=+all" OFF)
set(ravlo_debian_compile_flags)
set(ravlo_debian_link_flags)
function(ravlo_debian_flags)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE ${ravlo_debian_compile_flags})
    target_link_options(${target} PRIVATE ${ravlo_debian_link_flags})
  endforeach()
endfunction()
if(NOT RAVLO_DEBIAN_FLAGS)
  return()
endif()
find_program(RAVLO_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT RAVLO_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "RAVLO_DEBIAN_FLAGS=ON needs dpkg-buildflags (apt-get install dpkg-dev)")
endif()
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  # From the source directory, so that -ffile-prefix-map maps it to ".".
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${RAVLO_DPKG_BUILDFLAGS} --get ${kind}
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  if(kind STREQUAL "LDFLAGS")
    list(APPEND ravlo_debian_link_flags ${flags})
  else()
    list(APPEND ravlo_debian_compile_flags ${flags})
  endif()
endforeach()
message(STATUS "Debian's build flags with hardening=+all")

# Packages, written by cpack in a build folder: on Linux a Debian package of
# the library, its headers, pkg-config file and CMake package, kirotool with
# its manual page and bash completion, the udev rule and the copyright file;
# in the Windows cross build a zip of the DLL, its import library and .def,
# the headers, kirotool.exe and the LICENSE.

if(NOT WIN32)
  # The rule for cameras that no kernel driver holds (the libusb path).
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/60-kirosdk.rules DESTINATION lib/udev/rules.d)
  # The package's licence terms where Debian looks for them (machine-readable).
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kirosdk)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
endif()

# The manual page and the completion script are written by kirotool itself,
# from the command tree that also parses its command line and prints --help.
if(TARGET kirotool AND NOT CMAKE_CROSSCOMPILING)
  set(kiro_man ${PROJECT_BINARY_DIR}/kirotool.1)
  set(kiro_completion ${PROJECT_BINARY_DIR}/kirotool.bash)
  add_custom_command(OUTPUT ${kiro_man} ${kiro_man}.gz ${kiro_completion}
    COMMAND kirotool help --man > ${kiro_man}
    COMMAND gzip -9nc ${kiro_man} > ${kiro_man}.gz
    COMMAND kirotool completion bash > ${kiro_completion}
    DEPENDS kirotool
    COMMENT "Writing the kirotool manual page and bash completion")
  add_custom_target(kirotool_man_completion ALL DEPENDS ${kiro_man}.gz ${kiro_completion})
  install(FILES ${kiro_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${kiro_completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME kirotool)
endif()

set(CPACK_PACKAGE_NAME kirosdk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "KiroSDK")
set(CPACK_PACKAGE_CONTACT "KiroSDK maintainers <maintainers@users.noreply.c-seed-e7ec5423.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "library and tool for UVC cameras built on the camera-controller chips")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "KiroSDK finds and controls UVC cameras built on one maker's camera-controller chips:\n"
  "identification, address-space access, external ROM detection, erase and\n"
  "programming, firmware upgrade, OSD, H.264 and board peripherals, and the MFi\n"
  "accessory block. The package holds the shared library, its C headers, a\n"
  "pkg-config file and a CMake package, the kirotool command-line tool with its\n"
  "manual page and bash completion, and a udev rule that gives the user at the\n"
  "seat access to cameras reached without a kernel driver.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  # Dependencies from the linked libraries (libudev1, libusb-1.0-0, libc6,
  # libstdc++6 ...) where dpkg-shlibdeps (dpkg-dev) is at hand, the same
  # packages without versions otherwise; and a shlibs file so that others'
  # packages get theirs.
  find_program(KIRO_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(KIRO_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, libudev1, libusb-1.0-0, libsqlite3-0")
  endif()
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pkg-config, cmake")
endif()
include(CPack)

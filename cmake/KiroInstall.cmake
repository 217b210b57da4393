# cmake --install: the library, its two headers, kirotool, a pkg-config file
# and a CMake package (find_package(KiroSDK) -> KiroSDK::KiroSDK), in the
# GNUInstallDirs places. On Windows the DLL goes to bin/, its import library
# and the module-definition file to lib/.
include(CMakePackageConfigHelpers)

set(KIRO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KiroSDK)

install(TARGETS KiroSDK EXPORT KiroSDKTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/src/sdk/KiroSDK.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # The import library for Microsoft's linker (Visual Studio, lld-link), made
  # from the same .def that gives the DLL its exports.
  find_program(KIRO_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool x86_64-w64-mingw32-dlltool)
  if(NOT KIRO_DLLTOOL)
    message(FATAL_ERROR "llvm-dlltool (llvm-14) or MinGW's dlltool is needed for KiroSDK.lib")
  endif()
  set(kiro_def ${PROJECT_SOURCE_DIR}/src/sdk/KiroSDK.def)
  set(kiro_msvc_lib ${PROJECT_BINARY_DIR}/KiroSDK.lib)
  if(KIRO_DLLTOOL MATCHES "llvm-dlltool")
    set(kiro_dlltool_args -m i386:x86-64 -d ${kiro_def} -l ${kiro_msvc_lib} -D KiroSDK.dll)
  else()
    set(kiro_dlltool_args --input-def ${kiro_def} --output-lib ${kiro_msvc_lib} --dllname KiroSDK.dll)
  endif()
  add_custom_command(OUTPUT ${kiro_msvc_lib} COMMAND ${KIRO_DLLTOOL} ${kiro_dlltool_args} DEPENDS ${kiro_def}
    COMMENT "Writing KiroSDK.lib from KiroSDK.def")
  add_custom_target(kiro_msvc_import_lib ALL DEPENDS ${kiro_msvc_lib})
  install(FILES ${kiro_msvc_lib} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # What a Visual Studio or MinGW user reads first, and the C examples with a
  # project that builds them against the unpacked zip.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/list_cameras.c ${PROJECT_SOURCE_DIR}/examples/register_rw.c
    ${PROJECT_SOURCE_DIR}/examples/upgrade_firmware.c ${PROJECT_SOURCE_DIR}/examples/watch_devices.c
    DESTINATION examples)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/examples-CMakeLists.txt DESTINATION examples
    RENAME CMakeLists.txt)
endif()
if(TARGET kirotool)
  install(TARGETS kirotool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT KiroSDKTargets NAMESPACE KiroSDK:: DESTINATION ${KIRO_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KiroSDKConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KiroSDKConfig.cmake INSTALL_DESTINATION ${KIRO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KiroSDKConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KiroSDKConfig.cmake ${PROJECT_BINARY_DIR}/KiroSDKConfigVersion.cmake
  DESTINATION ${KIRO_CMAKE_DIR})

# The pkg-config file finds its prefix from where it lies, so that an install
# with --prefix (or a copied tree) stays usable.
set(KIRO_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KIRO_PC_TO_PREFIX /p/${KIRO_PC_DIR} /p)
string(REGEX REPLACE "/$" "" KIRO_PC_TO_PREFIX "${KIRO_PC_TO_PREFIX}")
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR} OR IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
  message(FATAL_ERROR "kirosdk.pc needs CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kirosdk.pc.in ${PROJECT_BINARY_DIR}/kirosdk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kirosdk.pc DESTINATION ${KIRO_PC_DIR})

# The Python package (pure ctypes) beside the library: where Debian's python3
# looks for a /usr install; it finds the library of its own tree from there.
if(WIN32)
  set(KIRO_PYTHON_DIR lib/python CACHE STRING "Install folder of the Python package, relative to the prefix")
else()
  set(KIRO_PYTHON_DIR ${CMAKE_INSTALL_LIBDIR}/python3/dist-packages CACHE STRING
    "Install folder of the Python package, relative to the prefix")
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/kirosdk DESTINATION ${KIRO_PYTHON_DIR}
  FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)

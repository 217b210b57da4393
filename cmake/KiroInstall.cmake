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

# What `cmake --install` puts in place, the CMake package (find_package(vexa)
# gives vexa::vexa), the pkg-config file vexa.pc and the Debian package (cpack -G DEB).
include(CMakePackageConfigHelpers)

# The shared libraries libvexa.so needs at run time, and the tools. Folders that
# install their own targets (vexalegacy, vexasystem, clserqrx, the tools with a
# CMakeLists.txt of their own) are not repeated here.
foreach(lib vexa_platform tarvo tarvod tarvosetup zephra zephraif zephrasetup vexa_genicam vexa_component
            vexa_featureexplorer)
  if(TARGET ${lib})
    get_target_property(_type ${lib} TYPE)
    if(_type STREQUAL "SHARED_LIBRARY")
      install(TARGETS ${lib} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    endif()
  endif()
endforeach()
if(TARGET vexa-sim)
  install(TARGETS vexa-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(TARGETS vexa EXPORT vexaTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The public C interface only; the library's own headers stay in the source tree.
install(FILES vexa/include/vexa/gentl.h vexa/include/vexa/vexa_ext.h vexa/include/vexa/errors.h
              vexa/include/vexa/legacy.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vexa)
# The transport layer reads its own description file from beside the library.
install(FILES vexa/data/TLCGigE_Kesmo_v1.xml DESTINATION ${CMAKE_INSTALL_LIBDIR})

set(_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/vexa)
install(EXPORT vexaTargets NAMESPACE vexa:: DESTINATION ${_cmakedir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vexaConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/package/vexaConfig.cmake INSTALL_DESTINATION ${_cmakedir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/vexaConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/vexaConfig.cmake ${CMAKE_BINARY_DIR}/package/vexaConfigVersion.cmake
        DESTINATION ${_cmakedir})

# vexa.pc finds its prefix from where it lies, so the tree can be moved (and the
# Debian package installs it under /usr).
set(_pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH VEXA_PC_TO_PREFIX /${_pcdir} /)
string(REGEX REPLACE "/$" "" VEXA_PC_TO_PREFIX "${VEXA_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vexa.pc.in ${CMAKE_BINARY_DIR}/package/vexa.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/vexa.pc DESTINATION ${_pcdir})

set(CPACK_PACKAGE_NAME vexa)
set(CPACK_PACKAGE_VENDOR "vexa developers")
set(CPACK_PACKAGE_CONTACT "vexa developers <vexa@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "GigE Vision camera acquisition: transport layer, tools and simulator")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# The run-time dependencies come from the binaries themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)

# Installing the library and the programs, and packaging them with CPack.
#
# Components: runtime (the shared library, or the DLL), development (headers,
# the linker's file, the CMake package and the pkg-config file), server (the
# development server, Linux only) and client (zrz). On Linux each is a Debian
# package of its own; the Windows cross-build makes one zip of them all.
#
# Packages install under CMAKE_INSTALL_PREFIX: configure with
# -DCMAKE_INSTALL_PREFIX=/usr for Debian packages (scripts/package does).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZR_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/zurireziz")
set(ZR_ABI_VERSION "${PROJECT_VERSION_MAJOR}")

# --- The library ------------------------------------------------------------------
if(NOT WIN32)
  # libzurireziz.so.6.6.6, with the SONAME libzurireziz.so.6 that programs
  # record, and libzurireziz.so for the linker.
  set_target_properties(zurireziz PROPERTIES
    VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}"
    SOVERSION "${ZR_ABI_VERSION}")
endif()

# On Windows the import library installed is the one the POST_BUILD step
# remade from the module definition, in the place of the linker's own.
install(TARGETS zurireziz EXPORT zurireziz-targets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

install(FILES "${PROJECT_SOURCE_DIR}/include/zurireziz.h" "${PROJECT_SOURCE_DIR}/include/zurireziz.hpp" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT development)
if(WIN32)
  install(FILES "${ZR_GENERATED_DIR}/zurireziz.def" DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development)
  if(ZR_LLVM_DLLTOOL)
    # The MSVC import library, for MSVC's linker and lld-link.
    install(FILES "${ZR_OUTPUT_DIR}/zurireziz.lib" DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development)
  endif()
endif()

# find_package(zurireziz) gives the imported target zurireziz::zurireziz. The
# version file takes any 6.x and refuses a build of the other pointer size
# (the 32-bit Windows package from a 64-bit build and the 64-bit one from a
# 32-bit build).
install(EXPORT zurireziz-targets NAMESPACE zurireziz:: DESTINATION "${ZR_CMAKE_PACKAGE_DIR}" COMPONENT development)
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/zurireziz-config.cmake.in"
  "${CMAKE_BINARY_DIR}/zurireziz-config.cmake" INSTALL_DESTINATION "${ZR_CMAKE_PACKAGE_DIR}")
write_basic_package_version_file("${CMAKE_BINARY_DIR}/zurireziz-config-version.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/zurireziz-config.cmake" "${CMAKE_BINARY_DIR}/zurireziz-config-version.cmake"
  DESTINATION "${ZR_CMAKE_PACKAGE_DIR}" COMPONENT development)

# pkg-config finds the prefix from where the file lies (${pcfiledir}), so
# that `cmake --install BUILD --prefix DIR` gives a file naming DIR: a Unix
# layout only. Folders given as absolute paths stay as they are.
if(NOT WIN32)
  set(ZR_PC_PREFIX "\${pcfiledir}")
  if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    file(RELATIVE_PATH zr_pc_up "/zr/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/zr")
    string(REGEX REPLACE "/$" "" zr_pc_up "${zr_pc_up}")
    set(ZR_PC_PREFIX "\${pcfiledir}/${zr_pc_up}")
  endif()
  foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(ZR_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(ZR_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  configure_file("${CMAKE_CURRENT_LIST_DIR}/zurireziz.pc.in" "${CMAKE_BINARY_DIR}/zurireziz.pc" @ONLY)
  install(FILES "${CMAKE_BINARY_DIR}/zurireziz.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
    COMPONENT development)
endif()

# --- The programs and the documents -------------------------------------------------
# Outside the system's library folders, zrz finds the library beside its own
# folder, wherever the prefix is moved.
set(ZR_INSTALL_RPATH "")
set(zr_system_libdirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
if(NOT WIN32 AND NOT "${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST zr_system_libdirs)
  file(RELATIVE_PATH zr_bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(ZR_INSTALL_RPATH "$ORIGIN/${zr_bin_to_lib}")
endif()

if(TARGET zrz)
  set_target_properties(zrz PROPERTIES INSTALL_RPATH "${ZR_INSTALL_RPATH}")
  install(TARGETS zrz RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT client)
  # Its manual page and, on Linux, its bash completion.
  if(NOT WIN32)
    # Compressed, as manual pages are kept; made again when the page changes.
    set(zr_manual "${PROJECT_SOURCE_DIR}/tools/zrz/zrz.1")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${zr_manual}")
    file(ARCHIVE_CREATE OUTPUT "${CMAKE_BINARY_DIR}/zrz.1.gz" PATHS "${zr_manual}" FORMAT raw COMPRESSION GZip)
    install(FILES "${CMAKE_BINARY_DIR}/zrz.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT client)
    install(FILES "${PROJECT_SOURCE_DIR}/tools/zrz/zrz.bash-completion" RENAME zrz
            DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions" COMPONENT client)
  endif()
  # The Wireshark dissector with zrz: on Debian where Wireshark finds Lua
  # plugins for all users, in the Windows zip for copying into Wireshark's
  # plugins folder (docs/install.md).
  if(WIN32)
    install(FILES "${ZR_DISSECTOR}" DESTINATION share/wireshark COMPONENT client)
  else()
    install(FILES "${ZR_DISSECTOR}" DESTINATION "${CMAKE_INSTALL_LIBDIR}/wireshark/plugins" COMPONENT client)
  endif()
endif()
if(TARGET zurireziz-server)
  install(TARGETS zurireziz-server RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT server)
endif()

# The server's contract goes with the server, zrz's reference with zrz; the
# rest with the development files.
file(GLOB ZR_DOCUMENTS CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/*.md")
foreach(document IN LISTS ZR_DOCUMENTS)
  get_filename_component(zr_document_name "${document}" NAME)
  if(zr_document_name STREQUAL "server.md")
    if(TARGET zurireziz-server)
      install(FILES "${document}" DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT server)
    endif()
  elseif(zr_document_name STREQUAL "zrz.md")
    if(TARGET zrz)
      install(FILES "${document}" DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT client)
    endif()
  else()
    install(FILES "${document}" DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT development)
  endif()
endforeach()

# Each Debian package carries the licence as its copyright file and the
# packages' changelog, compressed, in a documents folder of its own name.
if(NOT WIN32)
  set(zr_changelog "${CMAKE_BINARY_DIR}/changelog.Debian.gz")
  file(ARCHIVE_CREATE OUTPUT "${zr_changelog}" PATHS "${CMAKE_CURRENT_LIST_DIR}/debian/changelog"
       FORMAT raw COMPRESSION GZip)
  set(zr_package_docs runtime "libzurireziz${ZR_ABI_VERSION}" development libzurireziz-dev)
  if(TARGET zurireziz-server)
    list(APPEND zr_package_docs server zurireziz-server)
  endif()
  if(TARGET zrz)
    list(APPEND zr_package_docs client zrz)
  endif()
  while(zr_package_docs)
    list(POP_FRONT zr_package_docs zr_component zr_package)
    install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${zr_package}"
            RENAME copyright COMPONENT ${zr_component})
    install(FILES "${zr_changelog}" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${zr_package}"
            COMPONENT ${zr_component})
  endwhile()
else()
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION . RENAME LICENSE.txt COMPONENT runtime)
endif()

# --- Packages -----------------------------------------------------------------------
set(CPACK_PACKAGE_NAME zurireziz)
set(CPACK_PACKAGE_VENDOR "zurireziz")
set(ZR_PACKAGE_MAINTAINER "zurireziz maintainers <maintainers@zurireziz.invalid>"
  CACHE STRING "The packages' maintainer, name <address>")
set(CPACK_PACKAGE_CONTACT "${ZR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_COMPONENTS_ALL runtime development client)
else()
  set(CPACK_GENERATOR DEB)
  # The packages put their files where the build was configured for, the
  # place the pkg-config file names.
  set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime development)
  if(TARGET zurireziz-server)
    list(APPEND CPACK_COMPONENTS_ALL server)
  endif()
  if(TARGET zrz)
    list(APPEND CPACK_COMPONENTS_ALL client)
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  # The system libraries each binary needs, from dpkg-shlibdeps; the
  # library of this build is found in its output folder and depended on by
  # component (zrz on libzurireziz6).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${ZR_OUTPUT_DIR}")
  # The library's package carries a shlibs file, so that packages built on
  # it get their dependency on it from dpkg-shlibdeps by themselves.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "libzurireziz${ZR_ABI_VERSION}")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  # The loader's cache is brought up to date once, after all packages of a
  # transaction are unpacked.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_LIST_DIR}/debian/triggers")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzurireziz-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_SERVER_PACKAGE_NAME zurireziz-server)
  set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION database)
  set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME zrz)
  set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION database)
endif()

include(CPack)

# Each component's description: its package's summary line, then the
# package's longer text (no semicolons: they would split the text).

cpack_add_component(runtime DISPLAY_NAME "Library"
  DESCRIPTION "zurireziz client library: shared library
Application programs call the library's C functions to work with a remote
zurireziz database server. Every call is one request/reply exchange with the
server over TCP.")
cpack_add_component(development DISPLAY_NAME "Development files" DEPENDS runtime
  DESCRIPTION "zurireziz client library: development files
The C header, the CMake package (find_package(zurireziz), target
zurireziz::zurireziz) and the pkg-config file for building programs on the
zurireziz client library.")
cpack_add_component(server DISPLAY_NAME "Development server"
  DESCRIPTION "zurireziz development server
A server that speaks the whole zurireziz protocol and keeps its data in
SQLite, so that programs using the client library can be run and tested
without the production server.")
cpack_add_component(client DISPLAY_NAME "Command-line client" DEPENDS runtime
  DESCRIPTION "zurireziz command-line client
zrz checks a zurireziz server from the command line: version, login, records,
blobs, SQL, the list of clients and more, with JSON output for scripts.")

# The program icon, drawn by a script at build time, and the installation of the program directory.

find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(
  OUTPUT ${ZORVIK_PROGRAM_DIR}/zorvik.png
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/make_icon.py ${ZORVIK_PROGRAM_DIR}/zorvik.png
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make_icon.py
  VERBATIM)
add_custom_target(zorvik_icon ALL DEPENDS ${ZORVIK_PROGRAM_DIR}/zorvik.png)

# The client rewrites its own program directory when it updates itself, so by default it is
# installed for the user who runs it, under ~/.local.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT AND DEFINED ENV{HOME})
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local" CACHE PATH "Installation prefix" FORCE)
endif()
set(ZORVIK_INSTALL_DIR "lib/zorvik" CACHE STRING "Program directory, relative to the installation prefix")

# Files of the program directory come from several parts of the build; each is installed when built.
install(PROGRAMS
  ${ZORVIK_PROGRAM_DIR}/Zorvik.exe
  ${ZORVIK_PROGRAM_DIR}/Zorvikpatch.exe
  ${ZORVIK_PROGRAM_DIR}/zorvik-admin
  DESTINATION ${ZORVIK_INSTALL_DIR} OPTIONAL)
install(FILES
  ${ZORVIK_PROGRAM_DIR}/connecting.html
  ${ZORVIK_PROGRAM_DIR}/zorvik.png
  DESTINATION ${ZORVIK_INSTALL_DIR} OPTIONAL)
# The client writes its error log only into an existing log directory.
install(DIRECTORY DESTINATION ${ZORVIK_INSTALL_DIR}/log)
configure_file(install_program.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/install_program.cmake @ONLY)
install(SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/install_program.cmake)

# The Debian package, for many desktops: the programs under /usr/lib/zorvik, the launcher
# /usr/bin/zorvik that gives each user a copy of their own, the settings template that postinst
# makes the machine's /etc/zorvik/Setting.db, the menu entry and the icon in the hicolor theme. Its
# rules belong to the component "deb", which a plain `cmake --install` leaves out.
set(ZORVIK_PACKAGE_MAINTAINER "Qelvo <support@qelvo.example>")
set(_deb COMPONENT deb EXCLUDE_FROM_ALL)
install(TARGETS Zorvik zorvikpatch zorvik-admin RUNTIME DESTINATION lib/zorvik ${_deb})
install(FILES ${ZORVIK_PROGRAM_DIR}/connecting.html ${ZORVIK_PROGRAM_DIR}/zorvik.png DESTINATION lib/zorvik ${_deb})
install(FILES ${ZORVIK_PROGRAM_DIR}/Setting.db DESTINATION share/zorvik ${_deb})
install(TARGETS zorvik-launcher RUNTIME DESTINATION bin ${_deb})
install(FILES ${ZORVIK_PROGRAM_DIR}/zorvik.png DESTINATION share/icons/hicolor/128x128/apps ${_deb})

# The menu entry starts the launcher, which chooses the program directory itself.
set(MENU_EXEC "/usr/bin/zorvik")
set(MENU_ICON "zorvik")
set(MENU_WINDOW_CLASS "Zorvik")
file(READ zorvik.desktop.in _menu_template)
string(REGEX REPLACE "Path=[^\n]*\n" "" _menu_template "${_menu_template}")
string(CONFIGURE "${_menu_template}" _menu_entry @ONLY)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/deb/zorvik.desktop "${_menu_entry}")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/deb/zorvik.desktop DESTINATION share/applications ${_deb})

string(TIMESTAMP ZORVIK_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
# Debian keeps a package's changelog and manual pages compressed, without names or times inside.
configure_file(deb/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/deb/changelog @ONLY)
string(TIMESTAMP ZORVIK_PACKAGE_DAY "%Y-%m-%d" UTC)  # the manual page's date
configure_file(deb/zorvik.1 ${CMAKE_CURRENT_BINARY_DIR}/deb/zorvik.1 @ONLY)
foreach(_file changelog zorvik.1)
  execute_process(COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/deb/${_file} RESULT_VARIABLE _gzip_result)
  if(NOT _gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${_file} for the package")
  endif()
endforeach()
install(FILES deb/copyright ${CMAKE_CURRENT_BINARY_DIR}/deb/changelog.gz DESTINATION share/doc/zorvik ${_deb})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/deb/zorvik.1.gz DESTINATION share/man/man1 ${_deb})

# `cpack` makes the archive of the per-user installation (TGZ) unless told otherwise; `cpack -G DEB`
# makes the package. What differs between the two is set per generator in cpack_options.cmake.
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME Zorvik)
set(CPACK_PACKAGE_VENDOR Qelvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZORVIK_PACKAGE_MAINTAINER}")
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/[.]git/" "/build[^/]*/")  # no backslash: cpack reads the value once more
set(ZORVIK_DEB_CONTROL_DIR ${CMAKE_CURRENT_SOURCE_DIR}/deb)
configure_file(cpack_options.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/cpack_options.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/cpack_options.cmake)
include(CPack)

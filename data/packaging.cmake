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

# The archive holds the installed tree under the prefix it was configured for: unpack it in /.
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME Zorvik)
set(CPACK_PACKAGE_VENDOR Qelvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")
include(CPack)

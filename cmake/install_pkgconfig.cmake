# SPDX-License-Identifier: MIT
# Install step: writes http_auth.pc for the prefix being installed to (that
# of "cmake --install --prefix" when one is given) and installs it, so its
# flags are plain paths such as -I/usr/include. Set before it runs
# (install(CODE) in CMakeLists.txt): HTTP_AUTH_PC_TEMPLATE,
# HTTP_AUTH_PC_OUTPUT, HTTP_AUTH_PC_VERSION, and HTTP_AUTH_PC_LIBDIR and
# HTTP_AUTH_PC_INCLUDEDIR as GNUInstallDirs gives them (relative to the
# prefix, or absolute).

# A directory below the prefix is written relative to ${prefix}, so
# "pkg-config --define-prefix" and "--define-variable=prefix=..." work.
function(http_auth_pc_dir out base dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${${base}}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

string(REGEX REPLACE "(.)/+$" "\\1" HTTP_AUTH_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
http_auth_pc_dir(HTTP_AUTH_PC_LIBDIR_TEXT exec_prefix "${HTTP_AUTH_PC_LIBDIR}")
http_auth_pc_dir(HTTP_AUTH_PC_INCLUDEDIR_TEXT prefix "${HTTP_AUTH_PC_INCLUDEDIR}")
configure_file("${HTTP_AUTH_PC_TEMPLATE}" "${HTTP_AUTH_PC_OUTPUT}" @ONLY)

if(IS_ABSOLUTE "${HTTP_AUTH_PC_LIBDIR}")
  set(_pc_destination "${HTTP_AUTH_PC_LIBDIR}/pkgconfig")
else()
  set(_pc_destination "${CMAKE_INSTALL_PREFIX}/${HTTP_AUTH_PC_LIBDIR}/pkgconfig")
endif()
# file(INSTALL) adds DESTDIR and records the file in install_manifest.txt.
file(INSTALL DESTINATION "${_pc_destination}" TYPE FILE FILES "${HTTP_AUTH_PC_OUTPUT}")

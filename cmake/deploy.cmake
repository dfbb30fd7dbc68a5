# SPDX-License-Identifier: MIT
# Manual pages and Debian packages. Included once from the top-level
# CMakeLists.txt, after the library, the tools and the tests are defined.

# ---- Manual pages ------------------------------------------------------------
# Written once in scdoc (man/NAME.SECTION.scd) and rendered at build time.
# A page documents the names of its NAME line ("a, b, c - what"); every
# name after the first gets a one-line .so page that points to it, so a new
# call is one new .scd file or one more name in its family's NAME line.
set(HTTP_AUTH_MANPAGES AUTO CACHE STRING
    "Render and install the manual pages with scdoc: AUTO (when scdoc is found), ON, OFF")
set_property(CACHE HTTP_AUTH_MANPAGES PROPERTY STRINGS AUTO ON OFF)
find_program(HTTP_AUTH_SCDOC scdoc)
set(HTTP_AUTH_MAN_DIR ${CMAKE_CURRENT_BINARY_DIR}/man)
# Texts written with the default paths get this build's paths when they
# are rendered or installed (cmake/substitute_paths.cmake).
set(_substitute ${CMAKE_CURRENT_SOURCE_DIR}/cmake/substitute_paths.cmake)
set(HTTP_AUTH_PATH_ARGS -DCONFIG_FILE=${HTTP_AUTH_CONFIG_FILE} -DDIGEST_FILE=${HTTP_AUTH_DIGEST_FILE}
    -DDIGEST_DIR=${HTTP_AUTH_DIGEST_DIR} -DNONCE_DIR=${HTTP_AUTH_NONCE_DIR})

set(_man_enabled OFF)
if(HTTP_AUTH_MANPAGES STREQUAL "ON" AND NOT HTTP_AUTH_SCDOC)
  message(FATAL_ERROR "HTTP_AUTH_MANPAGES=ON needs scdoc (Debian: scdoc)")
elseif(HTTP_AUTH_MANPAGES STREQUAL "OFF")
  message(STATUS "Manual pages: off")
elseif(NOT HTTP_AUTH_SCDOC)
  message(STATUS "Manual pages: scdoc not found (Debian: scdoc); the pages are not built")
else()
  set(_man_enabled ON)
endif()

if(_man_enabled)
  file(GLOB _man_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/*.scd)
  set(_man_outputs)
  foreach(source IN LISTS _man_sources)
    get_filename_component(_file ${source} NAME)
    string(REGEX MATCH "^(.+)\\.([1-9])\\.scd$" _match ${_file})
    if(NOT _match)
      message(FATAL_ERROR "man/${_file}: name it NAME.SECTION.scd")
    endif()
    set(_page ${CMAKE_MATCH_1})
    set(_section ${CMAKE_MATCH_2})
    set(_out ${HTTP_AUTH_MAN_DIR}/man${_section}/${_page}.${_section})
    # The pages are written with the default paths and show those of this
    # build. SOURCE_DATE_EPOCH (set by dpkg-buildpackage) fixes the date
    # that scdoc prints; without it scdoc takes today.
    add_custom_command(OUTPUT ${_out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${HTTP_AUTH_MAN_DIR}/man${_section}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${source} -DOUTPUT=${_out} -DSCDOC=${HTTP_AUTH_SCDOC}
              ${HTTP_AUTH_PATH_ARGS} -P ${_substitute}
      DEPENDS ${source} ${_substitute} ${CMAKE_CURRENT_BINARY_DIR}/CMakeCache.txt
      COMMENT "Rendering ${_page}(${_section})"
      VERBATIM)
    list(APPEND _man_outputs ${_out})
    install(FILES ${_out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section})

    # The other names of the NAME line become .so pages.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    file(STRINGS ${source} _lines)
    set(_in_name OFF)
    foreach(_line IN LISTS _lines)
      if(_line STREQUAL "# NAME")
        set(_in_name ON)
      elseif(_in_name AND _line MATCHES "^([^ ,]+(, [^ ,]+)*) - ")
        string(REPLACE "," ";" _names "${CMAKE_MATCH_1}")
        foreach(_name IN LISTS _names)
          string(STRIP "${_name}" _name)
          if(NOT _name STREQUAL _page)
            set(_alias ${HTTP_AUTH_MAN_DIR}/man${_section}/${_name}.${_section})
            file(WRITE ${_alias} ".so man${_section}/${_page}.${_section}\n")
            install(FILES ${_alias} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section})
          endif()
        endforeach()
        break()
      endif()
    endforeach()
  endforeach()
  add_custom_target(http_auth_manpages ALL DEPENDS ${_man_outputs})
endif()

# ---- What an integrator starts from -----------------------------------------
# The README and an example configuration in the documentation directory,
# with this build's paths; the example programs' sources beside them; a
# tmpfiles.d entry that makes the nonce directory at boot.
set(_doc_out ${CMAKE_CURRENT_BINARY_DIR}/doc)
set(_doc_outputs)
foreach(_doc README.md examples/http_auth.conf)
  add_custom_command(OUTPUT ${_doc_out}/${_doc}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/${_doc}
            -DOUTPUT=${_doc_out}/${_doc} ${HTTP_AUTH_PATH_ARGS} -P ${_substitute}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${_doc} ${_substitute}
            ${CMAKE_CURRENT_BINARY_DIR}/CMakeCache.txt
    COMMENT "Writing ${_doc} with this build's paths"
    VERBATIM)
  list(APPEND _doc_outputs ${_doc_out}/${_doc})
endforeach()
add_custom_target(http_auth_docs ALL DEPENDS ${_doc_outputs})
install(FILES ${_doc_out}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${_doc_out}/examples/http_auth.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  FILES_MATCHING PATTERN "*.c" PATTERN "*.cpp" PATTERN "*.h" PATTERN "*.conf.in"
  PATTERN "http_auth.conf" EXCLUDE)

# systemd-tmpfiles reads /usr/lib/tmpfiles.d (and /usr/local/lib/...), not
# the multiarch library directory; it names /run rather than /var/run.
string(REGEX REPLACE "^/var/run/" "/run/" HTTP_AUTH_RUNTIME_NONCE_DIR "${HTTP_AUTH_NONCE_DIR}")
configure_file(cmake/http_auth.tmpfiles.in ${CMAKE_CURRENT_BINARY_DIR}/tmpfiles/http-auth.conf @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tmpfiles/http-auth.conf DESTINATION lib/tmpfiles.d)

if(NOT HTTP_AUTH_BUILD_TESTS)
  return()
endif()

# ---- Tests -----------------------------------------------------------------------
set(_scripts ${CMAKE_CURRENT_SOURCE_DIR}/tests/scripts)
set(_skip 77)

# Every page renders without a warning, and every public call of the map
# has a page.
add_test(NAME manual_pages
  COMMAND ${_scripts}/check_manpages.sh ${HTTP_AUTH_MAN_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/src/http_auth.map
          $<IF:$<BOOL:${_man_enabled}>,rendered,not-rendered>)
set_tests_properties(manual_pages PROPERTIES LABELS "manpages" SKIP_RETURN_CODE ${_skip} TIMEOUT 120)

# Configuring refuses a path setting that is not a plain absolute path,
# and, with the tests on, one outside what the sandbox makes private.
add_test(NAME build_settings_refuse_a_bad_path
  COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_SOURCE_DIR}
          -B ${CMAKE_CURRENT_BINARY_DIR}/refused_settings/quote -DHTTP_AUTH_BUILD_TESTS=OFF
          -DHTTP_AUTH_BUILD_EXAMPLES=OFF -DHTTP_AUTH_BUILD_TOOLS=OFF -DHTTP_AUTH_MANPAGES=OFF
          "-DHTTP_AUTH_DIGEST_FILE=/etc/httpd/a\"b")
add_test(NAME build_settings_refuse_a_path_outside_the_sandbox
  COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_SOURCE_DIR}
          -B ${CMAKE_CURRENT_BINARY_DIR}/refused_settings/outside -DHTTP_AUTH_BUILD_TESTS=ON
          -DHTTP_AUTH_BUILD_EXAMPLES=OFF -DHTTP_AUTH_BUILD_TOOLS=OFF -DHTTP_AUTH_MANPAGES=OFF
          -DHTTP_AUTH_NONCE_DIR=/var/lib/http_auth)
set_tests_properties(build_settings_refuse_a_bad_path PROPERTIES LABELS "paths"
  PASS_REGULAR_EXPRESSION "HTTP_AUTH_DIGEST_FILE must be an absolute path of the characters")
set_tests_properties(build_settings_refuse_a_path_outside_the_sandbox PROPERTIES LABELS "paths"
  PASS_REGULAR_EXPRESSION "HTTP_AUTH_NONCE_DIR \\(/var/lib/http_auth\\) is outside /etc, /run")

# The Debian symbols file lists exactly the exports of the version script.
add_test(NAME debian_symbols_file
  COMMAND ${_scripts}/check_debian_symbols.sh ${CMAKE_CURRENT_SOURCE_DIR}/src/http_auth.map
          ${CMAKE_CURRENT_SOURCE_DIR}/debian/libhttp-auth1.symbols ${PROJECT_VERSION})
set_tests_properties(debian_symbols_file PROPERTIES LABELS "packaging")

# The packages, built from a copy of the tree, unpacked and used. Once, in
# the plain build (the packages do not depend on the build's settings).
if(NOT HTTP_AUTH_SANITIZE)
  add_test(NAME debian_packages
    COMMAND ${_scripts}/check_debian_packages.sh ${CMAKE_CURRENT_SOURCE_DIR}
            ${CMAKE_CURRENT_BINARY_DIR}/debian_packages)
  set_tests_properties(debian_packages PROPERTIES
    LABELS "packaging" SKIP_RETURN_CODE ${_skip} TIMEOUT 1800 PROCESSORS 2)
endif()

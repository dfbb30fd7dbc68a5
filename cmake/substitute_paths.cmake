# SPDX-License-Identifier: MIT
# Writes a copy of a text (a manual page source, the README, the example
# configuration) that names the library's paths of this build instead of
# the default ones the sources are written with, and optionally renders it
# with scdoc:
#   cmake -DINPUT=... -DOUTPUT=... [-DSCDOC=...] -DCONFIG_FILE=...
#         -DDIGEST_FILE=... -DDIGEST_DIR=... -DNONCE_DIR=... -P substitute_paths.cmake
# Each default is first replaced by a mark, so a configured path that
# contains a default (or another configured path) is not replaced twice.
foreach(var INPUT OUTPUT CONFIG_FILE DIGEST_FILE DIGEST_DIR NONCE_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "substitute_paths.cmake: ${var} is not set")
  endif()
endforeach()

# tmpfiles.d and systemd name /run, to which /var/run links.
string(REGEX REPLACE "^/var/run/" "/run/" RUNTIME_NONCE_DIR "${NONCE_DIR}")

file(READ "${INPUT}" text)
# Longest first: the digest file's path holds its directory's.
set(defaults "/etc/httpd/digest_auth_passwd" "/etc/conf.d/http_auth" "/var/run/httpd"
             "/run/httpd" "/etc/httpd")
set(values "${DIGEST_FILE}" "${CONFIG_FILE}" "${NONCE_DIR}" "${RUNTIME_NONCE_DIR}" "${DIGEST_DIR}")
set(index 0)
foreach(default IN LISTS defaults)
  string(REPLACE "${default}" "@@http_auth_path_${index}@@" text "${text}")
  # scdoc pages write an underscore inside _underlined_ text as "\_".
  string(REPLACE "_" "\\_" escaped "${default}")
  string(REPLACE "${escaped}" "@@http_auth_path_${index}@@" text "${text}")
  math(EXPR index "${index} + 1")
endforeach()
set(index 0)
foreach(value IN LISTS values)
  if(DEFINED SCDOC)
    # A literal underscore anywhere in a page, underlined or not.
    string(REPLACE "_" "\\_" value "${value}")
  endif()
  string(REPLACE "@@http_auth_path_${index}@@" "${value}" text "${text}")
  math(EXPR index "${index} + 1")
endforeach()

if(NOT DEFINED SCDOC)
  file(WRITE "${OUTPUT}" "${text}")
  return()
endif()
file(WRITE "${OUTPUT}.scd" "${text}")
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${OUTPUT}.scd" OUTPUT_FILE "${OUTPUT}"
                RESULT_VARIABLE status)
file(REMOVE "${OUTPUT}.scd")
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "scdoc failed on ${INPUT}")
endif()

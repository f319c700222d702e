# Makes a Setting.db from setting.ini with the admin tool, for the service host of a build:
#   cmake -DADMIN=<zorvik-admin> -DSOURCE=<setting.ini> -DSERVICE_HOST=<host[:port] or http(s)://host[:port]>
#         -DOUTPUT=<Setting.db> -P make_setting_db.cmake
# The server address keeps the scheme the service host names; a bare host[:port] is served over http.
foreach(_required ADMIN SOURCE SERVICE_HOST OUTPUT)
  if(NOT DEFINED ${_required} OR "${${_required}}" STREQUAL "")
    message(FATAL_ERROR "make_setting_db.cmake needs -D${_required}=...")
  endif()
endforeach()

if(SERVICE_HOST MATCHES "^https?://")
  set(ZORVIK_SERVICE_URL "${SERVICE_HOST}")
else()
  set(ZORVIK_SERVICE_URL "http://${SERVICE_HOST}")
endif()

file(STRINGS "${SOURCE}" _server_url REGEX "^ServerUrl=")
file(STRINGS "${SOURCE}" _password REGEX "^Password=")
string(REGEX REPLACE "^ServerUrl=" "" _server_url "${_server_url}")
string(REGEX REPLACE "^Password=" "" _password "${_password}")
string(CONFIGURE "${_server_url}" _server_url @ONLY)

# Handed to the tool as a file, so the password stays off command lines and build logs.
set(_password_file "${OUTPUT}.password")
file(WRITE "${_password_file}" "${_password}\n")
file(REMOVE "${OUTPUT}")
execute_process(
  COMMAND "${ADMIN}" --db "${OUTPUT}" create --server-url "${_server_url}" --password-file "${_password_file}"
  RESULT_VARIABLE _result)
file(REMOVE "${_password_file}")
if(NOT _result EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "zorvik-admin could not make ${OUTPUT}")
endif()

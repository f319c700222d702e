# Configures the project in scratch build trees: a build for a service host that is not on loopback
# is refused without an update key, and goes ahead when the demo key is asked for explicitly; an
# HTTPS service host is taken with a port and refused with a path. The Setting.db that such a
# build ships is made and read: its server address is the service host with its scheme once.
#   cmake -DSOURCE_DIR=<project> -DSCRATCH_DIR=<dir> -DSQLCIPHER=<sqlcipher shell> -P configure_key_test.cmake
file(REMOVE_RECURSE "${SCRATCH_DIR}")

function(configure name)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${SCRATCH_DIR}/${name}" -DZORVIK_BUILD_TESTS=OFF ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(result "${result}" PARENT_SCOPE)
  # CMake wraps long message lines: compare with the white space folded.
  string(REGEX REPLACE "[ \t\r\n]+" " " output "${output}")
  set(output "${output}" PARENT_SCOPE)
endfunction()

set(refusal "ZORVIK_SERVICE_HOST updates.qelvo.example:8080 is not on loopback and ZORVIK_UPDATE_PUBLIC_KEY is empty")

configure(refused -DZORVIK_SERVICE_HOST=updates.qelvo.example:8080 -DZORVIK_UPDATE_PUBLIC_KEY=)
if(result EQUAL 0)
  message(FATAL_ERROR "a remote service host without an update key was configured:\n${output}")
endif()
foreach(expected "${refusal}" "minisign -G -p zorvik-update.pub -s zorvik-update.key"
        "-DZORVIK_UPDATE_PUBLIC_KEY=" "-DZORVIK_USE_DEMO_UPDATE_KEY=ON")
  string(FIND "${output}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the refusal does not say \"${expected}\":\n${output}")
  endif()
endforeach()
if(EXISTS "${SCRATCH_DIR}/refused/demo-keys")
  message(FATAL_ERROR "a demo key was made for a refused build")
endif()

configure(demo -DZORVIK_SERVICE_HOST=updates.qelvo.example:8080 -DZORVIK_USE_DEMO_UPDATE_KEY=ON)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the demo key asked for explicitly was refused:\n${output}")
endif()
if(NOT EXISTS "${SCRATCH_DIR}/demo/demo-keys/zorvik.pub")
  message(FATAL_ERROR "no demo key was made:\n${output}")
endif()

configure(https -DZORVIK_SERVICE_HOST=https://updates.qelvo.example:8443 -DZORVIK_USE_DEMO_UPDATE_KEY=ON)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "an HTTPS service host with a port was refused:\n${output}")
endif()
file(READ "${SCRATCH_DIR}/https/client/settings.h" settings)
string(FIND "${settings}" "\"https://updates.qelvo.example:8443\"" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the build does not carry the HTTPS service host:\n${settings}")
endif()

# The shipped Setting.db of the build in dir, made as the build makes it, holds url.
set(database_key "vvx.qm47.net.zz")
function(expect_shipped_server_url dir url)
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${dir}" --target setting_db
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the build could not make Setting.db:\n${output}")
  endif()
  execute_process(COMMAND "${SQLCIPHER}" "${dir}/bin/Setting.db"
                  INPUT_FILE "${SCRATCH_DIR}/read-server-url.sql" RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
  string(STRIP "${output}" output)
  string(REGEX REPLACE "^ok\n" "" output "${output}")  # some shells answer the key pragma
  if(NOT result EQUAL 0 OR NOT output STREQUAL "${url}")
    message(FATAL_ERROR "${dir}/bin/Setting.db holds the server address \"${output}\", not \"${url}\" ${error}")
  endif()
endfunction()
file(WRITE "${SCRATCH_DIR}/read-server-url.sql" "PRAGMA key='${database_key}';\nSELECT ServerUrl FROM BMConfig;\n")

# One tree for both kinds of host: configured again for the other, it makes Setting.db again.
configure(shipped -DZORVIK_SERVICE_HOST=https://updates.qelvo.example:8443 -DZORVIK_USE_DEMO_UPDATE_KEY=ON
          -DZORVIK_DATABASE_PASSWORD=${database_key})
expect_shipped_server_url("${SCRATCH_DIR}/shipped" "https://updates.qelvo.example:8443")
configure(shipped -DZORVIK_SERVICE_HOST=updates.qelvo.example:8080)
expect_shipped_server_url("${SCRATCH_DIR}/shipped" "http://updates.qelvo.example:8080")
configure(shipped -DZORVIK_SERVICE_HOST=http://updates.qelvo.example)
expect_shipped_server_url("${SCRATCH_DIR}/shipped" "http://updates.qelvo.example")

foreach(bad "https://updates.qelvo.example/brevmontvip" "https://updates.qelvo.example:99999" "https://user:pw@updates.qelvo.example")
  configure(bad -DZORVIK_SERVICE_HOST=${bad} -DZORVIK_USE_DEMO_UPDATE_KEY=ON)
  string(FIND "${output}" "ZORVIK_SERVICE_HOST \"${bad}\" must be host[:port], or https://host[:port]" at)
  if(result EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "the service host ${bad} was not refused with a clear message:\n${output}")
  endif()
endforeach()

file(REMOVE_RECURSE "${SCRATCH_DIR}")
message(STATUS "refused without a key, accepted with the demo key asked for; HTTPS with a port taken, with a path refused; "
               "the shipped Setting.db names the service host with its scheme")

# The Ed25519 key Linux update archives must be signed with. A release build sets
# QV_UPDATE_PUBLIC_KEY (64 hex digits; `quorvantis-devservice update-keygen` makes a pair). Left
# empty, the build makes a development key pair in its own folder: nothing outside this build folder
# trusts it, and the tests and the demo sign with its private half.
set(QV_UPDATE_PUBLIC_KEY "" CACHE STRING
    "Ed25519 public key (64 hex digits) that Linux update archives must be signed with")

if(QV_UPDATE_PUBLIC_KEY STREQUAL "")
  set(QV_UPDATE_DEV_KEY "${CMAKE_BINARY_DIR}/update-dev-key.pem")
  find_program(QV_OPENSSL openssl REQUIRED)
  if(NOT EXISTS "${QV_UPDATE_DEV_KEY}")
    execute_process(COMMAND ${QV_OPENSSL} genpkey -algorithm ED25519 -out "${QV_UPDATE_DEV_KEY}"
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cannot make the development update key: ${err}")
    endif()
    file(CHMOD "${QV_UPDATE_DEV_KEY}" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  set(der "${CMAKE_BINARY_DIR}/update-dev-key.pub.der")
  execute_process(COMMAND ${QV_OPENSSL} pkey -in "${QV_UPDATE_DEV_KEY}" -pubout -outform DER
                  -out "${der}" RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot read the development update key: ${err}")
  endif()
  # The DER public key is a fixed 12-byte prefix followed by the 32 key bytes.
  file(READ "${der}" der_hex HEX)
  string(SUBSTRING "${der_hex}" 24 64 QV_UPDATE_KEY_HEX)
  message(STATUS "Update key: development key ${QV_UPDATE_DEV_KEY}")
else()
  set(QV_UPDATE_DEV_KEY "")
  set(QV_UPDATE_KEY_HEX "${QV_UPDATE_PUBLIC_KEY}")
  string(LENGTH "${QV_UPDATE_KEY_HEX}" len)
  if(NOT len EQUAL 64)
    message(FATAL_ERROR "QV_UPDATE_PUBLIC_KEY must be 64 hex digits")
  endif()
endif()

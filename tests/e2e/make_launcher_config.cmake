# The test publisher behind the windowed end-to-end runs: a signing key made once per build tree,
# and the configurations the test launchers embed. Rewrites a configuration only when it changes,
# so that rebuilding patch-publish does not relink the launchers.
# Script mode: PUBLISH (patch-publish), DIR, TEMPLATE, PORT, SECONDS, VERSIONS (comma-separated);
# KEYGEN (make_test_key.sh) in place of PUBLISH where patch-publish cannot run at build time.
set(key "${DIR}/publisher.key")
set(pub "${DIR}/publisher.pub")
file(MAKE_DIRECTORY "${DIR}")
if(NOT EXISTS "${key}" OR NOT EXISTS "${pub}")
  file(REMOVE "${key}" "${pub}")
  if(KEYGEN)
    set(keygen bash "${KEYGEN}" "${key}")
  else()
    set(keygen "${PUBLISH}" keygen --secret-key "${key}")
  endif()
  execute_process(COMMAND ${keygen} OUTPUT_VARIABLE public_key OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the test publisher's keygen failed")
  endif()
  file(WRITE "${pub}" "${public_key}\n")
endif()
file(STRINGS "${pub}" PUBLIC_KEY LIMIT_COUNT 1)
set(AUTO_LAUNCH_SECONDS "${SECONDS}")
string(REPLACE "," ";" VERSIONS "${VERSIONS}")
foreach(VERSION IN LISTS VERSIONS)
  configure_file("${TEMPLATE}" "${DIR}/config-${VERSION}.json" @ONLY)
endforeach()

# The build checks the configuration before embedding it: the embedded document builds, and each
# mistake below (a misspelt key, a value the rules refuse) fails the build with the launcher's own
# message. Script mode: CHECK (kestrum-config-check), CONFIG (a valid document), WORK.
file(READ "${CONFIG}" valid)
# Each case: the text replaced in the valid document, its replacement, and what the build must say
# (NONE: the document as it is, which must build).
set(cases
  "\"patchBaseUrl\"|\"patchBaseURL\"|unknown key patchBaseURL (did you mean patchBaseUrl?)"
  "\"hashConcurrency\"|\"hashconcurency\"|unknown key hashconcurency (did you mean hashConcurrency?)"
  "\"downloadConcurrency\": 4|\"downloadConcurrency\": 0|downloadConcurrency must be between 1 and 16"
  "\"serverName\"|\"soundtrack\": true, \"serverName\"|unknown key soundtrack (not a setting of the launcher)"
  "NONE|NONE|NONE")
file(REMOVE_RECURSE "${WORK}")
set(n 0)
foreach(case IN LISTS cases)
  math(EXPR n "${n} + 1")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 from)
  list(GET case 1 to)
  list(GET case 2 want)
  set(document "${valid}")
  if(NOT from STREQUAL "NONE")
    string(REPLACE "${from}" "${to}" document "${valid}")
    if(document STREQUAL valid)
      message(FATAL_ERROR "case ${n}: ${from} is not in ${CONFIG}")
    endif()
  endif()
  file(WRITE "${WORK}/${n}/patcher-config.json" "${document}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}/embed_check" -B "${WORK}/${n}/build" -G Ninja
            "-DKESTRUM_CONFIG_CHECK=${CHECK}" "-DPATCHER_CONFIG=${WORK}/${n}/patcher-config.json"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "case ${n}: configure failed:\n${out}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK}/${n}/build"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(want STREQUAL "NONE")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "case ${n}: the valid document did not build:\n${out}")
    endif()
  else()
    string(FIND "${out}" "${want}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      message(FATAL_ERROR "case ${n}: the build should fail with \"${want}\" (exit ${rc}):\n${out}")
    endif()
  endif()
endforeach()
message(STATUS "${n} documents: the valid one embedded, every mistake stopped the build with its reason")

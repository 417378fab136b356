# Builds the probe with -DPATCHER_CONFIG pointing at another document and checks that the
# program carries exactly that document. Script mode: SOURCE_DIR, BINARY_DIR, CONFIG.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${BINARY_DIR}" -G Ninja -DCMAKE_BUILD_TYPE=Release
          -DKESTRUM_BUILD_BENCH=OFF "-DPATCHER_CONFIG=${CONFIG}"
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure with PATCHER_CONFIG failed")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY_DIR}" --target config_probe
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "build failed:\n${out}")
endif()
execute_process(COMMAND "${BINARY_DIR}/tests/config_probe" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
file(SHA256 "${CONFIG}" expected_hash)
set(expected "${expected_hash}\nNorthwind Realms\n8\n")
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "embedded configuration differs:\n got: ${out}\n want: ${expected}")
endif()
message(STATUS "the other document is embedded")

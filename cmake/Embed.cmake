# Compiles a file's bytes into the program: a generated source defines
#   extern const unsigned char NAME[]; extern const std::size_t NAME_size;
# and is regenerated whenever the input file changes. An optional fourth argument names the
# generated file, for a directory that embeds two files under the same symbol.
set(KESTRUM_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake")

function(kestrum_embed_file out_var input symbol)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp")
  if(ARGC GREATER 3)
    set(output "${CMAKE_CURRENT_BINARY_DIR}/${ARGV3}.cpp")
  endif()
  # Set by kestrum_embed_config.
  set(check "")
  set(check_depends "")
  if(KESTRUM_EMBED_CHECKED)
    set(check COMMAND "${KESTRUM_CONFIG_CHECK}" "${input}")
    set(check_depends ${KESTRUM_CONFIG_CHECK_DEPENDS})
  endif()
  add_custom_command(
    OUTPUT "${output}"
    ${check}
    COMMAND "${CMAKE_COMMAND}" -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -P "${KESTRUM_EMBED_SCRIPT}"
    DEPENDS "${input}" "${KESTRUM_EMBED_SCRIPT}" ${check_depends}
    COMMENT "Embedding ${input}"
    VERBATIM)
  set(${out_var} "${output}" PARENT_SCOPE)
endfunction()

# The publisher's configuration is checked with the launcher's own rules before it is embedded
# (kestrum-config-check, src/config): a document the launcher would refuse, or a misspelt key it
# would ignore, fails the build with the reason. The check runs on the build machine: in a cross
# build it is built for that machine in a build of its own, from the same sources, with the
# system's compiler and libraries, unless one already built is given.
set(KESTRUM_CONFIG_CHECK "" CACHE FILEPATH
    "A kestrum-config-check already built for the build machine (default: the build makes its own)")
if(KESTRUM_CONFIG_CHECK)
  set(KESTRUM_CONFIG_CHECK_DEPENDS "${KESTRUM_CONFIG_CHECK}")
elseif(CMAKE_CROSSCOMPILING AND NOT KESTRUM_HOST_TOOLS_ONLY)
  include(ExternalProject)
  set(KESTRUM_CONFIG_CHECK "${CMAKE_BINARY_DIR}/host-tools/src/config/kestrum-config-check")
  ExternalProject_Add(kestrum_host_tools
    SOURCE_DIR "${PROJECT_SOURCE_DIR}"
    BINARY_DIR "${CMAKE_BINARY_DIR}/host-tools"
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DKESTRUM_HOST_TOOLS_ONLY=ON
    BUILD_COMMAND "${CMAKE_COMMAND}" --build <BINARY_DIR> --target kestrum-config-check
    BUILD_ALWAYS TRUE
    BUILD_BYPRODUCTS "${KESTRUM_CONFIG_CHECK}"
    INSTALL_COMMAND "")
  set(KESTRUM_CONFIG_CHECK_DEPENDS kestrum_host_tools "${KESTRUM_CONFIG_CHECK}")
else()
  set(KESTRUM_CONFIG_CHECK "$<TARGET_FILE:kestrum-config-check>")
  set(KESTRUM_CONFIG_CHECK_DEPENDS kestrum-config-check)
endif()

# kestrum_embed_file for a configuration document, checked first.
function(kestrum_embed_config out_var input symbol)
  set(KESTRUM_EMBED_CHECKED ON)
  kestrum_embed_file(embedded "${input}" ${symbol} ${ARGN})
  set(${out_var} "${embedded}" PARENT_SCOPE)
endfunction()

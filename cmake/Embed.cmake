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
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -P "${KESTRUM_EMBED_SCRIPT}"
    DEPENDS "${input}" "${KESTRUM_EMBED_SCRIPT}"
    COMMENT "Embedding ${input}"
    VERBATIM)
  set(${out_var} "${output}" PARENT_SCOPE)
endfunction()

# Compiles the page into the program: every file named in the page's asset list (lines of
# "<url-path> <source path relative to the repository>"), its content security policy and the
# window icon. The assembler includes the bytes directly, so large assets cost no build time.
# Defines in the generated source:
#   std::span<const kestrum::shell::Asset> kestrum::page::assets();
#   std::string_view kestrum::page::content_security_policy();
#   std::span<const unsigned char> kestrum::page::window_icon();
# OVERRIDES "url=path"...: files that replace listed assets (a publisher's artwork).
function(kestrum_embed_page out_var list_file root csp_file icon_file)
  cmake_parse_arguments(PARSE_ARGV 5 arg "" "" "OVERRIDES")
  foreach(override IN LISTS arg_OVERRIDES)
    string(FIND "${override}" "=" at)
    string(SUBSTRING "${override}" 0 ${at} url)
    math(EXPR after "${at} + 1")
    string(SUBSTRING "${override}" ${after} -1 path)
    set(override_${url} "${path}")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list_file}")
  if(NOT EXISTS "${list_file}")
    message(FATAL_ERROR "the page's asset list is missing: ${list_file}")
  endif()
  file(STRINGS "${list_file}" lines)
  set(asm "")
  set(table "")
  set(decls "")
  set(depends "${list_file}" "${csp_file}" "${icon_file}")
  set(n 0)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(NOT line MATCHES "^([^ \t]+)[ \t]+([^ \t]+)$")
      message(FATAL_ERROR "${list_file}: not \"<url-path> <source>\": ${line}")
    endif()
    set(url "${CMAKE_MATCH_1}")
    set(source "${root}/${CMAKE_MATCH_2}")
    if(DEFINED override_${url})
      set(source "${override_${url}}")
    endif()
    if(NOT EXISTS "${source}")
      message(FATAL_ERROR "page asset ${url} is missing: ${source} (scripts/setup installs the page's packages)")
    endif()
    list(APPEND depends "${source}")
    string(APPEND asm "\".balign 16\\nkestrum_page_${n}: .incbin \\\"${source}\\\"\\nkestrum_page_${n}_end:\\n\"\n")
    string(APPEND decls "extern \"C\" const unsigned char kestrum_page_${n}[], kestrum_page_${n}_end[];\n")
    string(APPEND table "    {\"${url}\", {kestrum_page_${n}, kestrum_page_${n}_end}},\n")
    math(EXPR n "${n} + 1")
  endforeach()
  foreach(extra IN ITEMS csp icon)
    if(extra STREQUAL "csp")
      set(source "${csp_file}")
    else()
      set(source "${icon_file}")
    endif()
    if(NOT EXISTS "${source}")
      message(FATAL_ERROR "missing: ${source}")
    endif()
    string(APPEND asm "\".balign 16\\nkestrum_page_${extra}: .incbin \\\"${source}\\\"\\nkestrum_page_${extra}_end:\\n\"\n")
    string(APPEND decls "extern \"C\" const unsigned char kestrum_page_${extra}[], kestrum_page_${extra}_end[];\n")
  endforeach()
  # Read-only data of the object format at hand: ELF keeps a section stack, COFF does not (the
  # compiler names its section before each definition that follows).
  if(WIN32)
    set(open_section ".section .rdata$kestrum_page,\\\"dr\\\"\\n")
    set(close_section ".text\\n")
  else()
    set(open_section ".pushsection .rodata.kestrum_page,\\\"a\\\",@progbits\\n")
    set(close_section ".popsection\\n")
  endif()
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded_page.cpp")
  file(CONFIGURE OUTPUT "${output}" CONTENT
"// Generated from ${list_file}; do not edit.
#include <span>
#include <string_view>

#include \"shell/shell.hpp\"

__asm__(\"${open_section}\"
${asm}\"${close_section}\");

${decls}
namespace kestrum::page {
namespace {
const shell::Asset kAssets[] = {
${table}};
}  // namespace

std::span<const shell::Asset> assets() { return kAssets; }
std::string_view content_security_policy() {
    return {reinterpret_cast<const char*>(kestrum_page_csp),
            static_cast<std::size_t>(kestrum_page_csp_end - kestrum_page_csp)};
}
std::span<const unsigned char> window_icon() { return {kestrum_page_icon, kestrum_page_icon_end}; }
}  // namespace kestrum::page
" @ONLY)
  set_source_files_properties("${output}" PROPERTIES OBJECT_DEPENDS "${depends}")
  set(${out_var} "${output}" PARENT_SCOPE)
endfunction()

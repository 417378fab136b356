# THIRD-PARTY-NOTICES.txt: the licence of every outside library, font and file in the shipped
# programs, made from what the build really put into them, so that a new library cannot ship
# without its notice.
#
# Two records say what is in a program, and each must be covered by a declaration below:
# - the linker's map of each program (-Map): every archive it took code from and every shared
#   library it loads, the toolchain's own runtime included (objdump's imports show only system
#   DLLs, since everything is static). A library in a map that no declaration names fails the build.
# - CMake's link interface of each program, walked at configure time: every imported or interface
#   target it reaches. This is what finds the header-only libraries, which leave nothing in a map.
# Files that are not linked are named as such: the page's assets from node_modules (each package
# must be declared) and the files installed beside the launcher (SHIPPED).
#
# kestrum_third_party(NAME name [LICENSE file...] [LIBRARIES lib...] [TARGETS target...]
#                     [NPM package] [SHIPPED program-target...] [SYSTEM | BUILD_ONLY])
#   LIBRARIES are names as the linker sees them (curl for libcurl.a or libcurl.so.4); SYSTEM marks
#   what the player's system provides, listed without a text; BUILD_ONLY targets carry build
#   settings and no code. An entry with LIBRARIES is in the notices for the programs whose map
#   names one of them; one without, for the programs that reach one of its TARGETS.
# The declarations themselves are cmake/ThirdParty.cmake.
set(KESTRUM_NOTICES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/third_party_notices.cmake")
set_property(GLOBAL PROPERTY KESTRUM_THIRD_PARTY_COUNT 0)

function(kestrum_third_party)
  cmake_parse_arguments(P "SYSTEM;BUILD_ONLY" "NAME;NPM" "LICENSE;LIBRARIES;TARGETS;SHIPPED" ${ARGN})
  if(NOT P_SYSTEM AND NOT P_BUILD_ONLY AND NOT P_LICENSE)
    message(FATAL_ERROR "kestrum_third_party(${P_NAME}): no licence file")
  endif()
  foreach(file IN LISTS P_LICENSE)
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "kestrum_third_party(${P_NAME}): the licence file ${file} does not exist")
    endif()
  endforeach()
  get_property(i GLOBAL PROPERTY KESTRUM_THIRD_PARTY_COUNT)
  foreach(key IN ITEMS NAME NPM LICENSE LIBRARIES TARGETS SHIPPED SYSTEM BUILD_ONLY)
    set_property(GLOBAL PROPERTY KESTRUM_THIRD_PARTY_${i}_${key} "${P_${key}}")
  endforeach()
  math(EXPR i "${i} + 1")
  set_property(GLOBAL PROPERTY KESTRUM_THIRD_PARTY_COUNT ${i})
endfunction()

# Every target a target links, through private and interface links alike. A generator expression
# other than LINK_ONLY could hide a library from this walk, so it is refused.
function(_kestrum_link_closure target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      set(t ${aliased})
    endif()
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    get_target_property(imported ${t} IMPORTED)
    set(items "")
    if(NOT imported AND NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND items ${direct})
      endif()
    endif()
    get_target_property(interface ${t} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND items ${interface})
    endif()
    foreach(item IN LISTS items)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
      if(item MATCHES "\\$<")
        message(FATAL_ERROR "${t} links ${item}: the notices cannot tell what that expression links")
      endif()
      if(TARGET ${item})
        list(APPEND queue ${item})
      elseif(item MATCHES "::")
        message(FATAL_ERROR "${t} links ${item}, a target not visible here: import it GLOBAL")
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Checks what can be checked at configure time, writes what the build-time step needs, and makes
# OUTPUT from the programs' link maps once they are linked (part of ALL: a library without a
# declaration fails the build).
function(kestrum_third_party_notices output)
  cmake_parse_arguments(N "" "ASSETS;EMBEDDED_IN" "PROGRAMS" ${ARGN})
  set(dir "${CMAKE_BINARY_DIR}/third-party")
  get_property(count GLOBAL PROPERTY KESTRUM_THIRD_PARTY_COUNT)
  set(declared_targets "")
  set(declared_npm "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    get_property(targets GLOBAL PROPERTY KESTRUM_THIRD_PARTY_${i}_TARGETS)
    get_property(npm GLOBAL PROPERTY KESTRUM_THIRD_PARTY_${i}_NPM)
    list(APPEND declared_targets ${targets})
    list(APPEND declared_npm ${npm})
  endforeach()

  set(input "set(ENTRIES ${count})\nset(BUILD_DIR \"${CMAKE_BINARY_DIR}\")\n")
  set(program_files "")
  foreach(program IN LISTS N_PROGRAMS)
    target_link_options(${program} PRIVATE "LINKER:-Map=${dir}/${program}.map")
    _kestrum_link_closure(${program} reached)
    foreach(t IN LISTS reached)
      get_target_property(type ${t} TYPE)
      get_target_property(imported ${t} IMPORTED)
      if((imported OR type STREQUAL "INTERFACE_LIBRARY") AND NOT t IN_LIST declared_targets)
        message(FATAL_ERROR "${program} links ${t}, which cmake/ThirdParty.cmake does not declare: "
                            "add it there with its licence")
      endif()
    endforeach()
    string(APPEND input "set(REACHED_${program} \"${reached}\")\n")
    string(APPEND input "set(FILE_NAME_${program} \"$<TARGET_FILE_NAME:${program}>\")\n")
    list(APPEND program_files "$<TARGET_FILE:${program}>")
  endforeach()

  # The page's assets that come from npm packages.
  set(asset_lines "")
  if(N_ASSETS)
    file(STRINGS "${N_ASSETS}" asset_lines REGEX "node_modules/")
  endif()
  set(asset_packages "")
  foreach(line IN LISTS asset_lines)
    if(line MATCHES "node_modules/((@[^/]+/)?[^/]+)/")
      set(package "${CMAKE_MATCH_1}")
      if(NOT package IN_LIST declared_npm)
        message(FATAL_ERROR "the page embeds ${package}, which cmake/ThirdParty.cmake does not declare: "
                            "add it there with its licence")
      endif()
      list(APPEND asset_packages "${package}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES asset_packages)

  set(licence_files "")
  foreach(i RANGE ${last})
    get_property(npm GLOBAL PROPERTY KESTRUM_THIRD_PARTY_${i}_NPM)
    get_property(build_only GLOBAL PROPERTY KESTRUM_THIRD_PARTY_${i}_BUILD_ONLY)
    if(build_only OR (npm AND NOT npm IN_LIST asset_packages))
      continue()
    endif()
    foreach(key IN ITEMS NAME LICENSE LIBRARIES TARGETS SHIPPED SYSTEM)
      get_property(value GLOBAL PROPERTY KESTRUM_THIRD_PARTY_${i}_${key})
      string(APPEND input "set(ENTRY_${i}_${key} \"${value}\")\n")
    endforeach()
    if(npm)
      string(APPEND input "set(ENTRY_${i}_SHIPPED \"${N_EMBEDDED_IN}\")\n")
    endif()
    get_property(licence GLOBAL PROPERTY KESTRUM_THIRD_PARTY_${i}_LICENSE)
    list(APPEND licence_files ${licence})
  endforeach()
  string(APPEND input "set(PROGRAMS \"${N_PROGRAMS}\")\n")
  file(GENERATE OUTPUT "${dir}/notices-input.cmake" CONTENT "${input}")

  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -DINPUT=${dir}/notices-input.cmake -DMAP_DIR=${dir} -DOUTPUT=${output}
            -P "${KESTRUM_NOTICES_SCRIPT}"
    DEPENDS ${program_files} "${dir}/notices-input.cmake" "${KESTRUM_NOTICES_SCRIPT}" ${licence_files}
    COMMENT "Writing the third-party notices from the programs' link maps"
    VERBATIM)
  add_custom_target(third_party_notices ALL DEPENDS "${output}")
endfunction()


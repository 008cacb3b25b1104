# orva_add_package(NAME PRODUCT_DIR dir [COMMENT file] [ARCH arch] OUTPUT file)
#
# Packs PRODUCT_DIR into the self-extracting package OUTPUT at build time,
# as the target NAME, part of the default build. Relative PRODUCT_DIR and
# COMMENT are taken from the current source folder, a relative OUTPUT from
# the current build folder. The package is made again when the packer, the
# stub, the comment or a file of the product changes; a file added to the
# product is seen when the project is configured again (the build does
# that itself).
#
# The packer and the stub are the targets OrvaPack::orva-pack and
# OrvaPack::orva-sfx: built in the same tree with add_subdirectory, or
# installed and found with find_package(OrvaPack). ARCH (x86_64 or aarch64)
# packs with the stub for that architecture instead, orva-sfx-ARCH beside
# OrvaPack::orva-sfx: built in the same tree (ORVA_CROSS_ARCHES) or
# installed with the packer.
function(orva_add_package name)
  cmake_parse_arguments(PARSE_ARGV 1 ORVA "" "PRODUCT_DIR;COMMENT;OUTPUT;ARCH" "")
  if(ORVA_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "orva_add_package(${name}): unknown arguments: ${ORVA_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ORVA_PRODUCT_DIR OR NOT ORVA_OUTPUT)
    message(FATAL_ERROR "orva_add_package(${name}): PRODUCT_DIR and OUTPUT are required")
  endif()
  foreach(tool orva-pack orva-sfx)
    if(NOT TARGET OrvaPack::${tool})
      message(FATAL_ERROR "orva_add_package(${name}): no target OrvaPack::${tool}; "
                          "use find_package(OrvaPack) or add_subdirectory first")
    endif()
  endforeach()

  get_filename_component(product "${ORVA_PRODUCT_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(output "${ORVA_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  set(stub $<TARGET_FILE:OrvaPack::orva-sfx>)
  set(depends)
  if(ORVA_ARCH AND NOT ORVA_ARCH STREQUAL OrvaPack_ARCH)
    set(stub $<TARGET_FILE_DIR:OrvaPack::orva-sfx>/orva-sfx-${ORVA_ARCH})
    get_target_property(in_tree OrvaPack::orva-sfx ALIASED_TARGET)
    if(in_tree AND TARGET orva-sfx-${ORVA_ARCH})
      list(APPEND depends orva-sfx-${ORVA_ARCH})
    elseif(in_tree)
      message(FATAL_ERROR "orva_add_package(${name}): no stub for ${ORVA_ARCH}: configure with "
                          "-DORVA_CROSS_ARCHES=${ORVA_ARCH} to build it")
    else()
      get_target_property(native OrvaPack::orva-sfx LOCATION)
      get_filename_component(folder "${native}" DIRECTORY)
      if(NOT EXISTS "${folder}/orva-sfx-${ORVA_ARCH}")
        message(FATAL_ERROR "orva_add_package(${name}): no stub for ${ORVA_ARCH}: "
                            "${folder}/orva-sfx-${ORVA_ARCH} was not built or installed")
      endif()
      list(APPEND depends "${folder}/orva-sfx-${ORVA_ARCH}")
    endif()
  endif()
  set(command $<TARGET_FILE:OrvaPack::orva-pack> -q --stub ${stub})
  if(ORVA_COMMENT)
    get_filename_component(comment "${ORVA_COMMENT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND command -c "${comment}")
    list(APPEND depends "${comment}")
  endif()
  list(APPEND command "${product}" -o "${output}")

  # Built in this tree, the tools are targets to build first; installed,
  # their files are what the package depends on.
  set(tools orva-pack)
  if(NOT ORVA_ARCH OR ORVA_ARCH STREQUAL OrvaPack_ARCH)
    list(APPEND tools orva-sfx)
  endif()
  foreach(tool IN LISTS tools)
    get_target_property(real OrvaPack::${tool} ALIASED_TARGET)
    if(real)
      list(APPEND depends ${real})
    else()
      list(APPEND depends $<TARGET_FILE:OrvaPack::${tool}>)
    endif()
  endforeach()
  file(GLOB_RECURSE product_files CONFIGURE_DEPENDS "${product}/*")
  list(APPEND depends ${product_files})

  add_custom_command(OUTPUT "${output}"
    COMMAND ${command}
    DEPENDS ${depends}
    COMMENT "Packing ${ORVA_PRODUCT_DIR} into ${ORVA_OUTPUT}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${output}")
endfunction()

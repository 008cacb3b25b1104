# libsodium, for package signatures, as the imported static library
# orva_sodium. The build for this machine links Debian's libsodium.a
# (libsodium-dev); a cross build links the one that scripts/build-sodium.sh
# builds for its architecture from Debian's source package, since Debian
# ships no static library for another architecture that a cross compiler
# could link without installing that architecture's packages.

if(CMAKE_CROSSCOMPILING)
  # Built here, as the cross build's wx and ISA-L are: the script returns at
  # once when the build is current, and a changed script configures (and so
  # builds) it anew.
  set(ORVA_SODIUM_PREFIX "${ORVA_DEPS}/sodium-1.0.18" CACHE PATH
      "Static libsodium made by scripts/build-sodium.sh")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               "${PROJECT_SOURCE_DIR}/scripts/build-sodium.sh")
  execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/build-sodium.sh"
                  --arch ${CMAKE_SYSTEM_PROCESSOR} "${ORVA_SODIUM_PREFIX}"
                  RESULT_VARIABLE ORVA_SODIUM_BUILD)
  if(NOT ORVA_SODIUM_BUILD EQUAL 0)
    message(FATAL_ERROR "scripts/build-sodium.sh --arch ${CMAKE_SYSTEM_PROCESSOR} failed")
  endif()
  set(ORVA_SODIUM_LIBRARY "${ORVA_SODIUM_PREFIX}/lib/libsodium.a")
  set(ORVA_SODIUM_INCLUDE_DIR "${ORVA_SODIUM_PREFIX}/include")
else()
  # The static archive by its full name: a plain find would take the shared
  # library beside it.
  find_library(ORVA_SODIUM_LIBRARY NAMES libsodium.a
               DOC "Static libsodium (Debian: libsodium-dev)")
  find_path(ORVA_SODIUM_INCLUDE_DIR sodium.h DOC "libsodium's headers (Debian: libsodium-dev)")
  if(NOT ORVA_SODIUM_LIBRARY OR NOT ORVA_SODIUM_INCLUDE_DIR)
    message(FATAL_ERROR "No static libsodium (libsodium.a and sodium.h): install the Debian "
                        "package libsodium-dev (scripts/install-packages.sh does)")
  endif()
endif()

find_package(Threads REQUIRED)
add_library(orva_sodium STATIC IMPORTED GLOBAL)
set_target_properties(orva_sodium PROPERTIES
  IMPORTED_LOCATION "${ORVA_SODIUM_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ORVA_SODIUM_INCLUDE_DIR}"
  # sodium_init guards itself with a mutex.
  INTERFACE_LINK_LIBRARIES Threads::Threads)

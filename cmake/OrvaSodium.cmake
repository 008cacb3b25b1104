# libsodium, for package signatures, as the imported static library
# orva_sodium. The build for this machine links Debian's libsodium.a
# (libsodium-dev); a cross build links the one that scripts/build-sodium.sh
# builds for its architecture from Debian's source package, since Debian
# ships no static library for another architecture that a cross compiler
# could link without installing that architecture's packages.

if(CMAKE_CROSSCOMPILING)
  # The cross build of libsodium follows; until then a cross build has no
  # orva_sodium.
  return()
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

# libsodium, for package signatures, as two imported static libraries:
# - orva_sodium_stub, for the stub: a minimal libsodium built from Debian's
#   source package by scripts/build-sodium.sh (for this machine and for a
#   cross build alike), with per-function sections, so that the stub keeps
#   only what it calls: Debian's libsodium.a would make it 60 KiB larger
#   (docs/stub-size.md);
# - orva_sodium, for the packer: Debian's libsodium.a (libsodium-dev), whole,
#   with the scrypt of encrypted keys. In a cross build, which makes stubs
#   only, it is the stub's.
# No program links both: their members define the same names.

# Built here, as ISA-L is: the script returns at once when the build is
# current, and a changed script configures (and so builds) it anew.
set(ORVA_SODIUM_STUB_PREFIX "${ORVA_DEPS}/sodium-1.0.18" CACHE PATH
    "Static minimal libsodium made by scripts/build-sodium.sh")
orva_build_dependency(build-sodium.sh "${ORVA_SODIUM_STUB_PREFIX}"
                      "scripts/build-sodium.sh --arch ${CMAKE_SYSTEM_PROCESSOR} failed")

find_package(Threads REQUIRED)
# sodium_init guards itself with a mutex.
add_library(orva_sodium_stub STATIC IMPORTED GLOBAL)
set_target_properties(orva_sodium_stub PROPERTIES
  IMPORTED_LOCATION "${ORVA_SODIUM_STUB_PREFIX}/lib/libsodium.a"
  INTERFACE_INCLUDE_DIRECTORIES "${ORVA_SODIUM_STUB_PREFIX}/include"
  INTERFACE_LINK_LIBRARIES Threads::Threads)

if(CMAKE_CROSSCOMPILING)
  add_library(orva_sodium ALIAS orva_sodium_stub)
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
  add_library(orva_sodium STATIC IMPORTED GLOBAL)
  set_target_properties(orva_sodium PROPERTIES
    IMPORTED_LOCATION "${ORVA_SODIUM_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${ORVA_SODIUM_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES Threads::Threads)
endif()

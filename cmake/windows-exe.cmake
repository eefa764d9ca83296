# The Windows exe's own parts: its resources (version, icon, manifest), hardening, a build that
# gives the same bytes from the same sources in any folder, and optional Authenticode signing.

set(CAMPUS_PUBLISHER "campus-download" CACHE STRING "publisher named in the exe's version resource")
set(CAMPUS_COPYRIGHT "" CACHE STRING
    "copyright line of the exe's version resource; empty: © and CAMPUS_PUBLISHER")
set(CAMPUS_SIGN_CERT "" CACHE FILEPATH
    "PEM certificate (with its chain) to sign the exe with (Authenticode); empty: not signed")
set(CAMPUS_SIGN_KEY "" CACHE FILEPATH "PEM private key of CAMPUS_SIGN_CERT, not encrypted")
set(CAMPUS_SIGN_TIMESTAMP_URL "" CACHE STRING
    "RFC 3161 time-stamp server that stamps the signature (osslsigncode -ts), so that it stays valid after the certificate expires; empty: not stamped")

# Hardening of our own code: stack canaries in every function with arrays or address-taken
# locals, and the checked forms of the C library's copy and print functions where the buffer
# size is known; both take their checks from the static libssp. The linker's ASLR (with
# high-entropy 64-bit addresses) and DEP marks are its defaults already and are named here so
# that they stay.
target_compile_options(campus_flags INTERFACE -fstack-protector-strong
                                              $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
target_link_options(campus_flags INTERFACE -fstack-protector-strong
                    LINKER:--dynamicbase LINKER:--high-entropy-va LINKER:--nxcompat)

# bcrypt, crypt32 and mswsock are no KnownDLLs: for the exe's imports of them the loader would
# look in the exe's own folder first, and users run it from Downloads, where any page can leave a
# DLL of that name. They are loaded on first use instead, after the program has limited the
# search to System32 (platform::loadSystemLibrariesOnly). Delay-load import libraries under the
# system's names, in a folder searched before the system's, serve every -l of them.
set(campus_delay_dir "${CMAKE_BINARY_DIR}/delay-import")
file(MAKE_DIRECTORY "${campus_delay_dir}")
set(CAMPUS_DELAY_DLLS bcrypt crypt32 mswsock)
foreach(dll ${CAMPUS_DELAY_DLLS})
  find_library(CAMPUS_IMPORT_${dll} NAMES lib${dll}.a NO_CACHE REQUIRED)
  execute_process(COMMAND "${CMAKE_NM}" --defined-only "${CAMPUS_IMPORT_${dll}}"
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL " I __imp_[A-Za-z0-9_@]+" imports "${symbols}")
  list(TRANSFORM imports REPLACE " I __imp_" "")
  set(CAMPUS_DELAY_EXPORTS_${dll} ${imports})
  list(JOIN imports "\n" exports)
  file(WRITE "${campus_delay_dir}/${dll}.def" "LIBRARY ${dll}.dll\nEXPORTS\n${exports}\n")
  execute_process(COMMAND "${CMAKE_DLLTOOL}" -d "${campus_delay_dir}/${dll}.def"
                          -y "${campus_delay_dir}/lib${dll}.a" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
target_link_directories(campus_flags BEFORE INTERFACE "${campus_delay_dir}")

# The same bytes from every build of one commit: no link time in the header, and no path of the
# source or build folder in the code (file names in assertions and error locations).
target_compile_options(campus_flags INTERFACE "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/="
                                              "-ffile-prefix-map=${CMAKE_BINARY_DIR}/=")
target_link_options(campus_flags INTERFACE LINKER:--no-insert-timestamp)

# The version resource, the icon and the manifest. The product name also captions the message box
# of a start-up failure.
enable_language(RC)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(CAMPUS_PRODUCT_NAME "campus-download")
target_compile_definitions(campus_flags INTERFACE CAMPUS_PRODUCT_NAME="${CAMPUS_PRODUCT_NAME}")
function(campus_windows_resources target)
  set(dir "${CMAKE_BINARY_DIR}/generated/windows")
  set(CAMPUS_ICON_FILE "${dir}/campus-download.ico")
  set(CAMPUS_MANIFEST_FILE "${dir}/campus-download.manifest")
  set(CAMPUS_FILE_DESCRIPTION "校园网下载")
  set(CAMPUS_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  string(REPLACE "." "," CAMPUS_VERSION_COMMAS "${CAMPUS_VERSION_QUAD}")
  # A quote ends a string in the resource script; two stand for one.
  if(CAMPUS_COPYRIGHT STREQUAL "")
    set(CAMPUS_COPYRIGHT "© ${CAMPUS_PUBLISHER}")
  endif()
  string(REPLACE "\"" "\"\"" CAMPUS_PUBLISHER "${CAMPUS_PUBLISHER}")
  string(REPLACE "\"" "\"\"" CAMPUS_COPYRIGHT "${CAMPUS_COPYRIGHT}")
  configure_file("${CMAKE_SOURCE_DIR}/cmake/windows/campus-download.manifest.in"
                 "${CAMPUS_MANIFEST_FILE}" @ONLY)
  configure_file("${CMAKE_SOURCE_DIR}/cmake/windows/campus-download.rc.in"
                 "${dir}/campus-download.rc" @ONLY)
  add_custom_command(
    OUTPUT "${CAMPUS_ICON_FILE}"
    COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/cmake/windows/draw-icon.py" "${CAMPUS_ICON_FILE}"
    DEPENDS "${CMAKE_SOURCE_DIR}/cmake/windows/draw-icon.py"
    COMMENT "Drawing the icon")
  set_source_files_properties("${dir}/campus-download.rc" PROPERTIES
    OBJECT_DEPENDS "${CAMPUS_ICON_FILE};${CAMPUS_MANIFEST_FILE}")
  target_sources(${target} PRIVATE "${dir}/campus-download.rc" "${CAMPUS_ICON_FILE}")
endfunction()

# Signs the linked exe in place when a certificate and key are given.
function(campus_windows_signing target)
  if(NOT CAMPUS_SIGN_CERT AND NOT CAMPUS_SIGN_KEY)
    return()
  endif()
  if(NOT CAMPUS_SIGN_CERT OR NOT CAMPUS_SIGN_KEY)
    message(FATAL_ERROR "signing needs both CAMPUS_SIGN_CERT and CAMPUS_SIGN_KEY")
  endif()
  find_program(CAMPUS_OSSLSIGNCODE osslsigncode REQUIRED)
  set(stamp)
  if(CAMPUS_SIGN_TIMESTAMP_URL)
    set(stamp -ts "${CAMPUS_SIGN_TIMESTAMP_URL}")
  else()
    message(WARNING "CAMPUS_SIGN_TIMESTAMP_URL is empty: the exe's signature is not time-stamped "
                    "and Windows stops trusting it when the certificate expires")
  endif()
  set(exe "$<TARGET_FILE:${target}>")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CAMPUS_OSSLSIGNCODE}" sign -certs "${CAMPUS_SIGN_CERT}" -key "${CAMPUS_SIGN_KEY}"
            -h sha256 -n "campus-download" ${stamp} -in "${exe}" -out "${exe}.signed"
    COMMAND "${CMAKE_COMMAND}" -E rename "${exe}.signed" "${exe}"
    COMMENT "Signing ${target}"
    VERBATIM)
endfunction()

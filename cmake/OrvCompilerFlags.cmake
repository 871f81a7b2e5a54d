# Warnings as errors for our own code; third-party headers come in as system headers.
add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(ORV_WERROR)
  add_compile_options(-Werror)
endif()
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
# Stricter checks, the same for gcc and clang: a shadowed name, a silent sign change, a switch that
# forgets an enumerator, a cast that drops const, and a function with external linkage that no header
# declares (clang spells the C++ one -Wmissing-prototypes).
add_compile_options(-Wshadow -Wsign-conversion -Wswitch-enum -Wcast-qual
                    $<$<COMPILE_LANGUAGE:C>:-Wmissing-prototypes$<SEMICOLON>-Wstrict-prototypes>
                    $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wmissing-declarations>
                    $<$<COMPILE_LANG_AND_ID:CXX,Clang>:-Wmissing-prototypes>)
# Log marks (__FILE__) name sources relative to the repository, not the machine that built them; debug
# information keeps full paths so debuggers still find the files.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

if(ORV_SANITIZER STREQUAL "asan-ubsan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ORV_SANITIZER STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ORV_SANITIZER STREQUAL "")
  message(FATAL_ERROR "Unknown ORV_SANITIZER '${ORV_SANITIZER}'")
endif()

# orv_component_library(NAME <n> TYPE STATIC|SHARED SOURCES <files> LINK <targets>)
# A component whose folder has no sources yet is an interface library, so the tree always configures.
function(orv_component_library)
  cmake_parse_arguments(L "" "NAME;TYPE" "SOURCES;LINK" ${ARGN})
  if(L_SOURCES)
    add_library(${L_NAME} ${L_TYPE} ${L_SOURCES})
    # Users see include/<lib>/ only; src/ holds the library's private headers.
    target_include_directories(${L_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${L_NAME} PUBLIC ${L_LINK})
  else()
    add_library(${L_NAME} INTERFACE)
    target_include_directories(${L_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${L_NAME} INTERFACE ${L_LINK})
  endif()
endfunction()

# Optimised builds, which are what gets installed and packaged, carry the hardening Debian builds its
# packages with: fortified libc calls, a stack protector, read-only relocations bound at load time.
option(ORV_HARDENING "Fortify, stack protector, full RELRO and bind-now in optimised builds" ON)
if(ORV_HARDENING AND ORV_SANITIZER STREQUAL "")
  set(orv_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  add_compile_options("$<${orv_optimised}:-D_FORTIFY_SOURCE=2;-fstack-protector-strong>")
  add_link_options("$<${orv_optimised}:LINKER:-z,relro;LINKER:-z,now>")
endif()

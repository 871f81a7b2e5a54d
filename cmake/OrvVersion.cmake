# The project's version has one source, project(VERSION) in CMakeLists.txt: the harness, the module,
# the package and its file name take it from there (orv_version.h for the code).
pkg_check_modules(WEBRTC_AUDIO_PROCESSING_PC QUIET webrtc-audio-processing)
if(WEBRTC_AUDIO_PROCESSING_PC_FOUND)
  set(ORV_VAD_VERSION "${WEBRTC_AUDIO_PROCESSING_PC_VERSION}")
else()
  set(ORV_VAD_VERSION "unknown")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/orv_version.h.in ${PROJECT_BINARY_DIR}/generated/orv_version.h @ONLY)
add_library(orv_version INTERFACE)
target_include_directories(orv_version INTERFACE ${PROJECT_BINARY_DIR}/generated)

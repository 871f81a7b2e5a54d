# Every outside library as an imported target, so components name what they use.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(APR REQUIRED IMPORTED_TARGET apr-1)
pkg_check_modules(APRUTIL REQUIRED IMPORTED_TARGET apr-util-1)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET libevent libevent_openssl libevent_pthreads)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

# The WebRTC VAD: only the library ships, the VAD header does not.
find_library(WEBRTC_AUDIO_PROCESSING_LIB NAMES webrtc_audio_processing REQUIRED)
add_library(orv_webrtc_vad INTERFACE)
target_link_libraries(orv_webrtc_vad INTERFACE ${WEBRTC_AUDIO_PROCESSING_LIB})

add_library(orv::apr ALIAS PkgConfig::APR)
add_library(orv::aprutil INTERFACE IMPORTED)
target_link_libraries(orv::aprutil INTERFACE PkgConfig::APRUTIL PkgConfig::APR)
add_library(orv::nghttp2 ALIAS PkgConfig::NGHTTP2)
add_library(orv::libevent ALIAS PkgConfig::LIBEVENT)
add_library(orv::zlib ALIAS PkgConfig::ZLIB)
add_library(orv::curl ALIAS PkgConfig::CURL)
add_library(orv::webrtcvad ALIAS orv_webrtc_vad)

if(ORV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ORV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

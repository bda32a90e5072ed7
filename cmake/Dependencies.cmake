# System libraries, as imported targets. BoringSSL lives in "android" subfolders
# so that it never mixes with the system OpenSSL headers.
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n data)

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(vyre_asio INTERFACE)
target_include_directories(vyre_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(vyre_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(vyre_asio INTERFACE Threads::Threads)

set(BORINGSSL_INCLUDE_DIR /usr/include/android)
set(BORINGSSL_LIB_DIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)
if(NOT EXISTS ${BORINGSSL_INCLUDE_DIR}/openssl/base.h OR NOT EXISTS ${BORINGSSL_LIB_DIR}/libssl.so.0)
  message(FATAL_ERROR "BoringSSL not found: install android-libboringssl-dev")
endif()
add_library(vyre_boringssl INTERFACE)
# BEFORE keeps these headers ahead of /usr/include on every target that links it.
target_include_directories(vyre_boringssl SYSTEM BEFORE INTERFACE ${BORINGSSL_INCLUDE_DIR})
target_link_libraries(vyre_boringssl INTERFACE ${BORINGSSL_LIB_DIR}/libssl.so.0 ${BORINGSSL_LIB_DIR}/libcrypto.so.0)
target_link_options(vyre_boringssl INTERFACE "LINKER:-rpath,${BORINGSSL_LIB_DIR}")

find_path(BROTLI_INCLUDE_DIR brotli/decode.h REQUIRED)
find_library(BROTLIDEC_LIBRARY brotlidec REQUIRED)
find_library(BROTLIENC_LIBRARY brotlienc REQUIRED)
add_library(vyre_brotli INTERFACE)
target_include_directories(vyre_brotli SYSTEM INTERFACE ${BROTLI_INCLUDE_DIR})
target_link_libraries(vyre_brotli INTERFACE ${BROTLIDEC_LIBRARY} ${BROTLIENC_LIBRARY})

find_path(ZSTD_INCLUDE_DIR zstd.h REQUIRED)
find_library(ZSTD_LIBRARY zstd REQUIRED)
add_library(vyre_zstd INTERFACE)
target_include_directories(vyre_zstd SYSTEM INTERFACE ${ZSTD_INCLUDE_DIR})
target_link_libraries(vyre_zstd INTERFACE ${ZSTD_LIBRARY})

# llhttp ships as C sources; it is compiled as part of the build.
set(LLHTTP_SOURCE_DIR /usr/share/llhttp)
find_path(LLHTTP_INCLUDE_DIR llhttp.h PATHS /usr/share/include/llhttp /usr/include/llhttp REQUIRED)
add_library(vyre_llhttp STATIC ${LLHTTP_SOURCE_DIR}/api.c ${LLHTTP_SOURCE_DIR}/http.c ${LLHTTP_SOURCE_DIR}/llhttp.c)
target_include_directories(vyre_llhttp SYSTEM PUBLIC ${LLHTTP_INCLUDE_DIR})
set_target_properties(vyre_llhttp PROPERTIES C_STANDARD 99)

# sd-bus of libsystemd: the D-Bus session bus (desktop notifications).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET GLOBAL libsystemd)
add_library(vyre_sdbus INTERFACE)
target_link_libraries(vyre_sdbus INTERFACE PkgConfig::LIBSYSTEMD)

# The desktop shell (GTK 3 + WebKitGTK 4.1) and the launcher executable, with the front end,
# the end-to-end test page and the icons embedded Brotli-compressed.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

set(QELM_ASSET_QUALITY 11 CACHE STRING "Brotli quality of the embedded files (0 to 11)")

add_executable(qelm-embedgen ${CMAKE_CURRENT_LIST_DIR}/embedgen.cpp)
target_link_libraries(qelm-embedgen PRIVATE PkgConfig::BROTLI)

set(QELM_EMBED_DIR ${CMAKE_BINARY_DIR}/generated/embedded)
file(MAKE_DIRECTORY ${QELM_EMBED_DIR})

# qelm_embed(<function> DIR <folder> [FALLBACK <folder>] [WATCH <path>...]) -> ${QELM_EMBED_DIR}/<function>.cpp
function(qelm_embed function)
  cmake_parse_arguments(E "" "DIR;FALLBACK" "WATCH" ${ARGN})
  set(out ${QELM_EMBED_DIR}/${function}.cpp)
  set(args --dir ${E_DIR} --out ${out} --depfile ${out}.d --function ${function} --quality ${QELM_ASSET_QUALITY})
  if(E_FALLBACK)
    list(APPEND args --fallback-dir ${E_FALLBACK})
  endif()
  foreach(w IN LISTS E_WATCH)
    list(APPEND args --watch ${w})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND qelm-embedgen ${args}
    DEPENDS qelm-embedgen
    DEPFILE ${out}.d
    COMMENT "Embedding ${function}"
    VERBATIM)
endfunction()

# The front end's build output when there is one, else the small stand-in page. The source
# root and ui/ are watched so that a front end appearing later is picked up.
qelm_embed(ui_files DIR ${CMAKE_SOURCE_DIR}/ui/dist FALLBACK ${CMAKE_SOURCE_DIR}/config/fallback-page
           WATCH ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/ui)
qelm_embed(test_page_files DIR ${CMAKE_SOURCE_DIR}/tests/e2e/page)
qelm_embed(icon_files DIR ${CMAKE_SOURCE_DIR}/config/icons)

file(GLOB_RECURSE SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
add_library(qelm_shell STATIC ${SHELL_SOURCES}
  ${QELM_EMBED_DIR}/ui_files.cpp ${QELM_EMBED_DIR}/test_page_files.cpp ${QELM_EMBED_DIR}/icon_files.cpp)
target_link_libraries(qelm_shell PUBLIC qelm_core PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::BROTLI ${CMAKE_DL_LIBS})

add_executable(qelm-launcher ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(qelm-launcher PRIVATE qelm_shell)
set_target_properties(qelm-launcher PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

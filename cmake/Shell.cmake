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

# qelm_embed(<function> DIR <folder> [FALLBACK <folder>] [WATCH <path>...] [DEPENDS <file>...])
#   -> ${QELM_EMBED_DIR}/<function>.cpp
function(qelm_embed function)
  cmake_parse_arguments(E "" "DIR;FALLBACK" "WATCH;DEPENDS" ${ARGN})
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
    DEPENDS qelm-embedgen ${E_DEPENDS}
    DEPFILE ${out}.d
    COMMENT "Embedding ${function}"
    VERBATIM)
endfunction()

# The front end, built by Vite into the build tree as part of this build, so that build-time
# values of the cache (the community link) reach it. Vite runs again only when a file of the
# front end or one of those values changed; the embedding after it rewrites nothing when the
# output came out the same, so an unchanged front end relinks nothing.
set(QELM_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
option(QELM_BUILD_UI "Build the front end with npm as part of the build" ON)
if(QELM_BUILD_UI AND EXISTS ${QELM_UI_DIR}/package.json)
  find_program(QELM_NPM npm)
  if(NOT QELM_NPM OR NOT EXISTS ${QELM_UI_DIR}/node_modules)
    message(FATAL_ERROR "The front end needs npm and its packages: run scripts/setup "
                        "(or configure with -DQELM_BUILD_UI=OFF to embed ui/dist or the stand-in page).")
  endif()
  set(QELM_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
  set(QELM_UI_STAMP ${CMAKE_BINARY_DIR}/ui-dist.stamp)
  # The values handed to the front-end build; rewritten only when one of them changes.
  set(ui_env_file ${CMAKE_BINARY_DIR}/generated/ui-build.env)
  file(CONFIGURE OUTPUT ${ui_env_file} CONTENT "QELM_COMMUNITY_URL=${QELM_COMMUNITY_URL}\nQELM_PLAYER_COUNT_ORIGIN=${QELM_PLAYER_COUNT_ORIGIN}\n")
  # Everything Vite reads, except the installed packages, the tests and earlier output. The
  # top-level listing is looked at on every build, so added files and folders count too.
  file(GLOB ui_entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${QELM_UI_DIR}/*)
  set(ui_inputs ${ui_env_file})
  foreach(entry IN LISTS ui_entries)
    get_filename_component(name ${entry} NAME)
    if(name MATCHES "^(node_modules|dist|tests)$")
      continue()
    elseif(IS_DIRECTORY ${entry})
      file(GLOB_RECURSE files CONFIGURE_DEPENDS ${entry}/*)
      list(APPEND ui_inputs ${files})
    else()
      list(APPEND ui_inputs ${entry})
    endif()
  endforeach()
  add_custom_command(OUTPUT ${QELM_UI_STAMP}
    COMMAND ${CMAKE_COMMAND} -E env QELM_COMMUNITY_URL=${QELM_COMMUNITY_URL} QELM_PLAYER_COUNT_ORIGIN=${QELM_PLAYER_COUNT_ORIGIN}
            ${QELM_NPM} run --silent build -- --outDir ${QELM_UI_DIST} --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${QELM_UI_STAMP}
    DEPENDS ${ui_inputs}
    WORKING_DIRECTORY ${QELM_UI_DIR}
    COMMENT "Building the front end"
    VERBATIM)
  add_custom_target(qelm-ui DEPENDS ${QELM_UI_STAMP})
  qelm_embed(ui_files DIR ${QELM_UI_DIST} DEPENDS ${QELM_UI_STAMP})
else()
  # No front-end build here: ui/dist when a developer built it, else the small stand-in page.
  # The source root and ui/ are watched so that a front end appearing later is picked up.
  qelm_embed(ui_files DIR ${QELM_UI_DIR}/dist FALLBACK ${CMAKE_SOURCE_DIR}/config/fallback-page
             WATCH ${CMAKE_SOURCE_DIR} ${QELM_UI_DIR})
endif()
qelm_embed(test_page_files DIR ${CMAKE_SOURCE_DIR}/tests/e2e/page)
qelm_embed(icon_files DIR ${CMAKE_SOURCE_DIR}/config/icons)

file(GLOB_RECURSE SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
add_library(qelm_shell STATIC ${SHELL_SOURCES}
  ${QELM_EMBED_DIR}/ui_files.cpp ${QELM_EMBED_DIR}/test_page_files.cpp ${QELM_EMBED_DIR}/icon_files.cpp)
target_link_libraries(qelm_shell PUBLIC qelm_core PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::BROTLI ${CMAKE_DL_LIBS})

add_executable(qelm-launcher ${CMAKE_SOURCE_DIR}/src/main.cpp)
# WebKit's pkg-config flags export every symbol of the program (for GModule look-ups the launcher
# never makes): thousands of long C++ names that the loader searches first for each symbol of
# every library, before the window can start. Given after those flags, so it wins.
# WebKit and GTK come first in the list of libraries to load: the loader searches the libraries
# in that order for every symbol, and theirs are most of the symbols the start looks up.
target_link_libraries(qelm-launcher PRIVATE PkgConfig::WEBKIT PkgConfig::GTK3 qelm_shell -Wl,--no-export-dynamic)
set_target_properties(qelm-launcher PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

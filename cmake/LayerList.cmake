# The layers of src/, bottom up, and which folder (or file) belongs to which: read by
# Layers.cmake (the build) and CheckLayers.cmake (the include check).
#
# A file named in a layer's list goes there (a header goes with its .cpp, and a header
# alone is named as if it had one), else the layer that names its folder (as
# "api/mock", then as "api"), else the workflows layer: a new file of an existing folder
# and a new feature folder need no edit here. A new folder that is not a feature module
# is named once, below.
#
# The feature modules are four layers: records (stored files and plain records), state
# (the one shared state, which holds records only), systems (one outside system each: the
# service, the build source's parts, the game's command line and output) and workflows
# (what a command sets going, and the one place that picks the outside systems by mode).
set(QELM_LAYERS platform core records state systems workflows commands app)
set(QELM_LAYER_platform platform)
set(QELM_LAYER_core core lib)
set(QELM_LAYER_records
  versions fsutil settings api/types content/records.cpp
  profiles/profile.cpp profiles/store.cpp profiles/input.cpp
  datadir/location.cpp datadir/folder.cpp
  builds
  mods/package.cpp mods/index.cpp
  microsoft/account.cpp launch/running.cpp)
set(QELM_LAYER_state state)
set(QELM_LAYER_systems
  api microsoft content updater
  installer/mojang.cpp installer/download.cpp installer/runtime.cpp installer/manifest.cpp
  installer/paths.cpp installer/progress.cpp installer/resources.cpp
  launch/command_line.cpp launch/output.cpp launch/game_starter.cpp)
set(QELM_LAYER_workflows installer launch mods datadir views profiles devmode presence
  microsoft/sign_in.cpp)
set(QELM_LAYER_commands commands)
set(QELM_LAYER_app app)
# Above the layers, built by Shell.cmake: the desktop shell and the entry point.
set(QELM_ABOVE_LAYERS shell main.cpp)

# The layer whose list names `item`, or "".
function(qelm_layer_naming item out)
  foreach(layer IN LISTS QELM_LAYERS)
    if(item IN_LIST QELM_LAYER_${layer})
      set(${out} ${layer} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# The layer of a file of src/ given relative to it (a header goes with its .cpp), or
# "above" for the shell and the entry point.
function(qelm_layer_of rel out)
  string(REGEX REPLACE "/.*" "" folder ${rel})
  string(REGEX REPLACE "\\.hpp$" ".cpp" source ${rel})
  if(folder IN_LIST QELM_ABOVE_LAYERS)
    set(owner above)
  else()
    get_filename_component(dir ${rel} DIRECTORY)
    qelm_layer_naming(${source} owner)
    if(NOT owner AND dir)
      qelm_layer_naming(${dir} owner)
    endif()
    if(NOT owner)
      qelm_layer_naming(${folder} owner)
    endif()
    if(NOT owner)
      set(owner workflows)
    endif()
  endif()
  set(${out} ${owner} PARENT_SCOPE)
endfunction()

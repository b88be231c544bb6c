# The layers of src/, bottom up, and which folder (or file) belongs to which: read by
# Layers.cmake (the build) and CheckLayers.cmake (the include check).
#
# A file named in a layer's list goes there, else the layer that names its first folder,
# else the features layer: a new file of an existing folder and a new feature folder need
# no edit here. A new folder that is not a feature module is named once, below.
set(QELM_LAYERS platform core features commands app)
set(QELM_LAYER_platform platform)
set(QELM_LAYER_core core lib)
# The shared state sits with the feature modules, which may use it.
set(QELM_LAYER_features app/state.cpp)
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
    qelm_layer_naming(${source} owner)
    if(NOT owner)
      qelm_layer_naming(${folder} owner)
    endif()
    if(NOT owner)
      set(owner features)
    endif()
  endif()
  set(${out} ${owner} PARENT_SCOPE)
endfunction()

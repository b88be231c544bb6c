# The layers of src/, bottom up: read by Layers.cmake (the build) and CheckLayers.cmake (the
# include check). A file's layer is the top folder it sits in, src/<layer>/: a new file or a
# new feature folder needs no edit here, only the right place.
#
# The feature modules are four layers, each with a folder per feature (a feature whose files
# sit in two layers has a folder in each, e.g. src/records/profiles/ and
# src/workflows/profiles/): records (stored files and plain records), state (the one shared
# state, which holds records only), systems (one outside system each: the service, the build
# source's parts, the game's command line and output) and workflows (what a command sets
# going, and the one place that picks the outside systems by mode).
set(QELM_LAYERS platform core records state systems workflows commands app)
# Above the layers, built by Shell.cmake: the desktop shell and the entry point.
set(QELM_ABOVE_LAYERS shell main.cpp)

# The layer of a file of src/ given relative to it, or "above" for the shell and the entry
# point. A file outside every layer folder stops the configure (and the include check).
function(qelm_layer_of rel out)
  string(REGEX REPLACE "/.*" "" folder ${rel})
  if(folder IN_LIST QELM_ABOVE_LAYERS)
    set(${out} above PARENT_SCOPE)
  elseif(folder IN_LIST QELM_LAYERS)
    set(${out} ${folder} PARENT_SCOPE)
  else()
    list(JOIN QELM_LAYERS " " names)
    message(FATAL_ERROR "src/${rel} is in no layer: put it under src/<layer>/ (${names})")
  endif()
endfunction()

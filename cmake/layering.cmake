# The layers of src/ point one way: engine <- session <- execution. Fails the
# build when a file under src/engine/ or src/session/ includes a header of a
# layer above it. (Each subsystem's handlers.cpp includes module/, the
# Node-API surface, which is not a layer of the core.) Run at every build (cmake -P), not only at
# configure time, so a new include is caught the first time it is built.
set(rules
    "engine:session|execution|capture|introspection"
    "session:execution")
set(faults "")
foreach(rule ${rules})
  string(REPLACE ":" ";" parts "${rule}")
  list(GET parts 0 layer)
  list(GET parts 1 above)
  file(GLOB_RECURSE sources ${SOURCE_DIR}/src/${layer}/*.h ${SOURCE_DIR}/src/${layer}/*.cpp)
  foreach(source ${sources})
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"(${above})/")
    foreach(line ${includes})
      file(RELATIVE_PATH name ${SOURCE_DIR} ${source})
      string(APPEND faults "  ${name}: ${line}\n")
    endforeach()
  endforeach()
endforeach()
if(NOT faults STREQUAL "")
  message(FATAL_ERROR "a lower layer of src/ includes a header of a layer above it:\n${faults}")
endif()

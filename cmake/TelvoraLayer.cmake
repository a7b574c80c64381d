# telvora_layer_includes(TARGET INCLUDE_PATH)
# A layer exports its own headers and nothing else. The build tree gets a folder
# for the layer whose one entry is a link, at the layer's include path, to the
# layer's source folder (e.g. include/telvora_codec/mqtt/codec -> src/mqtt/codec).
# "mqtt/codec/X.h" then resolves for the codec and for whoever links it, and a
# lower layer that includes a higher layer's header does not compile.
function(telvora_layer_includes target include_path)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${include_path} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${include_path} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

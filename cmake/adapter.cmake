# An adapter into another host: a module named morvane.so in a folder of the
# build tree's bin/ (one folder below the plug-in, where it looks first in
# a build tree), on the host side, exporting only its host's entries (the
# version script `map`), installed into `install_dir` without execute bits.
# `from_definition` names the compile definition that holds the installed
# plug-in folder seen from `install_dir`; the target's MORVANE_PLUGIN_FROM
# property holds it too, for the tests.
function(morvane_adapter target source map output_folder install_dir from_definition)
  add_library(${target} MODULE ${source})
  target_link_libraries(${target} PRIVATE morvane_filter_host)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  file(RELATIVE_PATH plugin_from ${CMAKE_INSTALL_PREFIX}/${install_dir} ${CMAKE_INSTALL_PREFIX}/${MORVANE_PLUGIN_DIR})
  target_compile_definitions(${target} PRIVATE ${from_definition}="${plugin_from}")
  set_target_properties(${target} PROPERTIES MORVANE_PLUGIN_FROM "${plugin_from}" OUTPUT_NAME morvane PREFIX ""
                        CXX_VISIBILITY_PRESET hidden LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/${output_folder}
                        LINK_DEPENDS ${map})
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  if(NOT MORVANE_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,-z,defs)
  endif()
  add_dependencies(${target} morvane)
  install(TARGETS ${target} LIBRARY DESTINATION ${install_dir} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

# sord_validate over every Turtle file of the bundle together with the LV2
# specifications' data (and the schemas they build on). Its exit status is 0
# for some errors, so the verdict is its "Found 0 errors" line.
set(specs schemas atom buf-size core data-access event instance-access log midi options parameters patch
          port-groups port-props presets resize-port state time ui units urid worker)
set(files)
foreach(spec ${specs})
  file(GLOB ttl /usr/lib/lv2/${spec}.lv2/*.ttl)
  list(APPEND files ${ttl})
endforeach()
file(GLOB bundle_ttl ${BUNDLE}/*.ttl ${BUNDLE}/presets/*.ttl)
if(NOT bundle_ttl)
  message(FATAL_ERROR "no Turtle files in ${BUNDLE}")
endif()
execute_process(COMMAND ${SORD_VALIDATE} ${files} ${bundle_ttl}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
message("${out}${err}")
if(NOT "${out}${err}" MATCHES "Found 0 errors")
  message(FATAL_ERROR "sord_validate found errors in ${BUNDLE}")
endif()

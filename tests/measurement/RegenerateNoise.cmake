# Generates a noise resource again and compares it byte for byte with the one
# the build installed: the noise (and so every measured gain) must not
# depend on when or where it was made.
#   cmake -DGENERATOR=... -DKIND=pink -DSAMPLES=... -DINSTALLED=... -DFRESH=... -P RegenerateNoise.cmake
execute_process(COMMAND ${GENERATOR} ${KIND} ${SAMPLES} ${FRESH} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the noise generator failed: ${result}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${INSTALLED} ${FRESH} RESULT_VARIABLE differ)
file(REMOVE ${FRESH})
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "${KIND} noise made again differs from ${INSTALLED}")
endif()

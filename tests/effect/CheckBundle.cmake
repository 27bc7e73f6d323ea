# Checks the built component bundle: its executable exports the entries (and
# the call by which a host in the same process takes its log lines) and
# nothing else, and Info.plist names that entry under the effect's codes.
#   cmake -DBUNDLE=<...>/CathedrixEffect.component -DNM=<nm> -P CheckBundle.cmake
set(library ${BUNDLE}/Contents/Linux/CathedrixEffect.so)
if(NOT EXISTS ${library})
  message(FATAL_ERROR "no executable at ${library}")
endif()
execute_process(COMMAND ${NM} -D --defined-only ${library} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${library}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(exported "")
foreach(line ${lines})
  # Weak and unique symbols of the C++ runtime do not count.
  if(line MATCHES "^[0-9a-f]* ([A-Za-z]) (.*)$")
    set(kind ${CMAKE_MATCH_1})
    if(NOT kind MATCHES "[wWvVu]")
      list(APPEND exported ${CMAKE_MATCH_2})
    endif()
  endif()
endforeach()
list(REMOVE_ITEM exported CathedrixEntry AUCarbonViewCocoaWrapperEntry CathedrixSetLogSink)
if(exported)
  message(FATAL_ERROR "the effect exports more than its entries: ${exported}")
endif()
foreach(entry CathedrixEntry AUCarbonViewCocoaWrapperEntry)
  if(NOT symbols MATCHES "${entry}")
    message(FATAL_ERROR "the effect does not export ${entry}")
  endif()
endforeach()

file(READ ${BUNDLE}/Contents/Info.plist plist)
foreach(expected "<string>aufx</string>" "<string>Cath</string>" "<string>Quil</string>"
        "<string>CathedrixEntry</string>" "<string>com.quillmoss.audiounit.Cathedrix</string>"
        "<string>auvw</string>" "<string>cdRx</string>" "<string>AUCarbonViewCocoaWrapperEntry</string>")
  string(FIND "${plist}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "Info.plist lacks ${expected}")
  endif()
endforeach()
foreach(resource pinknoise.wav whitenoise.wav QuillmossCathedrix_CocoaViewFactory.bundle/Contents/Info.plist
        QuillmossCathedrix_CocoaViewFactory.bundle/Contents/Linux/QuillmossCathedrix_CocoaViewFactory.so
        QuillmossCathedrix_CocoaViewFactory.bundle/Contents/Resources/QuillmossCathedrix_CocoaView.ui
        QuillmossCathedrix_CocoaViewFactory.bundle/Contents/Resources/logo.png)
  if(NOT EXISTS ${BUNDLE}/Contents/Resources/${resource})
    message(FATAL_ERROR "the bundle lacks Resources/${resource}")
  endif()
endforeach()

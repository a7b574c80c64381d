# Instrumentation for the whole build, chosen by TELVORA_SANITIZE and TELVORA_FUZZ.
#   TELVORA_SANITIZE=address  AddressSanitizer and UndefinedBehaviorSanitizer; every report ends the program
#   TELVORA_SANITIZE=thread   ThreadSanitizer
#   TELVORA_FUZZ=ON           clang only: the code is instrumented for libFuzzer, ASan and UBSan,
#                             and the fuzz targets are built
# A target with the property TELVORA_NO_SANITIZE stays uninstrumented: a plugin
# that a foreign, uninstrumented program loads cannot start a sanitizer runtime.
set(telvora_sanitize_flags)
if(TELVORA_SANITIZE STREQUAL "address")
  list(APPEND telvora_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(TELVORA_SANITIZE STREQUAL "thread")
  list(APPEND telvora_sanitize_flags -fsanitize=thread)
elseif(NOT TELVORA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TELVORA_SANITIZE is \"address\", \"thread\" or empty, not \"${TELVORA_SANITIZE}\"")
endif()

if(TELVORA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TELVORA_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  if(TELVORA_SANITIZE STREQUAL "thread")
    message(FATAL_ERROR "TELVORA_FUZZ runs with ASan and UBSan; it does not combine with TELVORA_SANITIZE=thread")
  endif()
  set(telvora_sanitize_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
endif()

if(telvora_sanitize_flags)
  list(APPEND telvora_sanitize_flags -fno-omit-frame-pointer)
  foreach(flag IN LISTS telvora_sanitize_flags)
    string(REPLACE "," "$<COMMA>" flag "${flag}")
    set(flag "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:TELVORA_NO_SANITIZE>>>:${flag}>")
    add_compile_options("${flag}")
    add_link_options("${flag}")
  endforeach()
endif()

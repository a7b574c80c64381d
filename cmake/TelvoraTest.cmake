# add_telvora_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [ENV VAR=value ...] [TIMEOUT seconds])
# Builds one GoogleTest program and registers it with CTest. Every test runs
# headless and with a private HOME, so nothing touches the developer's files.
# Every test links telvora_test_support; fixtures come as LIBS (telvora_test_timers,
# telvora_test_broker, telvora_test_server, telvora_core_fakes). The application
# object follows the layer under test: a QApplication when it links telvora_ui,
# a QGuiApplication when it links telvora_core, else a QCoreApplication.
# The target telvora_tests builds every test program and what they start, and
# nothing else (no benchmarks, no demo): what a build that only runs the tests needs.
add_custom_target(telvora_tests)

function(add_telvora_test NAME)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${NAME} ${T_SOURCES})
  if("telvora_ui" IN_LIST T_LIBS)
    set(main telvora_test_main_widgets)
  elseif("telvora_core" IN_LIST T_LIBS)
    set(main telvora_test_main_gui)
  else()
    set(main telvora_test_main)
  endif()
  target_link_libraries(${NAME} PRIVATE ${T_LIBS} telvora_test_support ${main} GTest::gtest GTest::gmock)
  add_test(NAME ${NAME} COMMAND ${NAME})
  add_dependencies(telvora_tests ${NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${NAME} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TELVORA_SOURCE_DIR=${PROJECT_SOURCE_DIR};TELVORA_BINARY_DIR=${PROJECT_BINARY_DIR};${T_ENV}")
endfunction()

# Precompiled headers: the Qt and test framework headers every source of the
# project parses again cost about three seconds a file, a good part of a clean
# build. Only system headers go in: a change to a header of the project never
# rebuilds a precompiled header.
#
# A handful of host targets (telvora_pch_<level>) each compile one precompiled
# header; every other target that links Qt reuses the host of its level
# (REUSE_FROM). The level follows what the target links, directly or through
# other targets: QtCore, QtGui or QtWidgets, each with or without GoogleTest.
# A source so sees the Qt headers of the modules it links and no others. The
# headers reference none of the defines that differ between targets
# (QT_<module>_LIB, QT_TESTCASE_*, the project's own), so the compiler accepts
# one precompiled header for all of them; QtTest stays out because its headers
# do depend on such defines.
#
# telvora_precompile_targets() at the end of the top CMakeLists.txt assigns the
# hosts, after every target and its links exist. A target that sets
# DISABLE_PRECOMPILE_HEADERS, or TELVORA_NO_SANITIZE (its flags differ), keeps
# parsing its headers.
#
# ccache: sources compiled against a precompiled header are cached when ccache
# may ignore the header's defines and time macros (sloppiness), and GCC then
# needs -fpch-preprocess for ccache's preprocessor mode.

if(TELVORA_FUZZ)
  # The fuzz build compiles two files: a precompiled header would cost more than it saves.
  set(telvora_pch_default OFF)
else()
  set(telvora_pch_default ON)
endif()
option(TELVORA_PCH "Precompile the Qt and test framework headers" ${telvora_pch_default})

if(TELVORA_PCH AND TELVORA_CCACHE AND CMAKE_CXX_COMPILER_LAUNCHER STREQUAL TELVORA_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${TELVORA_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
  elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
  endif()
endif()

set(telvora_pch_std
  <algorithm> <chrono> <functional> <map> <memory> <mutex> <optional> <stdexcept> <string> <utility> <vector>)
set(telvora_pch_core
  <QtCore/QByteArray> <QtCore/QCoreApplication> <QtCore/QDateTime> <QtCore/QDeadlineTimer> <QtCore/QDir>
  <QtCore/QElapsedTimer> <QtCore/QFile> <QtCore/QFileInfo> <QtCore/QHash> <QtCore/QJsonArray>
  <QtCore/QJsonDocument> <QtCore/QJsonObject> <QtCore/QList> <QtCore/QLoggingCategory> <QtCore/QObject>
  <QtCore/QPointer> <QtCore/QRegularExpression> <QtCore/QSet> <QtCore/QString> <QtCore/QStringList>
  <QtCore/QThread> <QtCore/QTimer> <QtCore/QUuid> <QtCore/QVariant>)
set(telvora_pch_gui
  <QtGui/QAction> <QtGui/QColor> <QtGui/QFont> <QtGui/QGuiApplication> <QtGui/QImage> <QtGui/QPainter> <QtGui/QPixmap>
  <QtGui/QStandardItemModel> <QtGui/QTextDocument>)
set(telvora_pch_widgets
  <QtWidgets/QApplication> <QtWidgets/QCheckBox> <QtWidgets/QHBoxLayout>
  <QtWidgets/QLabel> <QtWidgets/QLineEdit> <QtWidgets/QListView> <QtWidgets/QPlainTextEdit>
  <QtWidgets/QPushButton> <QtWidgets/QStyledItemDelegate> <QtWidgets/QToolButton> <QtWidgets/QVBoxLayout>
  <QtWidgets/QWidget>)
set(telvora_pch_test <gmock/gmock.h> <gtest/gtest.h>)

# The link items that pass compile flags on: all of a target's own, and of what
# it links only the interface (a $<LINK_ONLY:...> item passes no flags).
function(_telvora_pch_direct_links target own out)
  get_target_property(aliased ${target} ALIASED_TARGET)
  if(aliased)
    set(target ${aliased})
  endif()
  get_target_property(imported ${target} IMPORTED)
  set(items)
  if(own AND NOT imported)
    get_target_property(items ${target} LINK_LIBRARIES)
  else()
    get_target_property(items ${target} INTERFACE_LINK_LIBRARIES)
  endif()
  set(links)
  foreach(item IN LISTS items)
    if(item AND NOT item MATCHES "\\$<" AND TARGET ${item})
      list(APPEND links ${item})
    endif()
  endforeach()
  set(${out} ${links} PARENT_SCOPE)
endfunction()

# Every target whose compile flags reach TARGET, TARGET's own links first.
function(_telvora_pch_reach target out)
  _telvora_pch_direct_links(${target} TRUE pending)
  set(seen)
  while(pending)
    list(POP_FRONT pending item)
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    _telvora_pch_direct_links(${item} FALSE more)
    list(APPEND pending ${more})
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The precompiled header level of TARGET (core, gui, widgets, with _test when
# it links GoogleTest), or nothing when it does not link Qt.
function(_telvora_pch_level target out)
  _telvora_pch_reach(${target} reach)
  set(level)
  if(reach MATCHES "(^|;)Qt6?::Widgets(;|$)")
    set(level widgets)
  elseif(reach MATCHES "(^|;)Qt6?::Gui(;|$)")
    set(level gui)
  elseif(reach MATCHES "(^|;)Qt6?::Core(;|$)")
    set(level core)
  endif()
  if(level AND reach MATCHES "(^|;)GTest::(gtest|gmock|GTest|Main|gtest_main|gmock_main)(;|$)")
    string(APPEND level _test)
  endif()
  set(${out} ${level} PARENT_SCOPE)
endfunction()

# The host target of LEVEL, created on first use.
function(_telvora_pch_host level out)
  set(host telvora_pch_${level})
  if(NOT TARGET ${host})
    set(source ${PROJECT_BINARY_DIR}/pch/${host}.cpp)
    if(NOT EXISTS ${source})
      file(WRITE ${source} "// Compiles the precompiled header that the project's targets reuse.\n")
    endif()
    add_library(${host} OBJECT ${source})
    set_target_properties(${host} PROPERTIES AUTOMOC OFF)
    set(headers ${telvora_pch_std} ${telvora_pch_core})
    if(level MATCHES "^(gui|widgets)")
      list(APPEND headers ${telvora_pch_gui})
      target_link_libraries(${host} PRIVATE Qt6::Gui)
    endif()
    if(level MATCHES "^widgets")
      list(APPEND headers ${telvora_pch_widgets})
      target_link_libraries(${host} PRIVATE Qt6::Widgets)
    endif()
    target_link_libraries(${host} PRIVATE Qt6::Core)
    if(level MATCHES "_test$")
      list(APPEND headers ${telvora_pch_test})
      target_link_libraries(${host} PRIVATE GTest::gtest GTest::gmock)
    endif()
    target_precompile_headers(${host} PRIVATE ${headers})
  endif()
  set(${out} ${host} PARENT_SCOPE)
endfunction()

# The targets defined in DIR and in the folders below it.
function(_telvora_pch_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _telvora_pch_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(telvora_precompile_targets)
  if(NOT TELVORA_PCH)
    return()
  endif()
  _telvora_pch_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR target MATCHES "^telvora_pch_")
      continue()
    endif()
    get_target_property(disabled ${target} DISABLE_PRECOMPILE_HEADERS)
    get_target_property(unsanitized ${target} TELVORA_NO_SANITIZE)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(disabled OR unsanitized OR own OR reused)
      continue()
    endif()
    _telvora_pch_level(${target} level)
    if(level)
      _telvora_pch_host(${level} host)
      target_precompile_headers(${target} REUSE_FROM ${host})
    endif()
  endforeach()
endfunction()

# What `cmake --install` puts under the prefix, and the .deb CPack builds from
# it (scripts/package). Only the program and its desktop files are installed:
# the libraries are static, and the tests, benchmarks and the demo's server
# pieces have no install rules.
install(TARGETS telvora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Relocations resolved at start and then read-only, as Debian builds its programs.
target_link_options(telvora PRIVATE LINKER:-z,relro LINKER:-z,now)

set(TELVORA_MAINTAINER "Ostrival Telvora maintainers <maintainers@ostrival.example>")
# Honours SOURCE_DATE_EPOCH, so a package built from a fixed date is reproducible.
string(TIMESTAMP TELVORA_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP TELVORA_RELEASE_TIME "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(out ${PROJECT_BINARY_DIR}/packaging)
configure_file(${packaging}/app.desktop.in ${out}/${TELVORA_APP_ID}.desktop @ONLY)
configure_file(${packaging}/app.metainfo.xml.in ${out}/${TELVORA_APP_ID}.metainfo.xml @ONLY)
configure_file(${packaging}/telvora.1.in ${out}/telvora.1 @ONLY)
configure_file(${packaging}/changelog.in ${out}/changelog @ONLY)
install(FILES ${out}/${TELVORA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${out}/${TELVORA_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Debian keeps manual pages and changelogs compressed, without a time stamp in the gzip header.
find_program(TELVORA_GZIP gzip REQUIRED)
set(compressed)
foreach(file telvora.1 changelog)
  add_custom_command(OUTPUT ${out}/${file}.gz
    COMMAND ${TELVORA_GZIP} -9 -n -f -k ${out}/${file}
    DEPENDS ${out}/${file}
    VERBATIM)
  list(APPEND compressed ${out}/${file}.gz)
endforeach()
add_custom_target(telvora_package_files ALL DEPENDS ${compressed})
install(FILES ${out}/telvora.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME telvora)
set(CPACK_PACKAGE_VENDOR Ostrival)
set(CPACK_PACKAGE_CONTACT "${TELVORA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client for the Telvora information and chat service")
set(CPACK_PACKAGE_DESCRIPTION "A single-window desktop client for the Telvora information and chat
service. For each stored server account it keeps one MQTT connection,
registers itself with the server, and shows the server's infos, the chats
the user may take part in, and a log of every connection event.
Passwords are kept in the desktop's credential store (Secret Service).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TELVORA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What is loaded at run time, which dpkg-shlibdeps cannot see: the SQLite
# driver of the database and the platform plugins that show the window (Qt's),
# and the TLS library the link loads for its first TLS connection, named by
# the package that holds it here (its name changes between releases).
set(TELVORA_RUNTIME_DEPENDS "libqt6sql6-sqlite, qt6-qpa-plugins")
find_package(OpenSSL 3 REQUIRED)
get_filename_component(telvora_libssl "${OPENSSL_SSL_LIBRARY}" REALPATH)
execute_process(COMMAND dpkg-query -S "${telvora_libssl}" OUTPUT_VARIABLE telvora_libssl_owner
                ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
if(telvora_libssl_owner MATCHES "^([^:]+):")
  string(APPEND TELVORA_RUNTIME_DEPENDS ", ${CMAKE_MATCH_1}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${TELVORA_RUNTIME_DEPENDS}")
# Qt's own texts (standard buttons, file dialogs) in the user's language; the
# program runs without them, in English there.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

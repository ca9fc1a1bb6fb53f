# What `cmake --install <build> --prefix <prefix>` puts into a prefix (~/.local, /usr/local), in
# the freedesktop layout: the program and its `qb` hard link in bin, the desktop entry named by
# the app's identifier in share/applications, its icon in the hicolor theme.
include(GNUInstallDirs)

install(TARGETS quillbarrow RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/src/desktop/shell/icon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${QB_APP_ID}.svg)

# The prefix is known only when installing: `qb` is linked and the entry's Exec line written then.
install(CODE "
  set(bin \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  # A hard link, as in the build folder: the face is chosen from the executable's own path.
  message(STATUS \"Installing: \$ENV{DESTDIR}\${bin}/qb\")
  file(REMOVE \"\$ENV{DESTDIR}\${bin}/qb\")
  file(CREATE_LINK \"\$ENV{DESTDIR}\${bin}/quillbarrow\" \"\$ENV{DESTDIR}\${bin}/qb\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\$ENV{DESTDIR}\${bin}/qb\")

  set(QB_EXEC \"\${bin}/quillbarrow\")
  set(QB_APP_ID \"${QB_APP_ID}\")
  # Inside the Exec line's quotes these would need escapes of their own.
  if(QB_EXEC MATCHES \"[\\\"`$\\\\\\\\]\" OR QB_EXEC MATCHES \"\\n\")
    message(FATAL_ERROR \"the install prefix \${CMAKE_INSTALL_PREFIX} cannot be named in a desktop entry\")
  endif()
  set(entry \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/${QB_APP_ID}.desktop\")
  message(STATUS \"Installing: \${entry}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/src/desktop/shell/app.desktop.in\" \"\${entry}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${entry}\")
")

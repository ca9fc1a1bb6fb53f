# The window shell compiles against GTK 3, WebKitGTK 4.1, libsoup 3, libnotify and the ayatana
# tray, but links none of them: their functions are stubs that open the libraries on first call
# (cmake/lazy), so only the desktop face ever loads them and `qb` starts as before.
pkg_check_modules(QB_GTK_SHELL REQUIRED webkit2gtk-4.1 gtk+-3.0 libsoup-3.0 libnotify ayatana-appindicator3-0.1)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/desktop/shell/gtk_shell.cpp PROPERTIES
  INCLUDE_DIRECTORIES "${QB_GTK_SHELL_INCLUDE_DIRS}"
  COMPILE_OPTIONS "-Wno-deprecated-declarations;-Wno-missing-field-initializers")
foreach(lib IN ITEMS glib gobject gio gtk webkit jsc soup notify appindicator)
  if(NOT TARGET qb_lazy_${lib})
    qb_lazy(${lib})
  endif()
  target_link_libraries(qb_desktop PRIVATE qb_lazy_${lib})
endforeach()

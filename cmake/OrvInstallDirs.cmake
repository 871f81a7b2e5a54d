# Where an install puts things. The module goes into the server's plug-in folder and the sample
# configuration into the server's configuration folder; both are cache variables, relative to the
# install prefix unless absolute. With the prefix /usr (the package) they are /usr/lib/orvane/plugin
# and /etc/orvane; with the default prefix /usr/local, /usr/local/lib/orvane/plugin and
# /usr/local/etc/orvane.
include(GNUInstallDirs)
set(OVSLEX_SERVER_PLUGIN_DIR "lib/orvane/plugin" CACHE STRING
  "The server's plug-in folder that receives ovslex.so (relative: under the install prefix)")
# Empty means the default, worked out at each configure so that a changed prefix moves it too.
set(OVSLEX_SERVER_CONF_DIR "" CACHE STRING
  "The server's configuration folder that receives ovslex.xml (relative: under the install prefix; \
empty: /etc/orvane with the prefix /usr, else etc/orvane)")
if(OVSLEX_SERVER_CONF_DIR)
  set(orv_conf_dir "${OVSLEX_SERVER_CONF_DIR}")
elseif(CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "/etc")
  set(orv_conf_dir "/etc/orvane")
else()
  set(orv_conf_dir "${CMAKE_INSTALL_SYSCONFDIR}/orvane")
endif()

# orv_full_install_path(<out> <dir>): <dir> as an absolute path under the configured prefix.
function(orv_full_install_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
orv_full_install_path(OVSLEX_SERVER_FULL_PLUGIN_DIR "${OVSLEX_SERVER_PLUGIN_DIR}")
orv_full_install_path(OVSLEX_SERVER_FULL_CONF_DIR "${orv_conf_dir}")

# Install-time step: the sample configuration into the server's configuration folder, never over an
# operator's file. A missing ovslex.xml is installed; an edited one is kept and the new sample is put
# beside it as ovslex.xml.sample. In: ORV_CONF_SOURCE (the sample), ORV_CONF_DIR (the folder,
# relative to the install prefix unless absolute).
if(IS_ABSOLUTE "${ORV_CONF_DIR}")
  set(dir "${ORV_CONF_DIR}")
else()
  set(dir "${CMAKE_INSTALL_PREFIX}/${ORV_CONF_DIR}")
endif()
set(installed "$ENV{DESTDIR}${dir}/ovslex.xml")
if(EXISTS "${installed}")
  file(SHA256 "${installed}" installed_sum)
  file(SHA256 "${ORV_CONF_SOURCE}" sample_sum)
  if(installed_sum STREQUAL sample_sum)
    message(STATUS "Up-to-date: ${installed}")
  else()
    file(INSTALL "${ORV_CONF_SOURCE}" DESTINATION "${dir}" RENAME ovslex.xml.sample
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    message(STATUS "Kept: ${installed} (it differs from the sample; compare with ovslex.xml.sample)")
  endif()
else()
  file(INSTALL "${ORV_CONF_SOURCE}" DESTINATION "${dir}"
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

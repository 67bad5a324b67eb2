# The Debian package (scripts/package runs `cpack -G DEB`): the host and the terminal client in /usr/bin, and
# the native messaging manifest in the system folders of Google Chrome, Chromium and Microsoft Edge.
# Only these files have install rules, all in the component "runtime", and the package is made from that
# component alone; tests, benchmarks and the test support library are never installed.

# The manifests name the host by its absolute path, so a plain `cmake --install` goes where the package goes.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Install prefix" FORCE)
endif()
set(MARROWLIGHT_HOST_PATH "${CMAKE_INSTALL_PREFIX}/bin/marrowlight")

# allowed_origins: one origin per extension ID, trimmed, lower-cased, without empty pieces and repeats.
string(REPLACE "," ";" _ids "${MARROWLIGHT_EXTENSION_IDS}")
set(_origins "")
foreach(_id IN LISTS _ids)
  string(STRIP "${_id}" _id)
  string(TOLOWER "${_id}" _id)
  if(_id STREQUAL "")
    continue()
  endif()
  # Chromium and Edge extension IDs are 32 letters a to p; anything else would give a manifest no browser
  # accepts for the extension.
  string(LENGTH "${_id}" _length)
  if(NOT _id MATCHES "^[a-p]+$" OR NOT _length EQUAL 32)
    message(FATAL_ERROR "MARROWLIGHT_EXTENSION_IDS: \"${_id}\" is not an extension ID")
  endif()
  list(APPEND _origins "chrome-extension://${_id}/")
endforeach()
list(REMOVE_DUPLICATES _origins)
if(NOT _origins)
  message(FATAL_ERROR "MARROWLIGHT_EXTENSION_IDS names no extension: no browser could start the host")
endif()

# The manifest in the host's own format: two-space indentation, keys in this order, no final line feed.
list(JOIN _origins "\",\n    \"" _origin_lines)
set(_manifest "{
  \"name\": \"org.marrowlight.native\",
  \"description\": \"Marrowlight DLNA native companion\",
  \"path\": \"${MARROWLIGHT_HOST_PATH}\",
  \"type\": \"stdio\",
  \"allowed_origins\": [
    \"${_origin_lines}\"
  ]
}")
set(_manifest_file "${CMAKE_BINARY_DIR}/packaging/org.marrowlight.native.json")
# Written only when it changes, so a reconfigure leaves its time stamp alone.
file(WRITE "${_manifest_file}.new" "${_manifest}")
configure_file("${_manifest_file}.new" "${_manifest_file}" COPYONLY)

install(TARGETS marrowlight marrowlight-cli RUNTIME DESTINATION bin COMPONENT runtime)
# Where each browser looks for system-wide hosts: Google Chrome, Chromium, Microsoft Edge.
foreach(_dir /etc/opt/chrome/native-messaging-hosts /etc/chromium/native-messaging-hosts
    /etc/opt/edge/native-messaging-hosts)
  install(FILES "${_manifest_file}" DESTINATION "${_dir}" COMPONENT runtime
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME marrowlight)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Marrowlight")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Marrowlight: casts and saves web video for its browser extension")
# The summary is the first line of the control file's Description; this is the text under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The companion process of the Marrowlight browser extension, started by
the browser through native messaging. It finds DLNA/UPnP renderers (smart
TVs, boxes) on the local networks and casts web video and browser tabs to
them through its own media proxy, and saves web video (direct files, HLS).
The package registers the host with Google Chrome, Chromium and Microsoft
Edge, and installs marrowlight-cli, a terminal client.")
set(CPACK_PACKAGE_CONTACT "Marrowlight developers <maintainers@marrowlight.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The architecture is left to CPack, which asks dpkg --print-architecture.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# libcurl is opened with dlopen on first use (src/http/curl_api.cpp), so dpkg-shlibdeps cannot see it;
# FFmpeg is a program the host runs. The linked libraries come from dpkg-shlibdeps (package dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, libcurl4")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
# One package from the "runtime" component only. The manifests are plain package files, not conffiles (no
# control file "conffiles" is shipped), so removing the package takes them away.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};runtime;/")
include(CPack)

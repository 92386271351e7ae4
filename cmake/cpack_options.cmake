# SPDX-License-Identifier: MIT
# What differs between the packages, read by cpack for each one it makes.
if(CPACK_GENERATOR STREQUAL "DEB")
  # A distribution's package: under /usr, with Debian's copyright file and
  # changelog beside the documents.
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_PEEPHOLE_DEB_PROJECTS}")
endif()

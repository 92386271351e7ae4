# SPDX-License-Identifier: MIT
# What differs between the packages, read by cpack for each one it makes.
if(CPACK_GENERATOR STREQUAL "DEB")
  # Distribution packages: under /usr, with Debian's copyright file and
  # changelog beside each package's documents (packaging.cmake), and each
  # .deb's summary the first line of its own description.
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()

# SPDX-License-Identifier: MIT
# The release: the man page, what is installed, and the packages.
#
#   cmake --install build [--prefix DIR]           the program, its documents and
#                                                  the library
#   cmake --build build --target package           peephole-VERSION-Linux.tar.gz and
#                                                  three .deb packages
#   cmake --build build-windows --target package   peephole-VERSION-win64.zip
#
# What is installed falls into three components, each a .deb of its own:
#   program      the program, its man page, documents and example (peephole)
#   library      the shared library (libpeephole0, by the interface number)
#   development  peephole.h, the static library, the link libpeephole.so, the
#                CMake package and the pkg-config file (libpeephole-dev)
# The .tar.gz and the Windows .zip hold all three.
#
# The version is set once, by project(). NEWS.md's top entry must be for that
# version; its date is the release date the man page and the Debian changelog
# carry, so a rebuild of one release always writes the same documents.

set(news_file ${PROJECT_SOURCE_DIR}/NEWS.md)
set(license_file ${PROJECT_SOURCE_DIR}/LICENSE)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${news_file} ${license_file})

set(news_heading "^## ([^ ]+) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
file(STRINGS ${news_file} top_heading REGEX "^## " LIMIT_COUNT 1)
if(NOT top_heading MATCHES "${news_heading}" OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "NEWS.md's first entry must be \"## ${PROJECT_VERSION} (YYYY-MM-DD)\", "
    "for the version project() sets; it is \"${top_heading}\"")
endif()
set(PEEPHOLE_RELEASE_DATE ${CMAKE_MATCH_2}-${CMAKE_MATCH_3}-${CMAKE_MATCH_4})

set(PEEPHOLE_MAINTAINER "the peephole authors <peephole@example.org>" CACHE STRING
  "Name and mail address of whoever builds the .deb: its Maintainer, and the changelog's signer")

# The date of a NEWS.md entry as a Debian changelog wants it (RFC 5322, at
# midnight UTC); the day of the week is Sakamoto's formula.
function(debian_date out year month day)
  set(y ${year})
  if(month LESS 3)
    math(EXPR y "${year} - 1")
  endif()
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR m "${month} - 1")
  list(GET offsets ${m} offset)
  math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET weekdays ${weekday} weekday_name)
  list(GET months ${m} month_name)
  set(${out} "${weekday_name}, ${day} ${month_name} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

# NEWS.md rewritten as the Debian changelog of a native package: one entry a
# version, each "- " item a "* " item. The items' lines must stay short enough
# for the changelog's 80 columns.
function(write_debian_changelog out)
  file(STRINGS ${news_file} lines)
  set(text "")
  set(signature "")
  foreach(line IN LISTS lines)
    if(line MATCHES "${news_heading}")
      string(APPEND text "${signature}")
      debian_date(date ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
      string(APPEND text "${PROJECT_NAME} (${CMAKE_MATCH_1}) unstable; urgency=medium\n\n")
      set(signature "\n -- ${PEEPHOLE_MAINTAINER}  ${date}\n\n")
    elseif(signature AND line MATCHES "^- (.*)")
      string(APPEND text "  * ${CMAKE_MATCH_1}\n")
    elseif(signature AND line MATCHES "^  (.*)")
      string(APPEND text "    ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  string(REGEX REPLACE "\n\n$" "\n" text "${text}${signature}")
  file(WRITE ${out} "${text}")
endfunction()

# LICENSE in Debian's machine-readable copyright format. Debian calls the MIT
# licence in this wording "Expat", as "MIT" names several licences there.
function(write_debian_copyright out)
  file(READ ${license_file} license)
  if(NOT license MATCHES "Copyright \\(c\\) ([0-9]+) ([^\n]+)\n\n(.*)$")
    message(FATAL_ERROR "LICENSE has no \"Copyright (c) YEAR HOLDER\" line")
  endif()
  set(notice "Copyright: ${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
  string(STRIP "${CMAKE_MATCH_3}" body)
  string(REGEX REPLACE "\n\n" "\n.\n" body "${body}")
  string(REGEX REPLACE "\n" "\n " body "${body}")
  file(WRITE ${out}
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: ${PROJECT_NAME}\n\n"
    "Files: *\n${notice}\nLicense: Expat\n\n"
    "License: Expat\n ${body}\n")
endfunction()

# gzip at its highest level and without a name or a time stamp, as Debian
# wants man pages and changelogs, and the same bytes from every build.
function(gzip_file in out)
  execute_process(COMMAND ${GZIP_PROGRAM} -9 -n -c ${in} OUTPUT_FILE ${out}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${in}")
  endif()
endfunction()

set(doc_files README.md NEWS.md LICENSE)
list(TRANSFORM doc_files PREPEND ${PROJECT_SOURCE_DIR}/)
if(WIN32)
  # The .zip unpacks to one folder: the program in bin/, beside the DLL, and
  # its documents at the top, as a Windows user opens them: named .txt, in
  # UTF-8 with its byte order mark and CR LF line breaks (made from the
  # sources as the build runs, cmake/crlf.cmake); and in examples/ the example
  # listing, the bytes the program writes for it and the batch and PowerShell
  # scripts that run the program on a folder of listings, byte for byte as
  # they are. README.txt is the guide to running the program and to building
  # against the library (doc/windows-readme.txt).
  set(win_doc_dir ${CMAKE_CURRENT_BINARY_DIR}/doc)
  set(win_docs "")
  foreach(pair doc/windows-readme.txt:README.txt NEWS.md:NEWS.txt LICENSE:LICENSE.txt)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    add_custom_command(OUTPUT ${win_doc_dir}/${to}
      COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/${from} -DOUT=${win_doc_dir}/${to}
              -P ${CMAKE_CURRENT_LIST_DIR}/crlf.cmake
      DEPENDS ${PROJECT_SOURCE_DIR}/${from} ${CMAKE_CURRENT_LIST_DIR}/crlf.cmake
      COMMENT "${to} with CR LF line breaks" VERBATIM)
    list(APPEND win_docs ${win_doc_dir}/${to})
  endforeach()
  add_custom_target(windows_docs ALL DEPENDS ${win_docs})
  # The program is stripped as it is linked (see CMakeLists.txt): strip
  # would put the time it runs into it, so neither `cmake --install --strip`
  # nor CPack runs it on the Windows build.
  set(CMAKE_STRIP "")
  install(TARGETS peephole RUNTIME DESTINATION bin COMPONENT program)
  install(FILES ${win_docs} DESTINATION . COMPONENT program)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/countdown.lst
    ${PROJECT_SOURCE_DIR}/examples/countdown.expected ${PROJECT_SOURCE_DIR}/examples/build.bat
    ${PROJECT_SOURCE_DIR}/examples/build.ps1 DESTINATION examples COMPONENT program)
  set(CPACK_GENERATOR ZIP)
else()
  find_program(GZIP_PROGRAM gzip REQUIRED)
  set(doc_dir ${CMAKE_CURRENT_BINARY_DIR}/doc)
  configure_file(${PROJECT_SOURCE_DIR}/doc/peephole.1.in ${doc_dir}/peephole.1 @ONLY)
  gzip_file(${doc_dir}/peephole.1 ${doc_dir}/peephole.1.gz)
  write_debian_changelog(${doc_dir}/changelog)
  gzip_file(${doc_dir}/changelog ${doc_dir}/changelog.gz)
  write_debian_copyright(${doc_dir}/copyright)

  install(TARGETS peephole RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
  install(FILES ${doc_dir}/peephole.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT program)
  install(FILES ${doc_files} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/countdown.lst
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT program)
  # Debian's own documents, in each package's folder: they go into the .deb
  # packages only, which cpack makes a component at a time; an install of
  # everything, and the .tar.gz, have LICENSE and NEWS.md.
  foreach(pair program:${PROJECT_NAME} library:libpeephole${PEEPHOLE_ABI}
      development:libpeephole-dev)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES ${doc_dir}/copyright ${doc_dir}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
  set(PEEPHOLE_LIBRARY_PACKAGE libpeephole${PEEPHOLE_ABI})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/libpeephole.lintian-overrides
    ${doc_dir}/${PEEPHOLE_LIBRARY_PACKAGE} @ONLY)
  install(FILES ${doc_dir}/${PEEPHOLE_LIBRARY_PACKAGE}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    COMPONENT library EXCLUDE_FROM_ALL)
  set(CPACK_GENERATOR TGZ DEB)
endif()

# The library: the header, both libraries, and what finds them, relocatable
# (every path in the CMake package and the .pc files is taken from where they
# lie). On Windows the DLL goes to bin/, beside peephole.exe, where a program
# linked against it finds it once it is copied beside that program or bin/ is
# on PATH; its import library and the static library are in lib/.
if(WIN32)
  set(dll_dir bin)
else()
  set(dll_dir ${CMAKE_INSTALL_LIBDIR})
endif()
install(TARGETS peephole_shared EXPORT peephole
  RUNTIME DESTINATION ${dll_dir} COMPONENT library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
    NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(TARGETS peephole_static EXPORT peephole
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/lib/peephole.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development)

# The CMake package: find_package(peephole CONFIG) gives peephole::peephole
# (the shared library) and peephole::peephole_static. Any 1.x release will do
# for a caller that asks for 1.y, y up to x.
set(cmake_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${PROJECT_NAME})
install(EXPORT peephole NAMESPACE peephole:: FILE peephole-targets.cmake
  DESTINATION ${cmake_package_dir} COMPONENT development)
include(CMakePackageConfigHelpers)
if(WIN32)
  set(PEEPHOLE_FIND_THREADS "")
else()
  set(PEEPHOLE_FIND_THREADS "find_dependency(Threads)")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/peephole-config.cmake.in
  ${PROJECT_BINARY_DIR}/peephole-config.cmake @ONLY)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/peephole-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/peephole-config.cmake
  ${PROJECT_BINARY_DIR}/peephole-config-version.cmake
  DESTINATION ${cmake_package_dir} COMPONENT development)

# The pkg-config files, relocatable: their prefix is found from where they
# lie. peephole.pc links the shared library (on Windows the DLL, through its
# import library, with PEEPHOLE_SHARED defined); peephole-static.pc names the
# archive itself and what it needs of the C++ runtime, as -lpeephole would
# find the shared library first wherever both lie. The Libs.private of
# peephole.pc is for a link that takes no shared library at all (cc -static
# with pkg-config --static).
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH PEEPHOLE_PC_PREFIX /prefix/${pc_dir} /prefix)
string(REGEX REPLACE "/$" "" PEEPHOLE_PC_PREFIX "${PEEPHOLE_PC_PREFIX}")
if(WIN32)
  # The import library is named whole, as -lpeephole would take the static
  # library in a link with -static.
  set(PEEPHOLE_PC_SHARED_CFLAGS " -DPEEPHOLE_SHARED")
  set(PEEPHOLE_PC_LIBS "\${libdir}/libpeephole.dll.a")
  set(PEEPHOLE_PC_RUNTIME "-lstdc++ -lpthread")
  # The DLL holds the C++ runtime: a program linked with it needs no more.
  set(PEEPHOLE_PC_PRIVATE "")
else()
  set(PEEPHOLE_PC_SHARED_CFLAGS "")
  set(PEEPHOLE_PC_LIBS "-L\${libdir} -lpeephole")
  set(PEEPHOLE_PC_RUNTIME "-lstdc++ -lm -pthread")
  set(PEEPHOLE_PC_PRIVATE "${PEEPHOLE_PC_RUNTIME}")
endif()
foreach(pc peephole peephole-static)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${pc_dir} COMPONENT development)
endforeach()

set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "shorten stack-machine listings by merging pushes and folding unit steps")
# The long description keeps its line breaks in the .deb's control file.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "peephole reads a listing of stack-machine instructions, one instruction a"
  "line with string operands in single quotes, and writes a shorter listing"
  "that does the same work. A run of consecutive push lines becomes one line"
  "that pushes every operand, and a push of '1' followed by subtract or oldAdd"
  "becomes a single decrement or increment. Every other line is copied through"
  "byte for byte; the listing is never parsed, each decision being a plain text"
  "match on one line or on two. Input is read as the Windows console reads"
  "text, and every line break is written as CR LF."
  ""
  "The outcome of a run is reported on standard output by a code word and in"
  "the exit status; a failed run leaves the output listing as it was.")
# Each .deb's description: its summary, then what it holds (cpack_options.cmake
# keeps the summary above off them).
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION
  "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
string(JOIN "\n" library_description
  "libpeephole gives a program the rewrite that the peephole command runs, as C"
  "functions: a listing held in memory, or one that comes in pieces of any"
  "size, is rewritten into the bytes the command writes for it, on as many"
  "threads as it is worth. The library never prints and keeps no global"
  "state.")
string(JOIN "\n" CPACK_DEBIAN_LIBRARY_DESCRIPTION
  "rewrite stack-machine listings in process (shared library)"
  "${library_description}"
  ""
  "This package holds the shared library.")
string(JOIN "\n" CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "rewrite stack-machine listings in process (development files)"
  "${library_description}"
  ""
  "This package holds what a program is built against: the header"
  "peephole.h, the static library, the CMake package and the pkg-config file.")
set(CPACK_PACKAGE_VENDOR "the peephole authors")
set(CPACK_PACKAGE_CONTACT "${PEEPHOLE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${license_file})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# One .deb a component; the .tar.gz and the .zip take all of them at once.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program library development)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libpeephole${PEEPHOLE_ABI})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libpeephole-dev)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The shlibs file tells dpkg-shlibdeps of a program built against the
# library which package gives it, and from which version on (cpack writes
# one for each package that holds a shared library: libpeephole0 alone). The
# trigger has the dynamic linker's cache made anew as the library comes and
# goes.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "libpeephole${PEEPHOLE_ABI} (= ${PROJECT_VERSION})")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_options.cmake)
# Packages land in the build folder, wherever cpack is started from.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
# No source package: CPack's packs the whole source folder, build folders and
# their packages included. A source archive of the tracked files comes from
# git (see the README). CPack always writes its source configuration, and its
# package_source target exists only beside a file of the usual name.
set(CPACK_SOURCE_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackSourceConfig.unused.cmake)
include(CPack)

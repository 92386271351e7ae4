# SPDX-License-Identifier: MIT
# Copies the UTF-8 text file IN to OUT as Windows editors read text best:
# every line break as CR LF (one that is CR LF already stays one), and the
# UTF-8 byte order mark first, so that Notepad of every version shows the
# characters outside ASCII (the dashes and arrows of the documents) as they are.
#
#   cmake -DIN=doc/windows-readme.txt -DOUT=README.txt -P crlf.cmake
file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
string(ASCII 239 187 191 byte_order_mark)
file(WRITE "${OUT}" "${byte_order_mark}${text}")

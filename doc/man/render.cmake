# SPDX-License-Identifier: MIT
# Turns one scdoc source into a roff page:
#   cmake -DSCDOC=/usr/bin/scdoc -DIN=page.3.scd -DOUT=man3/page.3 -P render.cmake
# Clean-ups of scdoc's output, so that the lint can accept no message:
#  - scdoc opens every section and closes every block with a paragraph
#    macro; the ones that directly follow a heading, precede a heading or
#    another paragraph, or end the page do nothing, and are dropped; one
#    that closes an indented block moves after the block's end;
#  - scdoc writes each paragraph as one input line; text lines in fill mode
#    are broken at blanks to at most 80 bytes, which changes nothing in the
#    output (a line end is a blank there).
execute_process(COMMAND ${SCDOC}
  INPUT_FILE ${IN}
  OUTPUT_VARIABLE roff
  ERROR_VARIABLE err
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "scdoc ${IN}: ${err}")
endif()

# The man macros' .TH turns hyphenation back on, so scdoc's .nh before it is
# lost and identifiers get broken at underscores: say it after .TH instead.
string(REGEX REPLACE "\n\\.nh\n" "\n" roff "${roff}")
string(REGEX REPLACE "(\n\\.TH [^\n]*)\n" "\\1\n.nh\n" roff "${roff}")

set(before "")
while(NOT roff STREQUAL before)
  set(before "${roff}")
  string(REGEX REPLACE "(\n\\.(SH|SS|TH)[^\n]*)\n\\.P\n" "\\1\n" roff "${roff}")
  string(REGEX REPLACE "\n\\.P\n(\\.(SH|SS|P)[ \n])" "\n\\1" roff "${roff}")
  string(REGEX REPLACE "\n\\.P\n*$" "\n" roff "${roff}")
  # A paragraph closing an indented block belongs after it.
  string(REGEX REPLACE "\n\\.P\n\\.RE\n" "\n.RE\n.P\n" roff "${roff}")
endwhile()

# A break goes at a blank that is not escaped, and never before a character
# that would turn the new line into a request (a dot or an apostrophe) or
# before another blank (a line starting with one breaks the output).
function(drannel_wrap line out_var)
  set(done "")
  string(LENGTH "${line}" len)
  while(len GREATER 80)
    set(cut -1)
    foreach(pos RANGE 80 1 -1)
      string(SUBSTRING "${line}" ${pos} 1 c)
      if(NOT c STREQUAL " ")
        continue()
      endif()
      math(EXPR before "${pos} - 1")
      math(EXPR after "${pos} + 1")
      string(SUBSTRING "${line}" ${before} 1 b)
      string(SUBSTRING "${line}" ${after} 1 a)
      if(b STREQUAL "\\" OR a STREQUAL "." OR a STREQUAL "'" OR a STREQUAL " " OR a STREQUAL "")
        continue()
      endif()
      set(cut ${pos})
      break()
    endforeach()
    if(cut EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${line}" 0 ${cut} head)
    math(EXPR from "${cut} + 1")
    string(SUBSTRING "${line}" ${from} -1 line)
    string(APPEND done "${head}\n")
    string(LENGTH "${line}" len)
  endwhile()
  set(${out_var} "${done}${line}" PARENT_SCOPE)
endfunction()

set(rest "${roff}")
set(roff "")
set(nofill FALSE)
while(NOT rest STREQUAL "")
  string(FIND "${rest}" "\n" nl)
  if(nl EQUAL -1)
    set(line "${rest}")
    set(rest "")
  else()
    string(SUBSTRING "${rest}" 0 ${nl} line)
    math(EXPR nl "${nl} + 1")
    string(SUBSTRING "${rest}" ${nl} -1 rest)
  endif()
  if(line MATCHES "^\\.nf")
    set(nofill TRUE)
  elseif(line MATCHES "^\\.fi")
    set(nofill FALSE)
  elseif(NOT nofill AND NOT line MATCHES "^[.']" AND NOT line MATCHES "\t")
    drannel_wrap("${line}" line)
  endif()
  string(APPEND roff "${line}\n")
endwhile()

file(WRITE ${OUT}.tmp "${roff}")
file(RENAME ${OUT}.tmp ${OUT})

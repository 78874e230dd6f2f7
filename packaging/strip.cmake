# Run by CPack after installing into its staging directory: strips what the
# packages hold as Debian's dh_strip does, so that they carry neither debug
# information nor the compiler's notes. Programs and plugins lose their
# symbol tables too; the static library keeps the symbols it links by.
set(strip strip --remove-section=.comment --remove-section=.note)
file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS files)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 8 HEX)
  if(magic MATCHES "^7f454c46")  # ELF: a program or a shared object
    set(command ${strip} --strip-unneeded)
  elseif(magic STREQUAL "213c617263683e0a")  # "!<arch>\n": a static library
    set(command ${strip} --strip-debug --enable-deterministic-archives)
  else()
    continue()
  endif()
  execute_process(COMMAND ${command} "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot strip ${file}")
  endif()
endforeach()

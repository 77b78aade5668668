# The command line on PATH: /usr/bin/quenmarrow-vpn, a link to the program under /opt, with its
# bash completion and its manual page. The manual page is made from the program's own --help
# and --version by help2man, so it never tells other commands than the program takes.
# Included from packaging/CMakeLists.txt before CPack.

set(QM_COMMAND_NAME quenmarrow-vpn)

# A link made here and installed as it is (install keeps links): absolute, since it crosses from
# /usr to /opt.
set(QM_COMMAND_LINK ${CMAKE_CURRENT_BINARY_DIR}/bin/${QM_COMMAND_NAME})
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/bin)
file(CREATE_LINK ${QM_INSTALL_DIR}/quenmarrow_vpn ${QM_COMMAND_LINK} SYMBOLIC)
install(FILES ${QM_COMMAND_LINK} DESTINATION usr/bin)

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/quenmarrow-vpn.bash-completion
  DESTINATION usr/share/bash-completion/completions RENAME ${QM_COMMAND_NAME}
  PERMISSIONS ${QM_DATA_PERMISSIONS})

find_program(QM_HELP2MAN help2man)
if(QM_HELP2MAN)
  set(QM_MANPAGE ${CMAKE_CURRENT_BINARY_DIR}/${QM_COMMAND_NAME}.1)
  add_custom_command(
    OUTPUT ${QM_MANPAGE}.gz
    # The help text is Russian: help2man reads it as UTF-8 only in a UTF-8 locale of its own
    # (-L), and the page's NAME line comes from a file for the same reason (an argument would
    # be encoded twice).
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8
            ${QM_HELP2MAN} -L C.UTF-8 --no-info --no-discard-stderr --section=1
            --include=${CMAKE_CURRENT_SOURCE_DIR}/quenmarrow-vpn.h2m
            --output=${QM_MANPAGE} $<TARGET_FILE:quenmarrow_vpn>
    COMMAND ${QM_GZIP} -9 -n -f ${QM_MANPAGE}
    DEPENDS quenmarrow_vpn ${CMAKE_CURRENT_SOURCE_DIR}/quenmarrow-vpn.h2m
    COMMENT "Making the manual page from the program's --help")
  add_custom_target(qm_manpage ALL DEPENDS ${QM_MANPAGE}.gz)
  install(FILES ${QM_MANPAGE}.gz DESTINATION usr/share/man/man1 PERMISSIONS ${QM_DATA_PERMISSIONS})
else()
  message(STATUS "help2man not found: the packages carry no manual page (tools/install-deps.sh)")
endif()

# Directories that the system's own packages own (added to the rpm's exclusions before CPack).
set(QM_COMMAND_SYSTEM_DIRS
  /usr/bin /usr/share/man /usr/share/man/man1
  /usr/share/bash-completion /usr/share/bash-completion/completions)

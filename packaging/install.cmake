# Install rules, used by `cmake --install` and by the Debian package (debian/).
# The service is a daemon (sbin, as nginx is); the measuring client is a user's tool (bin).
# The systemd unit is debian/brontavel.service: dh_installsystemd installs it and writes the
# maintainer scripts that enable and start it.
include(GNUInstallDirs)

install(TARGETS brontavel RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
set(manPages brontavel.8)
install(TARGETS brontavel-measure RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# What brontavel-measure.timer measures (debian/brontavel.brontavel-measure.*): a conffile.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/default/brontavel-measure DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default)
list(APPEND manPages brontavel-measure.1)

# Man pages are written in Markdown and turned into roff by pandoc.
find_program(PANDOC_EXECUTABLE pandoc)
if(PANDOC_EXECUTABLE)
  set(manOutputs)
  foreach(page IN LISTS manPages)
    set(source ${CMAKE_CURRENT_LIST_DIR}/man/${page}.md)
    set(output ${CMAKE_BINARY_DIR}/man/${page})
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      # Not "smart": it would print every "--option" with an en dash that no shell takes.
      COMMAND ${PANDOC_EXECUTABLE} --standalone --from markdown-smart --to man ${source} --output ${output}
      DEPENDS ${source}
      COMMENT "Man page ${page}"
      VERBATIM)
    list(APPEND manOutputs ${output})
    string(REGEX MATCH "[0-9]$" section ${page})
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  add_custom_target(manPages ALL DEPENDS ${manOutputs})
else()
  message(STATUS "pandoc not found (Debian: pandoc): the man pages are neither built nor installed")
endif()

# Eseguito da cpack dopo aver installato i file nella cartella da cui fa il
# pacchetto: le cartelle, che nascono con i permessi della umask di chi
# costruisce, nei pacchetti hanno sempre rwxr-xr-x.
file(GLOB_RECURSE cartelle LIST_DIRECTORIES true
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(cartella IN LISTS cartelle)
  if(IS_DIRECTORY "${cartella}")
    file(CHMOD "${cartella}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
      GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()

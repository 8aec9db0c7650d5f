# I file che si distribuiscono, tutti insieme: ogni piattaforma attraverso
# il suo workflow, che costruisce, prova e impacchetta, poi i pacchetti in
# build/rilascio con SHA256SUMS, nel formato di sha256sum.  Lo stesso commit
# da' gli stessi file, e quindi lo stesso SHA256SUMS.
# Uso, dalla cartella delle sorgenti: cmake -P cmake/rilascio.cmake
cmake_minimum_required(VERSION 3.25)
get_filename_component(sorgenti ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(rilascio ${sorgenti}/build/rilascio)

# I preset e quanti pacchetti ne vengono: .deb e .tar.gz per Linux, lo zip
# per Windows.
set(da_costruire release linux-arm64 windows-x86)
set(quanti_attesi 2 2 1)
set(pacchetti)
foreach(preset attesi IN ZIP_LISTS da_costruire quanti_attesi)
  execute_process(COMMAND ${CMAKE_COMMAND} --workflow --preset ${preset}
    WORKING_DIRECTORY ${sorgenti} COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB fatti ${sorgenti}/build/${preset}/pacchetti/ordina*.deb
    ${sorgenti}/build/${preset}/pacchetti/ordina-*.tar.gz
    ${sorgenti}/build/${preset}/pacchetti/ordina-*.zip)
  list(LENGTH fatti quanti)
  if(NOT quanti EQUAL attesi)
    message(FATAL_ERROR "${preset}: attesi ${attesi} pacchetti, trovati «${fatti}»")
  endif()
  list(APPEND pacchetti ${fatti})
endforeach()

file(REMOVE_RECURSE ${rilascio})
file(COPY ${pacchetti} DESTINATION ${rilascio})
set(impronte "")
list(TRANSFORM pacchetti REPLACE "^.*/" "")
list(SORT pacchetti)
foreach(nome IN LISTS pacchetti)
  file(SHA256 ${rilascio}/${nome} impronta)
  string(APPEND impronte "${impronta}  ${nome}\n")
endforeach()
file(WRITE ${rilascio}/SHA256SUMS "${impronte}")
message(STATUS "Rilascio in ${rilascio}:\n${impronte}")

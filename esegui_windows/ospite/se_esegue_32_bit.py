"""Esegue COMANDO se questa macchina esegue programmi a 32 bit.  Dove il
kernel li rifiuta (Exec format error) la prova non puo' dire nulla: esce con
77, che ctest conta come saltata, e ne scrive il motivo.

Uso: se_esegue_32_bit.py CARICATORE COMANDO...

Con CARICATORE - si prova un programma i386 minimo, fatto qui, che esce
subito con 0: risponde alla stessa domanda (il kernel esegue i programmi a
32 bit?) senza avviare Wine, alla configurazione e dove il caricatore di
Wine a 32 bit manca.  Ogni altro errore nell'eseguire la prova si dice in
una riga, con stato 1.
"""

import errno
import os
import struct
import subprocess
import sys

SALTATA = 77
MFD_EXEC = 0x10

# Intestazione ELF a 32 bit, un segmento caricabile e il codice:
# mov eax, 1; xor ebx, ebx; int 0x80 (exit(0)).
CODICE = bytes.fromhex("b801000000" "31db" "cd80")
INDIRIZZO = 0x08048000
ELF_I386 = (
    b"\x7fELF\x01\x01\x01" + bytes(9)
    + struct.pack("<HHIIIIIHHHHHH", 2, 3, 1, INDIRIZZO + 84, 52, 0, 0, 52,
                  32, 1, 0, 0, 0)
    + struct.pack("<IIIIIIII", 1, 0, INDIRIZZO, INDIRIZZO, 84 + len(CODICE),
                  84 + len(CODICE), 5, 0x1000)
    + CODICE)


def prova(caricatore, **opzioni):
    subprocess.run([caricatore, "--version"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False, **opzioni)


if len(sys.argv) < 3:
    sys.exit(__doc__[__doc__.index("Uso:"):].split("\n\n")[0])
caricatore, comando = sys.argv[1], sys.argv[2:]
nome = "un programma i386 di prova" if caricatore == "-" else caricatore
try:
    if caricatore == "-":
        # In memoria, non in un file: /tmp puo' essere noexec.
        # MFD_EXEC dove il kernel lo conosce (vm.memfd_noexec).
        try:
            fd = os.memfd_create("i386-di-prova", MFD_EXEC)
        except OSError as errore:
            if errore.errno != errno.EINVAL:
                raise
            fd = os.memfd_create("i386-di-prova", 0)
        try:
            os.write(fd, ELF_I386)
            prova(f"/proc/self/fd/{fd}", pass_fds=(fd,))
        finally:
            os.close(fd)
    else:
        prova(caricatore)
except OSError as rifiuto:
    if rifiuto.errno != errno.ENOEXEC:
        sys.exit(f"{sys.argv[0]}: {nome}: {rifiuto.strerror}")
    print("saltata: questa macchina non esegue programmi a 32 bit: "
          f"{nome}: {os.strerror(rifiuto.errno)}", flush=True)
    sys.exit(SALTATA)
os.execvp(comando[0], comando)

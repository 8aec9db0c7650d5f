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
import tempfile

SALTATA = 77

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


def prova(caricatore):
    subprocess.run([caricatore, "--version"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)


caricatore, comando = sys.argv[1], sys.argv[2:]
nome = "un programma i386 di prova" if caricatore == "-" else caricatore
try:
    if caricatore == "-":
        with tempfile.TemporaryDirectory() as cartella:
            programma = os.path.join(cartella, "i386")
            with open(programma, "wb") as file:
                file.write(ELF_I386)
            os.chmod(programma, 0o700)
            prova(programma)
    else:
        prova(caricatore)
except OSError as rifiuto:
    if rifiuto.errno != errno.ENOEXEC:
        sys.exit(f"{sys.argv[0]}: {nome}: {rifiuto.strerror}")
    print("saltata: questa macchina non esegue programmi a 32 bit: "
          f"{nome}: {os.strerror(rifiuto.errno)}", flush=True)
    sys.exit(SALTATA)
os.execvp(comando[0], comando)

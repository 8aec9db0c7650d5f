"""Esegue COMANDO se questa macchina esegue programmi a 32 bit.  Dove il
kernel li rifiuta (Exec format error) la prova non puo' dire nulla: esce con
77, che ctest conta come saltata, e ne scrive il motivo.

Uso: se_esegue_32_bit.py CARICATORE COMANDO...
"""

import errno
import os
import subprocess
import sys

SALTATA = 77

caricatore, comando = sys.argv[1], sys.argv[2:]
try:
    subprocess.run([caricatore, "--version"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
except OSError as rifiuto:
    if rifiuto.errno != errno.ENOEXEC:
        raise
    print("saltata: questa macchina non esegue programmi a 32 bit: "
          f"{caricatore}: {os.strerror(rifiuto.errno)}", flush=True)
    sys.exit(SALTATA)
os.execvp(comando[0], comando)
